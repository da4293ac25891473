#include "vorn/tree_store/page_store/xxh3.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <vector>

namespace vorn::tree_store::page_store {
namespace {

// Every stored checksum was made by the library's portable entry point:
// the page hash must give the same value for any length and seed, whatever
// vector unit it runs on.
TEST(PageHash, MatchesThePortableHashForEveryLengthAndSeed) {
  std::vector<uint8_t> data(70000);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = uint8_t(x);
  }
  for (size_t len : {0, 1, 3, 16, 17, 128, 129, 240, 241, 1000, 4096, 8192, 65536, 70000}) {
    for (uint64_t seed : {uint64_t(0), uint64_t(1), uint64_t(0xDEADBEEFCAFEF00Dull)}) {
      XXH128_hash_t plain = XXH3_128bits_withSeed(data.data(), len, seed);
      Checksum expected = (Checksum(plain.high64) << 64) | Checksum(plain.low64);
      EXPECT_EQ(hash128_with_seed(std::span<const uint8_t>(data.data(), len), seed), expected)
          << "length " << len << ", seed " << seed;
    }
  }
  EXPECT_EQ(hash128_with_seed({}, 0),
            (Checksum(0x99AA06D3014798D8ull) << 64) | Checksum(0x6001C324468D497Full));
}

}  // namespace
}  // namespace vorn::tree_store::page_store
