// File reading: the bytes of a file, read to its end, either whole (into a
// text of the file's size) or handed in 64 KiB pieces to a receiver. The
// error keeps the system's errno and the step that failed, so
// that each caller can say it in its own words; read_file_bytes says it as
// "{text} (os error {N})".
//
// The files the program wrote and reads back to act on (a journal and the
// files beside it, a hold mark) are read one way only, read_kept_file_at:
// reached by name in a folder already open, never through a link, never
// waiting on what is at the name (a FIFO or a device is refused at once),
// only a regular file, and only up to the size such a file can hold, told
// before a byte is read; what is read is read once, into a text of its size.
//
// Thread rules: reentrant; any thread may call it.
#pragma once

#include <fcntl.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/unique_fd.h"

namespace kit {

// "{strerror(error)} (os error {error})".
std::string os_error_text(int error);

// Why a whole-file read failed.
struct FileReadError {
  enum class Step { Open, Read };
  Step step = Step::Open;
  int error_number = 0;  // errno of the failed open or read

  // os_error_text(error_number).
  std::string text() const;
};

// The whole content of the file at `path` (a final symbolic link followed).
std::expected<std::string, FileReadError> read_file(const std::string& path);

// The same for a file already open as `fd` (opened without following a
// link, say): what is left to read of it. The descriptor stays open.
std::expected<std::string, FileReadError> read_open_file(int fd);

// The content of the file at `path` handed to `take` in pieces of at most
// 64 KiB, in order; `take` returning false stops the reading early (not an
// error). Memory stays bounded whatever the file's size. With `dir_fd`,
// `path` is reached through the folder open there.
std::expected<void, FileReadError> read_file_chunks(const std::string& path,
                                                    const std::function<bool(std::string_view)>& take,
                                                    int dir_fd = AT_FDCWD);

// read_file with the error as its text.
std::expected<std::string, std::string> read_file_bytes(const std::string& path);

// Why a kept file (see above) could not be opened or read.
struct KeptFileError {
  enum class Kind {
    kLink,        // a symbolic link is at the name (ELOOP)
    kNotRegular,  // a FIFO, socket, device or folder is at the name
    kTooLarge,    // larger than the file can be: `size` bytes against `limit`
    kOpen,        // another failure of the open (`error_number`; ENOENT: nothing there)
    kRead,        // the read failed (`error_number`)
  };
  Kind kind = Kind::kOpen;
  int error_number = 0;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  mode_t mode = 0;  // kNotRegular: what is there
};

// Opens the file `name` in the folder open as `dir_fd` (AT_FDCWD: `name` is
// a path) as a kept file: `flags` gain O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and
// O_CLOEXEC (with O_CREAT it is made when missing, with `mode` before the
// umask), and what opened must be a regular file, of no more than `limit`
// bytes when one is given. The descriptor returned blocks as any file's
// does. With `status`, the file's status as opened.
std::expected<UniqueFd, KeptFileError> open_kept_file_at(int dir_fd, const std::string& name, int flags,
                                                         mode_t mode = 0666,
                                                         std::optional<std::uint64_t> limit = std::nullopt,
                                                         struct stat* status = nullptr);

// The whole of the kept file `name` in the folder `dir_fd`, opened as
// open_kept_file_at opens it with `limit`; none when nothing is at the name.
// A file that grew past `limit` while it was read is kTooLarge too.
std::expected<std::optional<std::string>, KeptFileError> read_kept_file_at(int dir_fd, const std::string& name,
                                                                         std::uint64_t limit,
                                                                         struct stat* status = nullptr);

// What is left to read of a kept file already open as `fd`, at most
// `limit` bytes from where it stands (kTooLarge past that).
std::expected<std::string, KeptFileError> read_kept_open_file(int fd, std::uint64_t limit);

// "{path} is a symbolic link", "{path} is not a regular file (a FIFO)",
// "{path} is {size} bytes, more than the {limit} bytes {what} can hold",
// "open {path}: {why}" or "read {path}: {why}": the error said of the file
// shown as `path`; `what` names what the file is ("a journal of this run").
std::string kept_file_error_text(const KeptFileError& error, std::string_view path, std::string_view what);

}  // namespace kit
