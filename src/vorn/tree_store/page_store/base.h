// Basic values of the page store: the 128-bit checksum type, little-endian
// byte helpers and PageNumber, the 8-byte reference to a run of pages that
// every page pointer in the file uses. Plain values; no thread rules.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorn::tree_store::page_store {

// A 128-bit checksum; stored little-endian, low half first.
using Checksum = unsigned __int128;

inline uint16_t load_u16_le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_u64_le(const uint8_t* p) {
  return uint64_t(load_u32_le(p)) | (uint64_t(load_u32_le(p + 4)) << 32);
}
inline Checksum load_u128_le(const uint8_t* p) {
  return Checksum(load_u64_le(p)) | (Checksum(load_u64_le(p + 8)) << 64);
}
inline void store_u16_le(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_u32_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u64_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u128_le(uint8_t* p, Checksum v) {
  store_u64_le(p, uint64_t(v));
  store_u64_le(p + 8, uint64_t(v >> 64));
}

inline void append_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  store_u32_le(b, v);
  out.insert(out.end(), b, b + 4);
}

// Highest page order: a run of 2^20 pages.
inline constexpr uint8_t MAX_MAX_PAGE_ORDER = 20;

// A run of 2^page_order pages: region, index in units of the run's size
// counted from the region's first data page, and order.
struct PageNumber {
  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  static PageNumber from_le_bytes(const uint8_t bytes[8]);
  void to_le_bytes(uint8_t out[8]) const;
  uint64_t to_u64() const {
    return (uint64_t(page_index) & 0xFFFFF) | ((uint64_t(region) & 0xFFFFF) << 20) | (uint64_t(page_order) << 59);
  }
  static PageNumber from_u64(uint64_t value) {
    PageNumber p;
    p.page_order = uint8_t(value >> 59);
    p.region = uint32_t((value >> 20) & 0xFFFFF);
    // Only the low 20 - order bits are the index; an order above 20 in
    // damaged data keeps no index bits rather than shifting out of range.
    p.page_index = p.page_order >= 20 ? 0 : uint32_t(value & (0xFFFFFu >> p.page_order));
    return p;
  }

  // File offset and length of the run.
  std::pair<uint64_t, uint64_t> address_range(uint64_t page_size, uint64_t region_bytes,
                                              uint64_t region_header_bytes) const {
    uint64_t length = page_size << page_order;
    uint64_t offset = page_size + uint64_t(region) * region_bytes + region_header_bytes + uint64_t(page_index) * length;
    return {offset, length};
  }

  // "r{region}.{index}/{order}".
  std::string text() const;

  friend auto operator<=>(const PageNumber&, const PageNumber&) = default;
  friend bool operator==(const PageNumber&, const PageNumber&) = default;
};

}  // namespace vorn::tree_store::page_store

template <>
struct std::hash<vorn::tree_store::page_store::PageNumber> {
  size_t operator()(const vorn::tree_store::page_store::PageNumber& p) const noexcept {
    return std::hash<uint64_t>{}(p.to_u64());
  }
};
