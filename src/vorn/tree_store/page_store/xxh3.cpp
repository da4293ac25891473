#include "vorn/tree_store/page_store/xxh3.h"

#include <xxhash.h>

namespace vorn::tree_store::page_store {

Checksum hash128_with_seed(std::span<const uint8_t> data, uint64_t seed) {
  XXH128_hash_t h = XXH3_128bits_withSeed(data.data(), data.size(), seed);
  return (Checksum(h.high64) << 64) | Checksum(h.low64);
}

}  // namespace vorn::tree_store::page_store
