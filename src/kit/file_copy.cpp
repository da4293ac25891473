#include "kit/file_copy.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

namespace kit {

namespace {

// Writes the whole piece at the descriptor's offset; false with errno set.
bool write_copy_piece(int fd, std::span<const std::uint8_t> piece) {
  const std::uint8_t* data = piece.data();
  std::size_t size = piece.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<void, int> copy_file_data(int in, int out, Blake3Hasher* hasher) {
  int failed = 0;
  bool ends_in_hole = false;
  const PieceSink data = [&](std::span<const std::uint8_t> piece) {
    if (failed != 0) return;
    if (hasher) hasher->update(piece);
    if (!write_copy_piece(out, piece)) failed = errno;
    ends_in_hole = false;
  };
  const HoleSink holes = [&](std::uint64_t length) {
    if (failed != 0) return;
    if (hasher) hasher->update_zeros(length);
    // Past the hole: the file system writes nothing there.
    if (::lseek(out, static_cast<off_t>(length), SEEK_CUR) < 0) failed = errno;
    ends_in_hole = true;
  };
  // A failed write ends the read at once rather than at the file's end.
  const ReadStop stop = [&failed] { return failed != 0; };
  static const std::string unnamed;
  auto read = read_fd_data(in, unnamed, data, holes, stop);
  if (failed != 0) return std::unexpected(failed);
  if (!read) return std::unexpected(read.error().error_number);
  if (ends_in_hole) {
    // Nothing was written after the last hole: the length is set.
    const off_t end = ::lseek(out, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(out, end) != 0) return std::unexpected(errno);
  }
  return {};
}

}  // namespace kit
