// Region arithmetic of the database file: where regions lie, how long a
// file of a given layout is, and the layout of a file of a given length.
// Plain values; no thread rules.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn::tree_store::page_store {

// One region: header pages followed by num_pages data pages.
struct RegionLayout {
  uint32_t num_pages = 0;
  uint32_t header_pages = 0;
  uint32_t page_size = 0;

  // Stops the process when num_pages is 0.
  static RegionLayout make(uint32_t num_pages, uint32_t header_pages, uint32_t page_size);

  uint64_t len() const { return (uint64_t(header_pages) + num_pages) * page_size; }
  uint64_t data_section_offset() const { return uint64_t(header_pages) * page_size; }
  uint64_t usable_bytes() const { return uint64_t(num_pages) * page_size; }

  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

// Full regions, then an optional trailing partial region, after the header
// page.
struct DatabaseLayout {
  RegionLayout full_region_layout;
  uint32_t num_full_regions = 0;
  std::optional<RegionLayout> trailing_region;

  // Layout of an existing file of `file_len` bytes with this geometry.
  static DatabaseLayout recalculate(uint64_t file_len, uint32_t region_header_pages,
                                    uint32_t region_max_data_pages, uint32_t page_size);

  // Layout of a file sized for `desired_usable_bytes` of data pages, with
  // regions of `page_capacity` data pages.
  static DatabaseLayout calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                  uint32_t page_size);

  uint32_t num_regions() const { return num_full_regions + (trailing_region ? 1 : 0); }
  // Stops the process when region >= num_regions().
  RegionLayout region_layout(uint32_t region) const;
  uint64_t region_base_address(uint32_t region) const;
  uint64_t len() const;

  // Removes `pages` data pages from the end of the last region.
  void reduce_last_region(uint32_t pages);

  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;
};

}  // namespace vorn::tree_store::page_store
