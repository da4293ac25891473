#pragma once
// Finds the bytes of the free-page records in a database file, for tests
// that damage them.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "vorn/db.h"
#include "vorn/tree_store/btree_base.h"

namespace vorn::testing {

// The file offset of the first page number listed in a free-page list
// tree (keys of 16 bytes, values a count of two bytes and then the page
// numbers), or nothing when the tree is empty.
inline std::optional<uint64_t> first_listed_page_offset(const Database& db, tree_store::PageNumber number) {
  const auto& mem = db.mem();
  auto store = reader_page_store(mem);
  for (;;) {
    auto page = store->get_page(number);
    if (!page || page->bytes.empty()) return std::nullopt;
    if (page->bytes[0] == tree_store::BRANCH) {
      auto branch = tree_store::BranchAccessor::open(page->bytes, number, uint32_t(16));
      if (!branch) return std::nullopt;
      number = branch->child_page(0);
      continue;
    }
    auto leaf = tree_store::LeafAccessor::open(page->bytes, number, uint32_t(16), std::nullopt);
    if (!leaf || leaf->num_pairs() == 0) return std::nullopt;
    auto h = mem->header_copy();
    uint64_t page_start = number.address_range(h.page_size,
                                               uint64_t(h.region_header_pages + h.region_max_data_pages) * h.page_size,
                                               uint64_t(h.region_header_pages) * h.page_size)
                              .first;
    return page_start + leaf->offset_of_value(0) + 2;
  }
}

// The same for the freed tree of the newest commit.
inline std::optional<uint64_t> first_freed_page_offset(const Database& db) {
  auto root = db.mem()->get_freed_root();
  if (!root) return std::nullopt;
  return first_listed_page_offset(db, root->root);
}

}  // namespace vorn::testing
