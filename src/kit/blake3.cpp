#include "kit/blake3.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

std::expected<Blake3Digest, Blake3FileError> blake3_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Blake3FileError{errno, std::strerror(errno)});
  std::vector<std::uint8_t> buffer(1 << 20);
  Blake3Hasher h;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(Blake3FileError{err, std::strerror(err)});
    }
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.finalize();
}

std::expected<std::string, Blake3FileError> blake3_file_hex(const std::string& path) {
  auto digest = blake3_file(path);
  if (!digest) return std::unexpected(digest.error());
  return to_hex(*digest);
}

}  // namespace kit
