// The allocator of one region's data pages: hands out and takes back blocks
// of 2^order pages with buddy splitting and merging, records which blocks
// were handed out, and grows or shrinks with its region. A plain value; the
// page manager keeps it under its state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorn/error.h"
#include "vorn/tree_store/page_store/bitmap.h"

namespace vorn::tree_store::page_store {

struct BuddyAllocator {
  uint8_t max_order = 0;
  uint32_t len_ = 0;
  // Per order: clear bit i = block i of that order is free as a whole.
  std::vector<BtreeBitmap> free_bitmaps;
  // Per order: set bit i = an allocation of block i at that order is recorded.
  std::vector<U64GroupedBitmap> allocated_bitmaps;

  // Pages 0 to num_pages - 1 free; capacity must not be 0.
  static BuddyAllocator make(uint32_t num_pages, uint32_t capacity);

  uint32_t len() const { return len_; }
  uint32_t capacity() const;

  std::optional<uint32_t> alloc(uint8_t order);
  std::optional<uint32_t> alloc_lowest(uint8_t order);
  void record_alloc(uint32_t page_index, uint8_t order);
  // Whether an allocation of the block at this order is recorded.
  bool is_allocated(uint32_t page_index, uint8_t order) const;
  void free(uint32_t page_index, uint8_t order);
  void resize(uint32_t new_size);
  uint32_t trailing_free_pages() const;
  // Whether the block is free as a whole at exactly this order.
  bool is_free_block(uint32_t page_index, uint8_t order) const;
  // Whether the block lies below len() and inside one free block of its
  // order or a larger one, so that record_alloc may take it.
  bool lies_in_free_space(uint32_t page_index, uint8_t order) const;
  // The highest order with a free block, if any.
  std::optional<uint8_t> highest_free_order() const;
  // Number of free pages below len().
  uint64_t count_free_pages() const;

  size_t serialized_len() const;
  std::vector<uint8_t> to_vec() const;
  // Bounds-checked and validated with is_consistent(); bad input is
  // reported as corruption.
  static Result<BuddyAllocator> from_bytes(std::span<const uint8_t> bytes);

  // Whether the bitmaps have the shape make() gives and every page below
  // len() lies in at most one free block, with no free block at or beyond
  // len().
  bool is_consistent() const;

  std::optional<uint32_t> alloc_inner(uint8_t order);
  void free_inner(uint32_t page_index, uint8_t order);
  void record_alloc_inner(uint32_t page_index, uint8_t order);

  friend bool operator==(const BuddyAllocator&, const BuddyAllocator&) = default;
};

}  // namespace vorn::tree_store::page_store
