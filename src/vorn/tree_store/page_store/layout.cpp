/*
 * Turns a file length, or a wanted number of usable bytes, into a count of full regions plus an
 * optional trailing one, and turns region numbers back into byte offsets. Sizing from a file
 * length rounds down to whole pages present, while sizing from a request rounds up so that the
 * request fits. A region of zero pages is refused, so an absent tail is an empty optional.
 */
#include "vorn/tree_store/page_store/layout.h"

#include "vorn/error.h"
#include "vorn/tree_store/page_store/region.h"

namespace vorn::tree_store::page_store {

namespace {
// Rounds up: 8193 bytes in pages of 4096 give 3.
uint32_t ceil_div_u32(uint64_t n, uint64_t d) {
  uint64_t q = (n + d - 1) / d;
  check_invariant(q <= UINT32_MAX, "page count fits in 32 bits");
  return uint32_t(q);
}
}  // namespace

RegionLayout RegionLayout::make(uint32_t num_pages, uint32_t header_pages, uint32_t page_size) {
  check_invariant(num_pages > 0, "num_pages > 0");
  return RegionLayout{num_pages, header_pages, page_size};
}

DatabaseLayout DatabaseLayout::recalculate(uint64_t file_len, uint32_t region_header_pages,
                                           uint32_t region_max_data_pages, uint32_t page_size) {
  DatabaseLayout layout;
  layout.full_region_layout = RegionLayout::make(region_max_data_pages, region_header_pages, page_size);
  uint64_t region_bytes = layout.full_region_layout.len();
  // The first page precedes all regions; the comparison keeps a shorter file from wrapping below
  // zero.
  uint64_t rest = file_len > page_size ? file_len - page_size : 0;
  uint64_t full = rest / region_bytes;
  uint64_t rem = rest % region_bytes;
  check_invariant(full <= UINT32_MAX, "region count fits in 32 bits");
  layout.num_full_regions = uint32_t(full);
  uint64_t header_bytes = uint64_t(region_header_pages) * page_size;
  // A tail counts only if it holds the region header and one data page. With 4096-byte pages, one
  // header page and a tail of 10000 bytes, one data page results and 1808 bytes stay outside the
  // layout, so len() can be below file_len.
  if (rem >= header_bytes + page_size) {
    uint64_t data_pages = (rem - header_bytes) / page_size;
    check_invariant(data_pages < region_max_data_pages, "data_pages < region_max_data_pages_u32");
    layout.trailing_region = RegionLayout::make(uint32_t(data_pages), region_header_pages, page_size);
  }
  return layout;
}

DatabaseLayout DatabaseLayout::calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                         uint32_t page_size) {
  uint32_t header_pages = RegionHeader::header_pages_expensive(page_size, page_capacity);
  DatabaseLayout layout;
  layout.full_region_layout = RegionLayout::make(page_capacity, header_pages, page_size);
  uint64_t region_data_bytes = uint64_t(page_capacity) * page_size;
  // A request of exactly one region's capacity becomes a trailing region of full size with no full
  // regions, whereas twice that gives two full regions and no tail.
  if (desired_usable_bytes <= region_data_bytes) {
    layout.num_full_regions = 0;
    layout.trailing_region =
        RegionLayout::make(ceil_div_u32(desired_usable_bytes, page_size), header_pages, page_size);
    return layout;
  }
  uint64_t full = desired_usable_bytes / region_data_bytes;
  check_invariant(full <= UINT32_MAX, "region count fits in 32 bits");
  layout.num_full_regions = uint32_t(full);
  uint64_t remainder = desired_usable_bytes % region_data_bytes;
  if (remainder > 0) {
    layout.trailing_region =
        RegionLayout::make(ceil_div_u32(remainder, page_size), header_pages, page_size);
  }
  return layout;
}

RegionLayout DatabaseLayout::region_layout(uint32_t region) const {
  check_invariant(region < num_regions(), "region < self.num_regions()");
  if (region == num_full_regions) return *trailing_region;
  return full_region_layout;
}

uint64_t DatabaseLayout::region_base_address(uint32_t region) const {
  check_invariant(region < num_regions(), "region < self.num_regions()");
  // Holds for the trailing region too, since only full regions precede it.
  return uint64_t(full_region_layout.page_size) + uint64_t(region) * full_region_layout.len();
}

uint64_t DatabaseLayout::len() const {
  check_invariant(num_regions() > 0, "region < self.num_regions()");
  uint32_t last = num_regions() - 1;
  return region_base_address(last) + region_layout(last).len();
}

void DatabaseLayout::reduce_last_region(uint32_t pages) {
  if (trailing_region) {
    check_invariant(pages <= trailing_region->num_pages, "pages <= trailing.num_pages");
    trailing_region->num_pages -= pages;
    if (trailing_region->num_pages == 0) trailing_region.reset();
    return;
  }
  check_invariant(num_full_regions > 0, "region < self.num_regions()");
  num_full_regions -= 1;
  // The shortened full region becomes the trailing one: three regions of 512 pages less 100 leave
  // two full and a tail of 412.
  if (full_region_layout.num_pages > pages) {
    trailing_region = RegionLayout::make(full_region_layout.num_pages - pages,
                                         full_region_layout.header_pages,
                                         full_region_layout.page_size);
  }
}

}  // namespace vorn::tree_store::page_store
