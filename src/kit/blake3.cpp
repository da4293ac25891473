#include "kit/blake3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kit/unique_fd.h"

namespace kit {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view bytes) {
  blake3_hasher_update(&state_, bytes.data(), bytes.size());
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

std::string Blake3Hasher::finalize_hex() const { return to_hex(finalize()); }

Blake3Digest blake3(std::string_view bytes) {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string blake3_hex(std::string_view bytes) { return to_hex(blake3(bytes)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

namespace {

// Pieces of 64 KiB: large enough for the hasher's wide paths, small enough
// that hashing many small files costs no more than reading them.
constexpr std::size_t kPiece = 64 * 1024;

Blake3FileError file_error(int err, const std::string& path) {
  return {err, err == EINVAL ? "not a regular file" : std::strerror(err), path};
}

}  // namespace

std::string Blake3FileError::text() const {
  struct stat st;
  if (error_number == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return path + ": is a symbolic link (not followed)";
  }
  return path + ": " + system_message;
}

std::expected<void, Blake3FileError> read_fd_pieces(int fd, const std::string& path, const PieceSink& sink,
                                                    const ReadStop& stop) {
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  constexpr std::size_t kPiecesPerStopCheck = (std::size_t{1} << 20) / kPiece;
  for (std::size_t pieces = 0;; ++pieces) {
    if (stop && pieces % kPiecesPerStopCheck == 0 && stop()) return std::unexpected(file_error(ECANCELED, path));
    const ssize_t n = ::read(fd, buffer.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error(errno, path));
    }
    if (n == 0) break;
    sink(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
  return {};
}

std::expected<void, Blake3FileError> read_file_pieces(const std::string& path, const PieceSink& sink,
                                                      const ReadStop& stop) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(file_error(errno, path));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(file_error(errno, path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file_error(EINVAL, path));
  return read_fd_pieces(file.get(), path, sink, stop);
}

std::expected<Blake3Digest, Blake3FileError> blake3_file_at(int dir_fd, const std::string& name,
                                                            const std::string& path) {
  UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(file_error(errno, path));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return std::unexpected(file_error(errno, path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(file_error(EINVAL, path));
  return blake3_fd(file.get(), path);
}

std::expected<Blake3Digest, Blake3FileError> blake3_fd(int fd, const std::string& path) {
  Blake3Hasher h;
  auto read = read_fd_pieces(fd, path, [&h](std::span<const std::uint8_t> piece) { h.update(piece); });
  if (!read) return std::unexpected(read.error());
  return h.finalize();
}

std::expected<Blake3Digest, Blake3FileError> blake3_file(const std::string& path, const ReadStop& stop) {
  Blake3Hasher h;
  auto read = read_file_pieces(path, [&h](std::span<const std::uint8_t> piece) { h.update(piece); }, stop);
  if (!read) return std::unexpected(read.error());
  return h.finalize();
}

std::expected<std::string, Blake3FileError> blake3_file_hex(const std::string& path, const ReadStop& stop) {
  auto digest = blake3_file(path, stop);
  if (!digest) return std::unexpected(digest.error());
  return to_hex(*digest);
}

}  // namespace kit
