#pragma once
// Helpers shared by the mutator's sources (insertion, sorted runs,
// deletion); private to them. Thread rules: those of MutateHelper.

#include "vorn/tree_store/btree_mutator.h"

#include <string>

namespace vorn::tree_store {

inline StorageError unknown_page_type(const PageNumber& page, uint8_t type) {
  return StorageError::corrupted("Page " + page.text() + " corrupted. Unknown page type " +
                                 std::to_string(type));
}

inline ByteVec copy_of(Bytes bytes) { return ByteVec(bytes.begin(), bytes.end()); }

// Counts one level of a recursive descent for as long as it lasts.
class Level {
 public:
  explicit Level(size_t& depth) : depth_(depth) { ++depth_; }
  ~Level() { --depth_; }
  bool too_deep() const { return depth_ > MAX_TREE_DEPTH; }

 private:
  size_t& depth_;
};

// Where pair `index` of a page just written keeps its value.
inline MutableValueGuard locate_value(PageMut page, size_t index, TreeTypes types) {
  auto leaf = LeafAccessor::open(page.bytes, page.number, types.key_width, types.value_width);
  if (!leaf) fail_invariant("a leaf just written is well-formed");
  auto [start, end] = leaf->value_range(index);
  return MutableValueGuard{std::move(page), start, end - start};
}

}  // namespace vorn::tree_store
