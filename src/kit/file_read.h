// File reading: the bytes of a file, read to its end, either whole (into a
// text of the file's size) or handed in 64 KiB pieces to a receiver. The
// error keeps the system's errno and the step that failed, so
// that each caller can say it in its own words; read_file_bytes says it as
// "{text} (os error {N})".
//
// Thread rules: reentrant; any thread may call it.
#pragma once

#include <fcntl.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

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

}  // namespace kit
