// BLAKE3 content digests: one-shot and incremental, lower-case hex output.
// A Blake3Hasher is not shared between threads; the free functions are
// reentrant.
#pragma once

#include <array>
#include <cstdint>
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
  Blake3Digest finalize() const;
  std::string finalize_hex() const;

 private:
  blake3_hasher state_;
};

Blake3Digest blake3(std::string_view bytes);
std::string blake3_hex(std::string_view bytes);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kit
