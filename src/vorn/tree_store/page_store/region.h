// Allocation state of the whole file: the region tracker (per order, which
// regions may serve an allocation), one buddy allocator per region, and the
// region header that stores a region's allocator in the file. Plain values;
// the page manager keeps them under its state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorn/error.h"
#include "vorn/tree_store/page_store/base.h"
#include "vorn/tree_store/page_store/bitmap.h"
#include "vorn/tree_store/page_store/buddy_allocator.h"
#include "vorn/tree_store/page_store/cached_file.h"
#include "vorn/tree_store/page_store/header.h"
#include "vorn/tree_store/page_store/layout.h"

namespace vorn::tree_store::page_store {

// Orders tracked by the trackers this engine creates (0 to 20).
inline constexpr uint8_t TRACKER_ORDERS = MAX_MAX_PAGE_ORDER + 1;
// Region slots of a new tracker.
inline constexpr uint32_t TRACKER_MIN_CAPACITY = 1000;

struct RegionTracker {
  // Per order: bit r clear = region r is believed able to serve that order.
  std::vector<BtreeBitmap> order_trackers;

  static RegionTracker make(uint32_t capacity, uint8_t orders);

  std::optional<uint32_t> find_free(uint8_t order) const;
  void mark_free(uint8_t order, uint32_t region);
  void mark_full(uint8_t order, uint32_t region);
  uint32_t capacity() const { return order_trackers[0].len(); }

  size_t serialized_len() const;
  std::vector<uint8_t> to_vec() const;
  // Trailing bytes of the page are ignored; bad counts or blobs are
  // reported as corruption.
  static Result<RegionTracker> from_page(std::span<const uint8_t> page);

  friend bool operator==(const RegionTracker&, const RegionTracker&) = default;
};

struct RegionHeader {
  static constexpr uint8_t FORMAT = 1;
  // Header pages needed to store the allocator of a region of
  // pages_per_region data pages; builds a whole allocator to measure it.
  static uint32_t header_pages_expensive(uint32_t page_size, uint32_t pages_per_region);
};

struct Allocators {
  RegionTracker region_tracker;
  std::vector<BuddyAllocator> region_allocators;

  // All data pages free.
  static Allocators make(const DatabaseLayout& layout);
  // Reads the region tracker page and every region header, past the caches.
  static Result<Allocators> from_bytes(const DatabaseHeader& header, PagedCachedFile& storage);
  // Writes the tracker page and the region headers into the write buffer.
  Result<void> flush_to(PageNumber region_tracker_page, const DatabaseLayout& layout,
                        PagedCachedFile& storage) const;
  void resize_to(const DatabaseLayout& new_layout);

  friend bool operator==(const Allocators&, const Allocators&) = default;
};

}  // namespace vorn::tree_store::page_store
