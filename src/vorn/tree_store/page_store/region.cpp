/*
 * Keeps track of which regions of the file can serve an allocation of each order, and moves that
 * knowledge and the buddy allocators of the regions to and from the bytes stored in the file.
 * Allocators::make and from_bytes build the pair, resize_to adapts it to a new layout, and
 * flush_to writes what from_bytes reads back. Index r means the same region in the tracker bitmaps
 * and in region_allocators, so both must change together. The layout given to flush_to must be the
 * one the allocators were last sized to.
 */
#include "vorn/tree_store/page_store/region.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

namespace vorn::tree_store::page_store {

namespace {

// Region allocator header: format byte, 3 unused bytes, blob length.
constexpr size_t REGION_HEADER_FIELDS = 8;

}  // namespace

// ---- RegionTracker --------------------------------------------------------

RegionTracker RegionTracker::make(uint32_t capacity, uint8_t orders) {
  RegionTracker t;
  // New bitmaps start with their bits set, so no region is on offer until mark_free names it.
  // resize_to counts on this too when it copies just the clear bits.
  for (uint8_t i = 0; i < orders; ++i) t.order_trackers.push_back(BtreeBitmap::make(capacity));
  return t;
}

std::optional<uint32_t> RegionTracker::find_free(uint8_t order) const {
  if (order >= order_trackers.size()) return std::nullopt;
  return order_trackers[order].find_first_unset();
}

void RegionTracker::mark_free(uint8_t order, uint32_t region) {
  // A free block of one order can be split for smaller requests, so the bits from 0 up to the
  // order are cleared. The order is capped at the last tracker: with 21 trackers, order 25 clears
  // 0 to 20. Bits above the order stay as they are, so this call never withdraws a region.
  uint8_t last = std::min<uint8_t>(order, uint8_t(order_trackers.size() - 1));
  for (uint8_t i = 0; i <= last; ++i) order_trackers[i].clear(region);
}

void RegionTracker::mark_full(uint8_t order, uint32_t region) {
  check_invariant(order < order_trackers.size(), "order < self.order_trackers.len()");
  // A region that cannot serve this order cannot serve a larger one either. With 21 trackers,
  // order 3 sets bits 3 to 20 and leaves 0 to 2; order 0 takes the region out of every search.
  for (size_t i = order; i < order_trackers.size(); ++i) order_trackers[i].set(region);
}

size_t RegionTracker::serialized_len() const {
  // The 8 bytes are the order count and the blob length. The first tracker's length stands for the
  // others, which to_vec verifies as it writes.
  return 8 + order_trackers.size() * order_trackers[0].serialized_len();
}

std::vector<uint8_t> RegionTracker::to_vec() const {
  check_invariant(!order_trackers.empty() && order_trackers.size() <= UINT32_MAX,
                  "tracker order count fits in 32 bits");
  size_t blob = order_trackers[0].serialized_len();
  std::vector<uint8_t> out;
  out.reserve(8 + order_trackers.size() * blob);
  append_u32_le(out, uint32_t(order_trackers.size()));
  append_u32_le(out, uint32_t(blob));
  for (const auto& t : order_trackers) {
    size_t before = out.size();
    t.write_to(out);
    // from_page looks for blob i at 8 + i * blob, so one tracker of another length would shift
    // those behind it.
    check_invariant(out.size() - before == blob, "order trackers are equally long");
  }
  return out;
}

Result<RegionTracker> RegionTracker::from_page(std::span<const uint8_t> page) {
  if (page.size() < 8) return std::unexpected(StorageError::corrupted("region tracker page too short"));
  uint32_t n = load_u32_le(page.data());
  uint32_t b = load_u32_le(page.data() + 4);
  // The product is taken in 64 bits so that a huge blob length cannot wrap past the size test.
  // With n = 21 and b = 100 the page must hold at least 2108 bytes.
  if (n == 0 || n > 64 || 8 + uint64_t(n) * b > page.size()) {
    return std::unexpected(StorageError::corrupted("region tracker of " + std::to_string(n) +
                                                   " orders of " + std::to_string(b) + " bytes"));
  }
  RegionTracker t;
  for (uint32_t i = 0; i < n; ++i) {
    auto bitmap = BtreeBitmap::from_bytes(page.subspan(8 + size_t(i) * b, b));
    if (!bitmap) return std::unexpected(bitmap.error());
    // capacity() asks the first tracker alone, so a shorter one behind it would be indexed past
    // its end.
    if (i > 0 && bitmap->len() != t.order_trackers[0].len()) {
      return std::unexpected(StorageError::corrupted("region tracker orders differ in capacity"));
    }
    t.order_trackers.push_back(std::move(*bitmap));
  }
  return t;
}

// ---- RegionHeader ---------------------------------------------------------

uint32_t RegionHeader::header_pages_expensive(uint32_t page_size, uint32_t pages_per_region) {
  // Opening and growing a file ask for the same few geometries again and
  // again; remember the answers.
  static std::mutex memo_mutex;
  static std::map<std::pair<uint32_t, uint32_t>, uint32_t> memo;
  {
    std::lock_guard lock(memo_mutex);
    auto it = memo.find({page_size, pages_per_region});
    if (it != memo.end()) return it->second;
  }
  // The lock is not held during the build. Two threads that miss the same key may both do the
  // work, but they store the same number, so the second write changes nothing.
  BuddyAllocator a = BuddyAllocator::make(pages_per_region, pages_per_region);
  uint64_t bytes = a.serialized_len() + REGION_HEADER_FIELDS;
  // Rounds up: 4097 bytes on pages of 4096 give (4097 + 4095) / 4096 = 2.
  uint64_t pages = (bytes + page_size - 1) / page_size;
  check_invariant(pages <= UINT32_MAX, "header page count fits in 32 bits");
  std::lock_guard lock(memo_mutex);
  memo[{page_size, pages_per_region}] = uint32_t(pages);
  return uint32_t(pages);
}

// ---- Allocators -----------------------------------------------------------

Allocators Allocators::make(const DatabaseLayout& layout) {
  Allocators a;
  uint32_t count = layout.num_regions();
  // Spare slots let regions be added before resize_to has to rebuild the bitmaps. They stay marked
  // full, so find_free does not return a region that does not exist.
  a.region_tracker = RegionTracker::make(std::max(count, TRACKER_MIN_CAPACITY), TRACKER_ORDERS);
  for (uint32_t r = 0; r < count; ++r) {
    // The second argument is the full region size even for a shorter last region, which leaves the
    // allocator room to grow in place later.
    BuddyAllocator allocator =
        BuddyAllocator::make(layout.region_layout(r).num_pages, layout.full_region_layout.num_pages);
    a.region_tracker.mark_free(allocator.max_order, r);
    a.region_allocators.push_back(std::move(allocator));
  }
  return a;
}

Result<Allocators> Allocators::from_bytes(const DatabaseHeader& header, PagedCachedFile& storage) {
  DatabaseLayout layout = header.layout();
  check_invariant(layout.full_region_layout.num_pages > 0, "num_pages > 0");
  check_invariant(header.primary().version != FILE_FORMAT_VERSION3,
                  "allocator state of a format 3 file is not kept in region headers");
  uint64_t page_size = header.page_size;
  uint64_t region_bytes = layout.full_region_layout.len();
  uint64_t header_bytes = layout.full_region_layout.data_section_offset();
  auto [tracker_offset, tracker_len] =
      header.region_tracker.address_range(page_size, region_bytes, header_bytes);
  // The tracker is read first but parsed after the loop, so a damaged region header is reported
  // ahead of damaged tracker contents.
  auto tracker_bytes = storage.read_direct(tracker_offset, tracker_len);
  if (!tracker_bytes) return std::unexpected(tracker_bytes.error());

  Allocators a;
  for (uint32_t r = 0; r < layout.num_regions(); ++r) {
    auto bytes = storage.read_direct(layout.region_base_address(r), header_bytes);
    if (!bytes) return std::unexpected(bytes.error());
    std::string where = "region " + std::to_string(r) + " header: ";
    if (bytes->size() < REGION_HEADER_FIELDS || (*bytes)[0] != RegionHeader::FORMAT) {
      return std::unexpected(StorageError::corrupted(where + "unknown format"));
    }
    uint32_t blob_len = load_u32_le(bytes->data() + 4);
    // Added in 64 bits, so a blob length near the 32-bit limit cannot wrap and slip past the bound
    // that the subspan below depends on.
    if (REGION_HEADER_FIELDS + uint64_t(blob_len) > bytes->size()) {
      return std::unexpected(StorageError::corrupted(where + "allocator longer than the header"));
    }
    auto allocator =
        BuddyAllocator::from_bytes(std::span(*bytes).subspan(REGION_HEADER_FIELDS, blob_len));
    if (!allocator) {
      return std::unexpected(StorageError::corrupted(where + allocator.error().message));
    }
    // The order 0 bitmap spans a full region while len() is the region's actual page count. A last
    // region of 100 pages among regions of 1000 must show 1000 and 100.
    if (allocator->free_bitmaps[0].len() != layout.full_region_layout.num_pages ||
        allocator->len() != layout.region_layout(r).num_pages) {
      return std::unexpected(StorageError::corrupted(where + "allocator does not fit the region"));
    }
    a.region_allocators.push_back(std::move(*allocator));
  }
  auto tracker = RegionTracker::from_page(*tracker_bytes);
  if (!tracker) return std::unexpected(tracker.error());
  if (tracker->order_trackers.size() != TRACKER_ORDERS || tracker->capacity() < layout.num_regions()) {
    return std::unexpected(StorageError::corrupted("region tracker does not fit the file"));
  }
  a.region_tracker = std::move(*tracker);
  return a;
}

Result<void> Allocators::flush_to(PageNumber region_tracker_page, const DatabaseLayout& layout,
                                  PagedCachedFile& storage) const {
  uint64_t page_size = layout.full_region_layout.page_size;
  uint64_t region_bytes = layout.full_region_layout.len();
  uint64_t header_bytes = layout.full_region_layout.data_section_offset();
  auto [offset, len] = region_tracker_page.address_range(page_size, region_bytes, header_bytes);
  // An error further down leaves the pages handled before it already changed in the write buffer;
  // nothing here rolls them back.
  auto tracker_page = storage.write(offset, len, false);
  if (!tracker_page) return std::unexpected(tracker_page.error());
  std::vector<uint8_t> tracker = region_tracker.to_vec();
  auto tracker_mem = tracker_page->mem_mut();
  check_invariant(tracker_mem.size() >= tracker.size(), "region tracker fits its page");
  std::copy(tracker.begin(), tracker.end(), tracker_mem.begin());

  check_invariant(region_allocators.size() == layout.num_regions(),
                  "one allocator per region of the layout");
  for (uint32_t r = 0; r < layout.num_regions(); ++r) {
    auto region_page = storage.write(layout.region_base_address(r), header_bytes, false);
    if (!region_page) return std::unexpected(region_page.error());
    std::vector<uint8_t> blob = region_allocators[r].to_vec();
    check_invariant(blob.size() <= UINT32_MAX, "allocator length fits in 32 bits");
    auto mem = region_page->mem_mut();
    check_invariant(REGION_HEADER_FIELDS + blob.size() <= mem.size(), "allocator fits its region header");
    mem[0] = RegionHeader::FORMAT;
    // Bytes 1 to 3 are not written here, and from_bytes does not look at them.
    store_u32_le(mem.data() + 4, uint32_t(blob.size()));
    std::copy(blob.begin(), blob.end(), mem.begin() + REGION_HEADER_FIELDS);
  }
  return {};
}

// Grows or shrinks in one pass, never both. Going from 3 regions of 100 pages with a last one of
// 40 to 4 regions with a last one of 10 skips regions 0 and 1, grows region 2 from 40 to 100 and
// creates region 3 with 10.
void Allocators::resize_to(const DatabaseLayout& new_layout) {
  uint32_t n = new_layout.num_regions();
  size_t m = region_allocators.size();
  check_invariant(n > 0, "region < self.num_regions()");
  uint32_t last_pages = new_layout.region_layout(n - 1).num_pages;
  bool grow;
  if (n == m) {
    if (last_pages == region_allocators.back().len()) return;
    grow = last_pages > region_allocators.back().len();
  } else {
    grow = n > m;
  }
  if (grow) {
    for (uint32_t r = 0; r < n; ++r) {
      uint32_t pages = new_layout.region_layout(r).num_pages;
      if (r < m) {
        BuddyAllocator& allocator = region_allocators[r];
        check_invariant(pages >= allocator.len(), "new_region.num_pages() >= allocator.len()");
        if (pages == allocator.len()) continue;
        allocator.resize(pages);
        // The added pages may allow a higher order than before, so the region is announced again.
        // The dereference relies on the growth having left a free block.
        region_tracker.mark_free(*allocator.highest_free_order(), r);
        continue;
      }
      BuddyAllocator allocator = BuddyAllocator::make(pages, new_layout.full_region_layout.num_pages);
      uint8_t highest = *allocator.highest_free_order();
      if (r >= region_tracker.capacity()) {
        // Computed before the loop, which replaces the very tracker it is read from. 16 leaf words
        // give a capacity of 2048. Each order is rebuilt to the same capacity, as to_vec requires.
        uint32_t new_capacity = uint32_t(128 * region_tracker.order_trackers[0].leaf().words.size());
        for (BtreeBitmap& tracker : region_tracker.order_trackers) {
          BtreeBitmap grown = BtreeBitmap::make(new_capacity);
          for (uint32_t i = 0; i < tracker.len(); ++i) {
            if (!tracker.get(i)) grown.clear(i);
          }
          tracker = std::move(grown);
        }
      }
      // Must follow the enlargement, because it clears bit r in the bitmaps.
      region_tracker.mark_free(highest, r);
      region_allocators.push_back(std::move(allocator));
    }
    return;
  }
  // The bitmaps keep their capacity, so the bits of dropped regions must be set in each order, or
  // find_free could return an index past the end of region_allocators.
  for (size_t r = n; r < m; ++r) region_tracker.mark_full(0, uint32_t(r));
  region_allocators.resize(n);
  if (last_pages < region_allocators.back().len()) region_allocators.back().resize(last_pages);
}

}  // namespace vorn::tree_store::page_store
