#include "vorn/tree_store/page_store/base.h"

namespace vorn::tree_store::page_store {

PageNumber PageNumber::from_u64(uint64_t value) {
  PageNumber p;
  p.page_order = uint8_t(value >> 59);
  p.region = uint32_t((value >> 20) & 0xFFFFF);
  // Only the low 20 - order bits are the index; an order above 20 in damaged
  // data keeps no index bits rather than shifting out of range.
  p.page_index = p.page_order >= 20 ? 0 : uint32_t(value & (0xFFFFFu >> p.page_order));
  return p;
}

uint64_t PageNumber::to_u64() const {
  return (uint64_t(page_index) & 0xFFFFF) | ((uint64_t(region) & 0xFFFFF) << 20) |
         (uint64_t(page_order) << 59);
}

PageNumber PageNumber::from_le_bytes(const uint8_t bytes[8]) { return from_u64(load_u64_le(bytes)); }

void PageNumber::to_le_bytes(uint8_t out[8]) const { store_u64_le(out, to_u64()); }

std::pair<uint64_t, uint64_t> PageNumber::address_range(uint64_t page_size, uint64_t region_bytes,
                                                        uint64_t region_header_bytes) const {
  uint64_t length = page_size << page_order;
  uint64_t offset =
      page_size + uint64_t(region) * region_bytes + region_header_bytes + uint64_t(page_index) * length;
  return {offset, length};
}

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
