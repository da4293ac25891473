// The engine's checksum: 128-bit XXH3 with a 64-bit seed (always 0 in the
// file). Pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "vorn/tree_store/page_store/base.h"

namespace vorn::tree_store::page_store {

// Low 64 bits = the hash's low half, high 64 bits = its high half; stored
// little-endian, so the low half comes first in the file.
Checksum hash128_with_seed(std::span<const uint8_t> data, uint64_t seed);

}  // namespace vorn::tree_store::page_store
