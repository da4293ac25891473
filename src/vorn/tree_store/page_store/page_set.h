// PageSet: a set of page numbers in one flat table (open addressing,
// linear probing), for the pages a write transaction allocated since the
// last commit. The writer asks it about every page it touches, many times
// per insert, so lookups must not chase one heap node per entry as a node
// based set does.
//
// PageBits: the same pages of the common kind (one base page in one of the
// first regions) as one bit each, which a lookup reads without a lock: the
// writer asks about every child of every branch it finishes at a commit,
// and a lock and a probe per question were a large share of a commit.
//
// Threads: PageSet is not synchronised; the owner locks around it. PageBits
// is changed by one thread at a time (under the owner's lock) and may be
// read by any thread at any time; a reader racing a change sees the page
// either way, never a torn word.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vorn/tree_store/page_store/base.h"

namespace vorn::tree_store::page_store {

class PageSet {
 public:
  // False when the page was already present.
  bool insert(PageNumber page);
  // Whether the page was present.
  bool erase(PageNumber page);
  bool contains(PageNumber page) const;
  void clear();
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Visits every page in the table's own order.
  template <class F>
  void for_each(F f) const {
    for (const PageNumber& slot : slots_) {
      if (slot.page_order != kEmpty) f(slot);
    }
  }

 private:
  // Page orders never exceed MAX_MAX_PAGE_ORDER; this one marks a free slot.
  static constexpr uint8_t kEmpty = 0xFF;
  static constexpr size_t kMinSlots = 64;

  size_t home_of(const PageNumber& page) const;
  // The slot holding the page, or the free slot that ends its probe run.
  size_t find_slot(const PageNumber& page) const;
  void grow();

  std::vector<PageNumber> slots_;
  size_t size_ = 0;
};

class PageBits {
 public:
  // Regions kept as bits; pages of later regions are not covered.
  static constexpr uint32_t kRegions = 64;
  // Page indexes of a region kept as bits (an index has 20 bits).
  static constexpr uint32_t kPagesPerRegion = uint32_t(1) << 20;

  PageBits() = default;
  ~PageBits();
  PageBits(const PageBits&) = delete;
  PageBits& operator=(const PageBits&) = delete;

  // Whether the page is one these bits keep.
  static bool covers(const PageNumber& page) {
    return page.page_order == 0 && page.region < kRegions && page.page_index < kPagesPerRegion;
  }
  // Covered pages only.
  bool test(const PageNumber& page) const {
    const Word* words = regions_[page.region].load(std::memory_order_acquire);
    if (!words) return false;
    return (words[page.page_index >> 6].load(std::memory_order_relaxed) >> (page.page_index & 63)) & 1;
  }
  void set(const PageNumber& page);
  void reset(const PageNumber& page);

 private:
  using Word = std::atomic<uint64_t>;
  static constexpr size_t kWordsPerRegion = kPagesPerRegion / 64;
  // A region's words, made on its first page and kept until destruction,
  // so that a reader never loses the words under it.
  std::array<std::atomic<Word*>, kRegions> regions_{};
};

}  // namespace vorn::tree_store::page_store
