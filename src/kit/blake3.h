// BLAKE3 content digests: one-shot, incremental and whole-file, lower-case
// hex output; and the one whole-file reader every content digest goes
// through (other algorithms feed their hasher from it).
// A Blake3Hasher is not shared between threads; the free functions are
// reentrant.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace kit {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // `count` bytes of zeros, what a hole of a sparse file reads as.
  void update_zeros(std::uint64_t count);
  Blake3Digest finalize() const;
  std::string finalize_hex() const;

 private:
  blake3_hasher state_;
};

Blake3Digest blake3(std::string_view bytes);
std::string blake3_hex(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

struct Blake3FileError {
  int error_number = 0;        // errno of the failed open, stat or read
  std::string system_message;  // the system's text for it; "not a regular file" for EINVAL
  std::string path;            // the path as the caller gave it

  // "{path}: {system_message}"; for a symbolic link "{path}: is a symbolic
  // link (not followed)".
  std::string text() const;
};

// Digest of a whole regular file. A symbolic link as the last component is
// not followed: it fails with ELOOP. Anything but a regular file (a FIFO or
// device swapped in for the file, a folder) fails with EINVAL without
// blocking. Links in the folders above are followed; code that must stay
// beneath a root opens the file itself and hashes the descriptor.
//
// `stop`, when set, is asked before every mebibyte read; true ends the read
// with ECANCELED, so that a long file does not hold up a cancelled caller.
using ReadStop = std::function<bool()>;
std::expected<Blake3Digest, Blake3FileError> blake3_file(const std::string& path, const ReadStop& stop = {});
std::expected<std::string, Blake3FileError> blake3_file_hex(const std::string& path, const ReadStop& stop = {});

// The same for the entry `name` of the folder open as `dir_fd` (a name
// alone, never followed when it is a link): code that stays beneath a root
// hashes a file of a folder it reached through the root. Errors carry
// `path` for their text.
std::expected<Blake3Digest, Blake3FileError> blake3_file_at(int dir_fd, const std::string& name,
                                                            const std::string& path);

// Digest of what remains to be read from an open descriptor, read to its
// end; errors carry `path` for their text.
//
// Every reader here takes a long file whose blocks hold less than its
// length around its holes (found with SEEK_DATA/SEEK_HOLE): they are handed
// over as zeros, as a read would give them, without being read. Such a file
// cut shorter while it is read fails with EAGAIN ("changed while it was
// read") rather than giving a digest of content it never held.
std::expected<Blake3Digest, Blake3FileError> blake3_fd(int fd, const std::string& path);
// The same when the caller took the descriptor's status (fstat) already:
// `status` stands for it rather than a second look.
std::expected<Blake3Digest, Blake3FileError> blake3_fd(int fd, const std::string& path, const struct ::stat& status);

// Receives each piece of a file in order; the span is valid only during the
// call.
using PieceSink = std::function<void(std::span<const std::uint8_t>)>;

// Reads the regular file at `path` to its end, handing every piece to `sink`,
// with the refusals of blake3_file (a final link, anything but a regular
// file).
std::expected<void, Blake3FileError> read_file_pieces(const std::string& path, const PieceSink& sink,
                                                      const ReadStop& stop = {});

// The same for what remains to be read from an open descriptor.
std::expected<void, Blake3FileError> read_fd_pieces(int fd, const std::string& path, const PieceSink& sink,
                                                    const ReadStop& stop = {});

// Receives a hole of a sparse file: `length` bytes that read as zeros and
// were not read.
using HoleSink = std::function<void(std::uint64_t length)>;

// read_fd_pieces for a copy: the file's data goes to `sink` and its holes
// go to `holes`, unread, in file order. Holes are looked for in every
// regular file whose blocks hold less than its length, however short (a
// file system that cannot say where its holes are hands everything over as
// data). `status`: the descriptor's status when the caller took it.
std::expected<void, Blake3FileError> read_fd_data(int fd, const std::string& path, const PieceSink& sink,
                                                  const HoleSink& holes, const ReadStop& stop = {},
                                                  const struct ::stat* status = nullptr);

}  // namespace kit
