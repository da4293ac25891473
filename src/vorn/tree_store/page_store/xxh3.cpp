#include "vorn/tree_store/page_store/xxh3.h"

#include <xxhash.h>
#if defined(__x86_64__)
// The library's baseline build hashes with SSE2 only; its dispatching entry
// points pick the widest vector unit the processor has at run time. The
// hash is the same either way: only the speed differs (checksums of every
// page a commit writes).
#include <xxh_x86dispatch.h>
#endif

namespace vorn::tree_store::page_store {

Checksum hash128_with_seed(std::span<const uint8_t> data, uint64_t seed) {
#if defined(__x86_64__)
  XXH128_hash_t h = XXH3_128bits_withSeed_dispatch(data.data(), data.size(), seed);
#else
  XXH128_hash_t h = XXH3_128bits_withSeed(data.data(), data.size(), seed);
#endif
  return (Checksum(h.high64) << 64) | Checksum(h.low64);
}

}  // namespace vorn::tree_store::page_store
