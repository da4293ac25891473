/*
 * Stores and loads a PageNumber as its packed 64-bit value in little-endian order, and spells it
 * as text: region 1, index 5, order 3 gives r1.5/3.
 */
#include "vorn/tree_store/page_store/base.h"

namespace vorn::tree_store::page_store {

PageNumber PageNumber::from_le_bytes(const uint8_t bytes[8]) { return from_u64(load_u64_le(bytes)); }

void PageNumber::to_le_bytes(uint8_t out[8]) const { store_u64_le(out, to_u64()); }

std::string PageNumber::text() const {
  std::string out = "r";
  out += std::to_string(region);
  out += '.';
  out += std::to_string(page_index);
  out += '/';
  out += std::to_string(page_order);
  return out;
}

}  // namespace vorn::tree_store::page_store
