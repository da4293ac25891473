/*
 * Walks, verifies and finishes the checksums of two-level trees: the value of a pair in an outer
 * leaf is a collection, either held inline or given as the header of a subtree. In a subtree the
 * collection's values are the keys, so fixed_value_size is passed as its key width. The three
 * operations find subtrees through subtree_of, which checks a collection before its header is
 * used. Verification runs from the outer tree inward, while finishing must run from the subtrees
 * outward, because an outer leaf stores its subtrees' checksums and they are part of what the
 * outer checksum covers.
 */
#include "vorn/multimap_table.h"

#include <string>
#include <utility>

namespace vorn {

using tree_store::BRANCH;
using tree_store::BranchAccessor;
using tree_store::BtreeHeader;
using tree_store::LEAF;
using tree_store::LeafAccessor;
using tree_store::LeafMutator;
using tree_store::PageMut;
using tree_store::PageNumber;
using tree_store::PageStore;
using tree_store::RawBtree;
using tree_store::UntypedBtree;
using tree_store::UntypedBtreeMut;
using tree_store::Width;

namespace {

// Subtrees have empty values.
constexpr Width SUBTREE_VALUE_WIDTH = 0;

// `pair` is the position of the collection within its leaf, counted from 0, so that the text
// points to one entry of the page.
StorageError damaged_collection(PageNumber page, size_t pair, const std::string& what) {
  return StorageError::corrupted("Page " + page.text() + " corrupted. Collection " + std::to_string(pair) + " " +
                                 what);
}

StorageError unknown_page_type(PageNumber page, uint8_t type) {
  return StorageError::corrupted("Page " + page.text() + " corrupted. Unknown page type " + std::to_string(type));
}

// The subtree named by one collection value; none for an inline one.
Result<std::optional<BtreeHeader>> subtree_of(Bytes value, PageNumber page, size_t pair) {
  // This test comes first because the kind is read from byte 0, which an empty value lacks.
  if (value.empty()) return std::unexpected(damaged_collection(page, pair, "is empty"));
  // Success without a header: callers must tell this apart from an error, since an inline
  // collection has no pages of its own to visit.
  if (value[0] == INLINE_COLLECTION) return std::optional<BtreeHeader>{};
  if (value[0] != SUBTREE_COLLECTION) {
    return std::unexpected(damaged_collection(page, pair, "of unknown kind " + std::to_string(value[0])));
  }
  // The length must match exactly before the header is decoded, since from_le_bytes gets a bare
  // pointer and cannot see where the value ends.
  if (value.size() != SUBTREE_COLLECTION_BYTES) {
    return std::unexpected(damaged_collection(page, pair, "of " + std::to_string(value.size()) + " bytes"));
  }
  return std::optional<BtreeHeader>{BtreeHeader::from_le_bytes(value.data() + 1)};
}

}  // namespace

// The inverse of subtree_of: the kind in byte 0 and the header from byte 1 on. The result has a
// constant length, which finish_leaf_subtrees relies on to replace a header without changing the
// size of the pair.
ByteVec DynamicCollection::make_subtree_data(const BtreeHeader& header) {
  ByteVec out(SUBTREE_COLLECTION_BYTES);
  out[0] = SUBTREE_COLLECTION;
  header.to_le_bytes(out.data() + 1);
  return out;
}

// Takes any page of the outer tree. A branch gives an empty list and not an error, so a caller can
// pass pages of both types without sorting them first. One damaged collection fails the whole
// page.
Result<std::vector<BtreeHeader>> parse_subtree_roots(Bytes page, PageNumber number, Width fixed_key_size) {
  std::vector<BtreeHeader> roots;
  if (page.empty()) return std::unexpected(unknown_page_type(number, 0));
  if (page[0] == BRANCH) return roots;
  if (page[0] != LEAF) return std::unexpected(unknown_page_type(number, page[0]));
  auto leaf = LeafAccessor::open(page, number, fixed_key_size, std::nullopt);
  if (!leaf) return std::unexpected(leaf.error());
  for (size_t i = 0; i < leaf->num_pairs(); ++i) {
    auto subtree = subtree_of(leaf->value(i), number, i);
    if (!subtree) return std::unexpected(subtree.error());
    if (*subtree) roots.push_back(**subtree);
  }
  return roots;
}

// ---- page visit -----------------------------------------------------------

namespace {

// Holds references only, so it must not outlive the call that made it.
struct MultiWalk {
  const UntypedMultiBtree& tree;
  const UntypedBtree::Visitor& visitor;

  // `path` runs from the outer root to the page to visit and must not be empty. The depth test
  // comes before the page is read, so child links that form a loop end in an error instead of
  // endless recursion. The visitor runs before its page is fetched here.
  Result<void> visit(std::vector<PageNumber>& path) const {
    if (path.size() > tree_store::MAX_TREE_DEPTH) return std::unexpected(tree_store::too_deep(path.back()));
    if (auto visited = visitor(path); !visited) return visited;
    auto page = tree.mem->get_page(path.back());
    if (!page) return std::unexpected(page.error());
    auto type = tree_store::page_type(*page);
    if (!type) return std::unexpected(type.error());
    if (*type == LEAF) return visit_subtrees(*page);
    if (*type != BRANCH) return std::unexpected(unknown_page_type(page->number, *type));
    auto branch = BranchAccessor::open(page->bytes, page->number, tree.fixed_key_size);
    if (!branch) return std::unexpected(branch.error());
    // A branch with n keys has n + 1 children, hence `<=`: 3 keys lead to children 0 to 3.
    for (size_t i = 0; i <= branch->num_keys(); ++i) {
      path.push_back(branch->child_page(i));
      auto visited = visit(path);
      // Popped before the result is tested, so the path is restored on failure too.
      path.pop_back();
      if (!visited) return visited;
    }
    return {};
  }

  Result<void> visit_subtrees(const tree_store::PageRef& leaf) const {
    auto roots = parse_subtree_roots(leaf.bytes, leaf.number, tree.fixed_key_size);
    if (!roots) return std::unexpected(roots.error());
    for (const BtreeHeader& root : *roots) {
      // The subtree walk is not given the outer path, so the depth counted in visit covers the
      // outer levels alone.
      UntypedBtree subtree{root, tree.fixed_value_size, SUBTREE_VALUE_WIDTH, tree.mem};
      if (auto visited = subtree.visit_all_pages(visitor); !visited) return visited;
    }
    return {};
  }
};

}  // namespace

Result<void> UntypedMultiBtree::visit_all_pages(const UntypedBtree::Visitor& visitor) const {
  if (!root) return {};
  std::vector<PageNumber> path{root->root};
  return MultiWalk{*this, visitor}.visit(path);
}

// ---- verification ---------------------------------------------------------

Result<bool> verify_tree_and_subtree_checksums(std::optional<BtreeHeader> root, Width fixed_key_size,
                                               Width fixed_value_size, std::shared_ptr<PageStore> mem) {
  if (!root) return true;
  RawBtree outer{root, fixed_key_size, std::nullopt, mem};
  // The outer pages are checked before any subtree header is read from them, so a mismatch there
  // ends the check without following those headers.
  auto ok = outer.verify_checksum_helper(root->root, root->checksum);
  if (!ok || !*ok) return ok;
  auto pages = tree_store::AllPageNumbersBtreeIter::make(root->root, fixed_key_size, std::nullopt, mem);
  if (!pages) return tree_store::verification_failure(pages.error());
  while (auto number = pages->next()) {
    if (!*number) return tree_store::verification_failure(number->error());
    auto page = mem->get_page(**number);
    if (!page) return tree_store::verification_failure(page.error());
    auto roots = parse_subtree_roots(page->bytes, page->number, fixed_key_size);
    if (!roots) return tree_store::verification_failure(roots.error());
    for (const BtreeHeader& subtree_root : *roots) {
      RawBtree subtree{subtree_root, fixed_value_size, SUBTREE_VALUE_WIDTH, mem};
      auto sub_ok = subtree.verify_checksum_helper(subtree_root.root, subtree_root.checksum);
      // Stops at the first subtree that fails, passing on either the error or the false.
      if (!sub_ok || !*sub_ok) return sub_ok;
    }
  }
  return true;
}

// ---- finishing checksums --------------------------------------------------

namespace {

// Finishes the written subtrees one outer leaf names and writes their new
// headers into the leaf. Nothing in the leaf changes before every subtree
// is finished.
Result<void> finish_leaf_subtrees(PageMut& leaf_page, Width fixed_key_size, Width fixed_value_size,
                                  const std::shared_ptr<PageStore>& mem) {
  // The key is copied because the leaf it comes from is rewritten while this list is replayed.
  struct Finished {
    size_t index;
    ByteVec key;
    BtreeHeader header;
  };
  std::vector<Finished> finished;
  {
    auto leaf = LeafAccessor::open(leaf_page.bytes, leaf_page.number, fixed_key_size, std::nullopt);
    if (!leaf) return std::unexpected(leaf.error());
    for (size_t i = 0; i < leaf->num_pairs(); ++i) {
      auto subtree = subtree_of(leaf->value(i), leaf_page.number, i);
      if (!subtree) return std::unexpected(subtree.error());
      // Inline collections have no checksum of their own, and a subtree whose root is not
      // uncommitted keeps the header the leaf already holds.
      if (!*subtree || !mem->uncommitted((*subtree)->root)) continue;
      BtreeHeader header = **subtree;
      // The leaf is being held for change at this point, so finishing a subtree rooted in the same
      // page would work on it a second time.
      if (header.root == leaf_page.number) {
        return std::unexpected(damaged_collection(leaf_page.number, i, "names its own page"));
      }
      UntypedBtreeMut tree{header, fixed_value_size, SUBTREE_VALUE_WIDTH, mem};
      auto sum = tree.finalize_dirty_checksums_helper(header.root);
      if (!sum) return std::unexpected(sum.error());
      // Only the checksum changes; the root page number stays as it was.
      header.checksum = *sum;
      Bytes key = leaf->key(i);
      finished.push_back({i, ByteVec(key.begin(), key.end()), header});
    }
  }
  check_invariant(leaf_page.bytes[0] == LEAF, "the outer page is a leaf");
  LeafMutator mutator(leaf_page.bytes, leaf_page.number, fixed_key_size, std::nullopt);
  for (const Finished& f : finished) {
    // The key goes back unchanged and the new value is as long as the one subtree_of accepted, so
    // the pair needs no more room.
    mutator.insert(f.index, true, f.key, DynamicCollection::make_subtree_data(f.header));
  }
  return {};
}

}  // namespace

// The leaf pass must come before the outer checksums are computed: hashing first would cover the
// old subtree headers and verification would later fail. If a leaf fails, leaves finished before
// it keep their new headers, so an error leaves the tree partly updated.
Result<std::optional<BtreeHeader>> finalize_tree_and_subtree_checksums(std::optional<BtreeHeader> root,
                                                                       Width fixed_key_size,
                                                                       Width fixed_value_size,
                                                                       std::shared_ptr<PageStore> mem) {
  UntypedBtreeMut outer{root, fixed_key_size, std::nullopt, mem};
  auto visited = outer.dirty_leaf_visitor(
      [&](PageMut& leaf) { return finish_leaf_subtrees(leaf, fixed_key_size, fixed_value_size, mem); });
  if (!visited) return std::unexpected(visited.error());
  return outer.finalize_dirty_checksums();
}

}  // namespace vorn
