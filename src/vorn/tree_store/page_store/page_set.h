// PageSet: a set of page numbers in one flat table (open addressing,
// linear probing), for the pages a write transaction allocated since the
// last commit. The writer asks it about every page it touches, many times
// per insert, so lookups must not chase one heap node per entry as a node
// based set does.
//
// Threads: not synchronised; the owner locks around it.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace vorn::tree_store::page_store
