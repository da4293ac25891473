/*
 * Checks the bitmaps that record free blocks and the buddy allocator built on them. A clear bit
 * means a free block, and each order k has its own bitmap of blocks of 2^k pages, addressed by
 * block index and not by page. The tests first trace small layouts by hand, then damage byte forms
 * and bitmaps, and finally compare the allocator with two slow but simple references: a
 * page-by-page count and a map of handed-out blocks. The random parts use a fixed seed, so a
 * failure can be repeated.
 */
#include "vorn/tree_store/page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "vorn/tree_store/page_store/bitmap.h"

namespace vorn::tree_store::page_store {
namespace {

// Each level sums up the one below with one bit per 64-bit word, and levels[0] is the top. For
// 2^20 bits the leaf needs 16384 words, so the levels above have 16384 / 64 = 256 bits and 256 /
// 64 = 4 bits.
TEST(BtreeBitmap, ShapeAndLowestClearBit) {
  EXPECT_EQ(BtreeBitmap::make(64).get_height(), 1u);
  BtreeBitmap b65 = BtreeBitmap::make(65);
  EXPECT_EQ(b65.get_height(), 2u);
  EXPECT_EQ(b65.levels[0].len, 2u);
  BtreeBitmap big = BtreeBitmap::make(1 << 20);
  ASSERT_EQ(big.get_height(), 4u);
  EXPECT_EQ(big.levels[0].len, 4u);
  EXPECT_EQ(big.levels[1].len, 256u);
  EXPECT_EQ(big.levels[2].len, 16384u);

  BtreeBitmap b = BtreeBitmap::make(1000);
  ASSERT_EQ(b.get_height(), 2u);
  EXPECT_EQ(b.levels[0].len, 16u);
  EXPECT_EQ(b.to_vec().size(), 156u);
  // A new bitmap starts with its bits set, so there is nothing to find until one is cleared.
  EXPECT_FALSE(b.find_first_unset());
  b.clear(999);
  EXPECT_EQ(b.find_first_unset(), 999u);
  b.clear(70);
  EXPECT_EQ(b.find_first_unset(), 70u);
  b.set(70);
  b.set(999);
  EXPECT_FALSE(b.find_first_unset());
  // Bit 999 lies in leaf word 999 / 64 = 15. Setting it again makes that word full, and the
  // summary bit above must follow, although the word has just 40 bits in use (960 to 999).
  EXPECT_TRUE(b.levels[0].get(15));
  EXPECT_TRUE(b.is_consistent());

  BtreeBitmap empty = BtreeBitmap::make(0);
  EXPECT_EQ(empty.get_height(), 1u);
  EXPECT_FALSE(empty.find_first_unset());
}

TEST(U64GroupedBitmap, WritesItsLengthThenLittleEndianWordsAfterWhatIsThere) {
  // 130 bits need three words. Bit 65 is bit 1 of word 1 and bit 129 is bit 1 of word 2, which
  // gives the words 1, 2 and 2 expected below.
  U64GroupedBitmap b = U64GroupedBitmap::new_empty(130);
  b.set(0);
  b.set(65);
  b.set(129);
  std::vector<uint8_t> out{0xAA, 0xBB};
  b.write_to(out);
  std::vector<uint8_t> expected{0xAA, 0xBB, 130, 0, 0, 0};
  for (uint64_t word : {uint64_t(1), uint64_t(2), uint64_t(2)}) {
    for (int i = 0; i < 8; ++i) expected.push_back(uint8_t(word >> (8 * i)));
  }
  EXPECT_EQ(out, expected);
  // Reading starts after the two bytes that were in the buffer before the write.
  auto back = U64GroupedBitmap::from_bytes(std::span(out).subspan(2));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

TEST(BtreeBitmap, ByteFormRoundTripsAndRejectsDamage) {
  BtreeBitmap b = BtreeBitmap::make(1000);
  b.clear(3);
  b.clear(640);
  auto bytes = b.to_vec();
  auto back = BtreeBitmap::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
  // Truncations, impossible level counts and broken summaries never crash.
  for (size_t cut : {0, 3, 8, 11, 150}) EXPECT_FALSE(BtreeBitmap::from_bytes(std::span(bytes.data(), cut)));
  auto levels = bytes;
  levels[0] = 200;
  EXPECT_FALSE(BtreeBitmap::from_bytes(levels));
  auto offset = bytes;
  offset[4] = 0xFF;
  EXPECT_FALSE(BtreeBitmap::from_bytes(offset));
  auto summary = bytes;
  summary[12] ^= 1;  // root word bit 0: says word 0 of the leaf is full
  EXPECT_FALSE(BtreeBitmap::from_bytes(summary));
}

TEST(BuddyAllocator, FivePagesOfEight) {
  // Five pages split into a free block of four (pages 0-3) and a single page 4, so the first
  // single-page request takes page 4 without splitting anything.
  BuddyAllocator a = BuddyAllocator::make(5, 8);
  EXPECT_EQ(a.max_order, 3);
  EXPECT_EQ(a.capacity(), 64u);
  EXPECT_EQ(a.trailing_free_pages(), 5u);
  EXPECT_EQ(a.to_vec().size(), 168u);
  EXPECT_EQ(a.alloc(0), 4u);
  EXPECT_EQ(a.trailing_free_pages(), 0u);
  // Now pages 0-3 must be split: page 0 is handed out, leaving page 1 as an order 0 block and
  // pages 2-3 as block 1 of order 1.
  EXPECT_EQ(a.alloc(0), 0u);
  EXPECT_TRUE(a.is_free_block(1, 0));
  EXPECT_TRUE(a.is_free_block(1, 1));
  EXPECT_EQ(a.alloc(1), 1u);
  // Freeing page 0 merges it with its free buddy, page 1. The merge stops there because pages 2-3
  // are in use.
  a.free(0, 0);
  EXPECT_TRUE(a.is_free_block(0, 1));
  EXPECT_FALSE(a.is_free_block(0, 2));
  EXPECT_TRUE(a.is_consistent());

  BuddyAllocator grown = BuddyAllocator::make(5, 8);
  grown.resize(8);
  EXPECT_TRUE(grown.is_free_block(0, 3));
  // Equality with a fresh allocator shows that the added pages were merged upwards into one block
  // of eight, not left as loose pieces. Shrinking must likewise end in the same blocks as a fresh
  // five-page allocator.
  EXPECT_EQ(grown, BuddyAllocator::make(8, 8));
  BuddyAllocator shrunk = BuddyAllocator::make(8, 8);
  shrunk.resize(5);
  EXPECT_EQ(shrunk, BuddyAllocator::make(5, 8));
}

TEST(BuddyAllocator, LowestAllocationPrefersTheLowestAddress) {
  // Free: pages 0-1 (order 1) and page 6 (order 0).
  BuddyAllocator a = BuddyAllocator::make(8, 8);
  a.record_alloc(1, 1);
  a.record_alloc(2, 1);
  a.record_alloc(7, 0);
  ASSERT_TRUE(a.is_free_block(0, 1));
  ASSERT_TRUE(a.is_free_block(6, 0));
  BuddyAllocator b = a;
  // alloc() prefers the free block that fits exactly, page 6. alloc_lowest() splits pages 0-1 to
  // get the lower address, leaving page 1 free.
  EXPECT_EQ(a.alloc(0), 6u);
  EXPECT_EQ(b.alloc_lowest(0), 0u);
  EXPECT_TRUE(b.is_free_block(1, 0));
  EXPECT_TRUE(b.is_free_block(6, 0));

  BuddyAllocator full = BuddyAllocator::make(8, 8);
  full.record_alloc(0, 3);
  BuddyAllocator before = full;
  EXPECT_FALSE(full.alloc(0));
  EXPECT_FALSE(full.alloc_lowest(2));
  // A refused request must leave no trace, such as a half-done split.
  EXPECT_EQ(full, before);
}

TEST(BuddyAllocator, ByteFormSizesAndDamage) {
  BuddyAllocator big = BuddyAllocator::make(1 << 20, 1 << 20);
  EXPECT_EQ(big.to_vec().size(), 529312u);
  BuddyAllocator a = BuddyAllocator::make(300, 512);
  a.alloc(2);
  a.alloc_lowest(0);
  auto bytes = a.to_vec();
  auto back = BuddyAllocator::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // Every single-byte change and every truncation is either read back as
  // an allocator that keeps its invariants or refused; nothing crashes.
  for (size_t i = 0; i < bytes.size(); i += 7) {
    auto damaged = bytes;
    damaged[i] ^= 0x5A;
    auto parsed = BuddyAllocator::from_bytes(damaged);
    if (parsed) {
      EXPECT_TRUE(parsed->is_consistent());
    }
  }
  for (size_t cut = 0; cut < bytes.size(); cut += 13) {
    EXPECT_FALSE(BuddyAllocator::from_bytes(std::span(bytes.data(), cut))) << cut;
  }
  // Two free blocks covering the same page are refused.
  BuddyAllocator overlap = BuddyAllocator::make(8, 8);
  // All eight pages are already free as one order 3 block; clearing this bit marks page 0 free a
  // second time.
  overlap.free_bitmaps[0].clear(0);
  EXPECT_FALSE(BuddyAllocator::from_bytes(overlap.to_vec()));
}

// Whether every page lies in at most one free block and none reaches len,
// counted page by page.
bool free_blocks_cover_each_page_once(const BuddyAllocator& a) {
  std::vector<bool> covered(a.free_bitmaps[0].len());
  for (uint32_t k = 0; k <= a.max_order; ++k) {
    const BtreeBitmap& bitmap = a.free_bitmaps[k];
    for (uint32_t i = 0; i < bitmap.len(); ++i) {
      if (bitmap.get(i)) continue;
      uint64_t first = uint64_t(i) << k, count = uint64_t(1) << k;
      // This test comes before the page loop because a block past the end could also index outside
      // covered.
      if (first + count > a.len()) return false;
      for (uint64_t p = first; p < first + count; ++p) {
        if (covered[p]) return false;
        covered[p] = true;
      }
    }
  }
  return true;
}

// The consistency check works on words of blocks; random free blocks, some
// overlapping or past the end, against the page-by-page count.
TEST(BuddyAllocator, ConsistencyAgreesWithAPageByPageCount) {
  std::mt19937 rng(7);
  int refused = 0, kept = 0;
  for (auto [pages, capacity] : {std::pair<uint32_t, uint32_t>{5, 8}, {300, 512}, {1000, 1000},
                                 {4096, 4096}, {4000, 4099}, {70000, 1 << 17}}) {
    for (int round = 0; round < 40; ++round) {
      BuddyAllocator a = BuddyAllocator::make(pages, capacity);
      for (int n = int(rng() % 50); n > 0; --n) a.alloc(uint8_t(rng() % 4));
      for (int n = int(rng() % 3); n > 0; --n) {
        uint8_t order = uint8_t(rng() % (a.max_order + 1));
        // The minimum below keeps the modulus above zero and the subtraction from going negative:
        // with 1 block the choice near the end is 0, with 5 it is 2, 3 or 4.
        uint32_t blocks = a.free_bitmaps[order].len();
        // Mostly near the end, where blocks stop fitting.
        uint32_t block = rng() % 2 ? uint32_t(rng() % blocks) : blocks - 1 - uint32_t(rng() % std::min(blocks, 3u));
        // If the bit was already clear nothing changes, so even a round that reaches this line can
        // stay consistent.
        a.free_bitmaps[order].clear(block);
      }
      bool expected = free_blocks_cover_each_page_once(a);
      ASSERT_EQ(a.is_consistent(), expected) << pages << " of " << capacity << ", round " << round;
      ++(expected ? kept : refused);
    }
  }
  // Both outcomes must come up often enough, or the agreement would say little about one of them.
  EXPECT_GT(refused, 20);
  EXPECT_GT(kept, 20);
}

// The allocator against a plain model: a map from first page to order of
// every block handed out.
class Model {
 public:
  explicit Model(uint32_t len) : len_(len) {}
  bool page_used(uint64_t p) const {
    // upper_bound gives the first block starting after p, so the one before it is the only one
    // that can hold p, as blocks do not overlap. With a block of order 1 at page 4, page 5 is used
    // and page 6 is not.
    auto it = used_.upper_bound(p);
    if (it == used_.begin()) return false;
    --it;
    return p < it->first + (uint64_t(1) << it->second);
  }
  bool block_free(uint64_t first, uint8_t order) const {
    if (first + (uint64_t(1) << order) > len_) return false;
    for (uint64_t p = first; p < first + (uint64_t(1) << order); ++p) {
      if (page_used(p)) return false;
    }
    return true;
  }
  std::optional<uint64_t> lowest_free(uint8_t order) const {
    // The step is the block size, so only aligned starts are tried. The result is a page number,
    // while the allocator returns a block index.
    for (uint64_t first = 0; first + (uint64_t(1) << order) <= len_; first += uint64_t(1) << order) {
      if (block_free(first, order)) return first;
    }
    return std::nullopt;
  }
  uint32_t trailing_free() const {
    uint32_t n = 0;
    while (n < len_ && !page_used(len_ - 1 - n)) ++n;
    return n;
  }
  uint64_t free_pages() const {
    uint64_t used = 0;
    for (auto [first, order] : used_) used += uint64_t(1) << order;
    return len_ - used;
  }
  std::map<uint64_t, uint8_t> used_;
  uint32_t len_;
};

TEST(BuddyAllocator, RandomSequencesAgreeWithAPageSetModel) {
  std::mt19937 rng(7);
  for (uint32_t capacity : {64u, 256u}) {
    uint32_t start = capacity / 2 + 3;
    BuddyAllocator a = BuddyAllocator::make(start, capacity);
    Model m(start);
    for (int step = 0; step < 3000; ++step) {
      // Out of ten, two values take the lowest block, two take any, four free a block, one grows
      // and one shrinks. A free with nothing handed out falls through to the shrinking branch.
      int op = rng() % 10;
      uint8_t order = uint8_t(rng() % 4);
      if (op < 4) {
        bool lowest = op < 2;
        auto expected_any = m.lowest_free(order);
        auto got = lowest ? a.alloc_lowest(order) : a.alloc(order);
        ASSERT_EQ(got.has_value(), expected_any.has_value()) << step;
        if (got) {
          // A block index becomes a page number by shifting: block 3 of order 2 starts at page 12.
          // The free below shifts back the other way.
          uint64_t first = uint64_t(*got) << order;
          ASSERT_TRUE(m.block_free(first, order)) << step;
          if (lowest) {
            ASSERT_EQ(first, *expected_any) << step;
          }
          m.used_[first] = order;
          ASSERT_TRUE(a.is_allocated(*got, order));
        }
      } else if (op < 8 && !m.used_.empty()) {
        auto it = m.used_.begin();
        std::advance(it, rng() % m.used_.size());
        a.free(uint32_t(it->first >> it->second), it->second);
        m.used_.erase(it);
      } else if (op == 8) {
        uint32_t grow_to = std::min(capacity, m.len_ + uint32_t(rng() % 20));
        a.resize(grow_to);
        m.len_ = grow_to;
      } else {
        ASSERT_EQ(a.trailing_free_pages(), m.trailing_free());
        // The cut stays within the free pages at the end, so no block in use is lost, and the
        // check below keeps the length above zero.
        uint32_t cut = m.trailing_free() > 0 ? uint32_t(rng() % (m.trailing_free() + 1)) : 0;
        if (m.len_ - cut > 0) {
          a.resize(m.len_ - cut);
          m.len_ -= cut;
        }
      }
      ASSERT_TRUE(a.is_consistent()) << step;
      ASSERT_EQ(a.count_free_pages(), m.free_pages()) << step;
    }
    auto back = BuddyAllocator::from_bytes(a.to_vec());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
  }
}

TEST(BuddyAllocatorDeath, PreconditionsStopTheProcess) {
  BuddyAllocator a = BuddyAllocator::make(8, 8);
  // Room for 8 pages still reports a capacity of 64, as in the five-page test, so 65 is the first
  // size refused. Order 4 is likewise one above the maximum of 3. Each statement runs in a child
  // process, so the allocator here is not changed.
  EXPECT_DEATH(a.resize(65), "assertion failed: new_size <= self.capacity\\(\\)");
  EXPECT_DEATH(a.record_alloc(0, 4), "assertion failed: order <= self.max_order");
}

}  // namespace
}  // namespace vorn::tree_store::page_store
