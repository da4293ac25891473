/*
 * Manages a range of pages as aligned blocks, where block i at order k covers 2^k pages starting
 * at page i * 2^k. Free space is held as clear bits, each free page covered at exactly one order:
 * allocation splits a larger block when its own order has none, and freeing merges a block with
 * its free buddy as far up as it can. A second set of bitmaps records handed-out blocks at the
 * order requested. The inner methods leave that set alone, which lets resize and the trial steps
 * of alloc_lowest move free space without recording an allocation.
 */
#include "vorn/tree_store/page_store/buddy_allocator.h"

#include <bit>
#include <string>

#include "vorn/tree_store/page_store/base.h"

namespace vorn::tree_store::page_store {

namespace {

uint8_t max_order_for(uint32_t capacity) {
  check_invariant(capacity > 0, "capacity > 0");
  // Rounds the base-2 logarithm down: a capacity of 100 gives order 6, since a block of 64 pages
  // fits and one of 128 does not.
  uint32_t log2 = 31 - uint32_t(std::countl_zero(capacity));
  return uint8_t(std::min<uint32_t>(log2, MAX_MAX_PAGE_ORDER));
}

// Calls step(block, order) for the aligned blocks that cover [from, to),
// largest first, the same split the allocator uses when it grows or shrinks.
template <class Step>
void for_each_block(uint32_t from, uint32_t to, uint8_t max_order, Step step) {
  uint64_t cur = from;
  while (cur < to) {
    // The trailing zeros of cur give the largest order aligned at that page; page 0 is aligned for
    // every order. From 3 to 13 this loop steps over page 3 and pages 4 to 7, then stops at 8
    // because 8 more pages would pass 13.
    uint32_t k = cur == 0 ? 32 : uint32_t(std::countr_zero(uint32_t(cur)));
    if (k >= max_order || cur + (uint64_t(1) << k) > to) break;
    step(uint32_t(cur >> k), uint8_t(k));
    cur += uint64_t(1) << k;
  }
  // Here cur is aligned for every order that still fits, so the rest is taken from large to small:
  // pages 8 to 11, then page 12 in the example above.
  for (int k = max_order; k >= 0; --k) {
    while (cur + (uint64_t(1) << k) <= to) {
      step(uint32_t(cur >> k), uint8_t(k));
      cur += uint64_t(1) << k;
    }
  }
  check_invariant(cur == to, "pages handled add up to the new size");
}

}  // namespace

BuddyAllocator BuddyAllocator::make(uint32_t num_pages, uint32_t capacity) {
  BuddyAllocator a;
  a.max_order = max_order_for(capacity);
  for (uint32_t k = 0; k <= a.max_order; ++k) {
    // Nothing is free at first. A block that would not lie wholly inside the capacity gets no bit,
    // as capacity >> k rounds down.
    a.free_bitmaps.push_back(BtreeBitmap::make(capacity >> k));
    a.allocated_bitmaps.push_back(U64GroupedBitmap::new_empty(capacity >> k));
  }
  uint64_t done = 0;
  // Places the largest blocks first, which keeps each start aligned. 13 pages with max_order 3
  // become block 0 at order 3, block 2 at order 2 and block 12 at order 0.
  for (int k = a.max_order; k >= 0; --k) {
    while (done + (uint64_t(1) << k) <= num_pages) {
      a.free_bitmaps[k].clear(uint32_t(done >> k));
      done += uint64_t(1) << k;
    }
  }
  check_invariant(done == num_pages, "pages placed add up to num_pages");
  a.len_ = num_pages;
  return a;
}

uint32_t BuddyAllocator::capacity() const {
  return uint32_t(64 * free_bitmaps[0].leaf().words.size());
}

std::optional<uint32_t> BuddyAllocator::alloc_inner(uint8_t order) {
  if (order > max_order) return std::nullopt;
  BtreeBitmap& bitmap = free_bitmaps[order];
  if (auto x = bitmap.find_first_unset()) {
    bitmap.set(*x);
    return x;
  }
  // With no free block at this order, one from the order above is split: the upper half becomes
  // free here and the lower half is returned. If just pages 4 to 7 are free, a request for order 0
  // frees pages 6 and 7 as one block, then page 5, and returns 4. Running past max_order unwinds
  // without changing a bit.
  auto parent = alloc_inner(order + 1);
  if (!parent) return std::nullopt;
  bitmap.clear(2 * *parent + 1);
  return 2 * *parent;
}

std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
  auto p = alloc_inner(order);
  // Recorded only at the requested order; the blocks split on the way were never handed out.
  if (p) allocated_bitmaps[order].set(*p);
  return p;
}

std::optional<uint32_t> BuddyAllocator::alloc_lowest(uint8_t order) {
  auto first = alloc_inner(order);
  if (!first) return std::nullopt;
  uint32_t best = *first;
  uint8_t best_order = order;
  uint64_t best_start = best;
  // The smallest fitting block may lie higher than a larger one, so each larger order is asked for
  // a candidate too. With page 9 and pages 4 to 7 free, order 0 offers 9 but order 1 offers block
  // 2, which starts at page 4 and wins. The loser goes back through free_inner and merges again.
  for (uint32_t t = order + 1; t <= max_order; ++t) {
    auto q = alloc_inner(uint8_t(t));
    if (!q) continue;
    // Starts are compared in units of the requested order, so a block index at order t is scaled
    // by 2^(t - order).
    uint64_t start = uint64_t(*q) << (t - order);
    if (start < best_start) {
      free_inner(best, best_order);
      best = *q;
      best_order = uint8_t(t);
      best_start = start;
    } else {
      free_inner(*q, uint8_t(t));
    }
  }
  uint32_t block = best;
  // Splits the kept block down to the requested order, keeping the lower half each time so that
  // the start does not move.
  for (int i = int(best_order) - 1; i >= int(order); --i) {
    free_bitmaps[i].clear(2 * block + 1);
    block *= 2;
  }
  check_invariant(block == best_start, "kept block starts at the best start");
  allocated_bitmaps[order].set(block);
  return block;
}

void BuddyAllocator::record_alloc(uint32_t page_index, uint8_t order) {
  check_invariant(order <= max_order, "order <= self.max_order");
  allocated_bitmaps[order].set(page_index);
  record_alloc_inner(page_index, order);
}

bool BuddyAllocator::is_allocated(uint32_t page_index, uint8_t order) const {
  if (order > max_order || page_index >= allocated_bitmaps[order].len) return false;
  return allocated_bitmaps[order].get(page_index);
}

void BuddyAllocator::record_alloc_inner(uint32_t page_index, uint8_t order) {
  check_invariant(order <= max_order, "block to record lies inside free space");
  BtreeBitmap& bitmap = free_bitmaps[order];
  // A clear bit means the block is free at exactly this order and can be taken as it is.
  if (!bitmap.get(page_index)) {
    bitmap.set(page_index);
    return;
  }
  // Otherwise a larger free block must hold it. The recursion takes that block out, and on the way
  // back each level frees the half that was not wanted. Recording page 5 out of free pages 4 to 7
  // leaves pages 6 and 7 free at order 1 and page 4 at order 0. If no enclosing block is free, the
  // check on order fails before any free bitmap changes.
  record_alloc_inner(page_index / 2, order + 1);
  bitmap.clear(page_index ^ 1);
}

void BuddyAllocator::free(uint32_t page_index, uint8_t order) {
  // The order must be the one the block was handed out with, because that is where its allocated
  // bit was set.
  allocated_bitmaps[order].clear(page_index);
  free_inner(page_index, order);
}

void BuddyAllocator::free_inner(uint32_t page_index, uint8_t order) {
  for (uint8_t k = order; k < max_order; ++k) {
    // Buddies differ only in the lowest index bit. A free buddy is taken out of its order and the
    // pair carries on as one block above: freeing page 4 while page 5 and pages 6 to 7 are free
    // ends as block 1 at order 2.
    uint32_t buddy = page_index ^ 1;
    // A buddy beyond the bitmap (only in odd capacities) is never free.
    if (buddy >= free_bitmaps[k].len() || free_bitmaps[k].get(buddy)) {
      free_bitmaps[k].clear(page_index);
      return;
    }
    free_bitmaps[k].set(buddy);
    page_index /= 2;
  }
  free_bitmaps[max_order].clear(page_index);
}

void BuddyAllocator::resize(uint32_t new_size) {
  check_invariant(new_size <= capacity(), "new_size <= self.capacity()");
  // Growing frees the new pages, so they can merge with free space before them. Shrinking takes
  // the dropped pages out of free space and panics if one of them is in use.
  if (new_size > len_) {
    for_each_block(len_, new_size, max_order,
                   [this](uint32_t block, uint8_t k) { free_inner(block, k); });
  } else if (new_size < len_) {
    for_each_block(new_size, len_, max_order,
                   [this](uint32_t block, uint8_t k) { record_alloc_inner(block, k); });
  }
  len_ = new_size;
}

bool BuddyAllocator::is_free_block(uint32_t page_index, uint8_t order) const {
  if (order > max_order || page_index >= free_bitmaps[order].len()) return false;
  return !free_bitmaps[order].get(page_index);
}

bool BuddyAllocator::lies_in_free_space(uint32_t page_index, uint8_t order) const {
  if (order > max_order) return false;
  // The block must end within the current length; widening first keeps the shift from overflowing.
  if ((uint64_t(page_index) + 1) << order > len_) return false;
  uint32_t block = page_index;
  // Halving the index gives the enclosing block one order up. A true result means
  // record_alloc_inner would find a free block to split.
  for (uint32_t k = order; k <= max_order; ++k, block >>= 1) {
    if (is_free_block(block, uint8_t(k))) return true;
  }
  return false;
}

uint32_t BuddyAllocator::trailing_free_pages() const {
  if (len_ == 0) return 0;
  uint32_t count = 0;
  // Signed, so that stepping back over a free block at page 0 ends the loop instead of wrapping.
  int64_t page = int64_t(len_) - 1;
  while (page >= 0) {
    std::optional<uint8_t> found;
    for (uint32_t k = 0; k <= max_order; ++k) {
      if (is_free_block(uint32_t(page) >> k, uint8_t(k))) {
        found = uint8_t(k);
        break;
      }
    }
    if (!found) break;
    // Free blocks do not overlap or pass the length, so the one found ends exactly at page and can
    // be skipped whole. With length 13, page 12 and pages 8 to 11 free and page 7 in use, the
    // count goes 1, 5 and stops.
    count += uint32_t(1) << *found;
    page -= int64_t(1) << *found;
  }
  return count;
}

std::optional<uint8_t> BuddyAllocator::highest_free_order() const {
  for (int k = max_order; k >= 0; --k) {
    // any_unset ignores bits past the end of the map, so a partly used last word does not pass for
    // free space.
    if (free_bitmaps[k].leaf().any_unset()) return uint8_t(k);
  }
  return std::nullopt;
}

uint64_t BuddyAllocator::count_free_pages() const {
  uint64_t n = 0;
  for (uint32_t k = 0; k <= max_order; ++k) {
    const U64GroupedBitmap& leaf = free_bitmaps[k].leaf();
    for (uint32_t i = 0; i < leaf.len; ++i) {
      // No page is counted twice, since free blocks of different orders do not overlap.
      if (!leaf.get(i)) n += uint64_t(1) << k;
    }
  }
  return n;
}

size_t BuddyAllocator::serialized_len() const {
  size_t n = 8 + 8 * (size_t(max_order) + 1);
  for (const auto& b : free_bitmaps) n += b.serialized_len();
  for (const auto& b : allocated_bitmaps) n += b.serialized_len();
  return n;
}

std::vector<uint8_t> BuddyAllocator::to_vec() const {
  std::vector<uint8_t> out;
  out.reserve(serialized_len());
  out.push_back(max_order);
  out.insert(out.end(), 3, 0);
  append_u32_le(out, len_);
  // The header is 8 bytes plus one 4-byte end offset per bitmap, two bitmaps per order: 32 bytes
  // for max_order 2. Offsets count from the start of the buffer.
  size_t end = 8 + 8 * (size_t(max_order) + 1);
  for (const auto& b : free_bitmaps) {
    end += b.serialized_len();
    check_invariant(end <= UINT32_MAX, "allocator length fits in 32 bits");
    append_u32_le(out, uint32_t(end));
  }
  for (const auto& b : allocated_bitmaps) {
    end += b.serialized_len();
    check_invariant(end <= UINT32_MAX, "allocator length fits in 32 bits");
    append_u32_le(out, uint32_t(end));
  }
  check_invariant(out.size() == 16 + 8 * size_t(max_order), "allocator header length");
  for (const auto& b : free_bitmaps) b.write_to(out);
  for (const auto& b : allocated_bitmaps) b.write_to(out);
  return out;
}

Result<BuddyAllocator> BuddyAllocator::from_bytes(std::span<const uint8_t> bytes) {
  auto corrupt = [](const std::string& what) {
    return std::unexpected(StorageError::corrupted("region allocator: " + what));
  };
  if (bytes.size() < 8) return corrupt("too short");
  BuddyAllocator a;
  a.max_order = bytes[0];
  // Checked before the order is used to work out how many bitmaps to expect.
  if (a.max_order > MAX_MAX_PAGE_ORDER) return corrupt("order " + std::to_string(a.max_order));
  a.len_ = load_u32_le(bytes.data() + 4);
  size_t blobs = 2 * (size_t(a.max_order) + 1);
  size_t start = 8 + 4 * blobs;
  if (bytes.size() < start) return corrupt("too short");
  for (size_t i = 0; i < blobs; ++i) {
    uint32_t end = load_u32_le(bytes.data() + 8 + 4 * i);
    if (end < start || end > bytes.size()) return corrupt("end offset out of range");
    auto blob = bytes.subspan(start, end - start);
    // The first max_order + 1 entries are the free bitmaps and the rest the allocated ones, in the
    // order to_vec wrote them.
    if (i <= a.max_order) {
      auto b = BtreeBitmap::from_bytes(blob);
      if (!b) return std::unexpected(b.error());
      a.free_bitmaps.push_back(std::move(*b));
    } else {
      auto b = U64GroupedBitmap::from_bytes(blob);
      if (!b) return std::unexpected(b.error());
      a.allocated_bitmaps.push_back(std::move(*b));
    }
    start = end;
  }
  if (!a.is_consistent()) return corrupt("free blocks overlap or lie beyond its pages");
  return a;
}

bool BuddyAllocator::is_consistent() const {
  if (free_bitmaps.size() != size_t(max_order) + 1 || allocated_bitmaps.size() != free_bitmaps.size()) {
    return false;
  }
  uint32_t cap = free_bitmaps[0].len();
  // The zero test has to come first, because max_order_for panics on an empty capacity.
  if (cap == 0 || max_order != max_order_for(cap) || len_ > cap) return false;
  for (uint32_t k = 0; k <= max_order; ++k) {
    if (free_bitmaps[k].len() != (cap >> k) || allocated_bitmaps[k].len != (cap >> k)) return false;
  }
  // Every page lies in at most one free block, and none at or beyond len.
  // Aligned blocks overlap only when one holds the other, so each free
  // block is checked against the free blocks above it: a word of 64 blocks
  // at one order, then the two words of its halves below it, carrying which
  // blocks lie inside a larger free one. No bitmap of pages is built: a
  // large region's would cost more than the check (an open after a crash
  // loads the saved allocators through here).
  struct Check {
    const BuddyAllocator& a;
    bool word(uint32_t k, uint32_t w, uint64_t inside) const {
      const U64GroupedBitmap& leaf = a.free_bitmaps[k].leaf();
      if (w >= leaf.words.size()) return true;
      // Inverted so that a set bit means free, with the spare bits past the end masked off.
      uint64_t free = ~leaf.words[w] & below(leaf.len, w);
      // A block fits only if its index is below len >> k: with 13 pages, order 2 allows blocks 0
      // to 2, as block 3 would reach page 15.
      if (free & ~below(a.len_ >> k, w)) return false;
      if (free & inside) return false;
      inside |= free;
      if (k == 0) return true;
      // The halves of the 64 blocks in word w fill words 2w and 2w + 1 one order down, so the low
      // 32 bits of inside go to the first and the high 32 to the second.
      return word(k - 1, 2 * w, spread(uint32_t(inside))) && word(k - 1, 2 * w + 1, spread(uint32_t(inside >> 32)));
    }
    // The bits of word w that stand for blocks below n.
    static uint64_t below(uint64_t n, uint32_t w) {
      uint64_t first = uint64_t(w) * 64;
      if (n <= first) return 0;
      return n - first >= 64 ? ~uint64_t(0) : (uint64_t(1) << (n - first)) - 1;
    }
    // Bit i of x onto bits 2i and 2i + 1: a block's two halves.
    static uint64_t spread(uint32_t x) {
      // Each step moves the bits further apart until they sit at even positions, and the last line
      // copies each to its odd neighbour: 0b101 becomes 0b010001, then 0b110011.
      uint64_t v = x;
      v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
      v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
      v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
      v = (v | (v << 2)) & 0x3333333333333333ull;
      v = (v | (v << 1)) & 0x5555555555555555ull;
      return v | (v << 1);
    }
  };
  Check check{*this};
  // Each word is reached once: from the order above it, or, past the words
  // the order above covers, from here with nothing above it.
  for (int k = max_order; k >= 0; --k) {
    size_t words = free_bitmaps[k].leaf().words.size();
    // A capacity of 129 has three words at order 0 but one at order 1, which reaches only words 0
    // and 1; word 2 is started here.
    size_t reached = k == max_order ? 0 : 2 * free_bitmaps[k + 1].leaf().words.size();
    for (size_t w = reached; w < words; ++w) {
      if (!check.word(uint32_t(k), uint32_t(w), 0)) return false;
    }
  }
  return true;
}

}  // namespace vorn::tree_store::page_store
