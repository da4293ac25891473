#include "kit/blake3.h"

#include <gtest/gtest.h>

namespace {

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(kit::blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(kit::blake3_hex("[]"), kit::blake3_hex(std::string("[]")));
}

TEST(Blake3, IncrementalEqualsOneShot) {
  std::string data(1 << 20, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  kit::Blake3Hasher h;
  for (size_t at = 0; at < data.size(); at += 4093) {
    h.update(std::string_view(data).substr(at, 4093));
  }
  EXPECT_EQ(h.finalize_hex(), kit::blake3_hex(data));
}

}  // namespace
