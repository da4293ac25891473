// Multimap tables as far as this engine reaches them. The engine never
// creates one, but a file may hold one; whenever the engine walks, verifies
// or finishes the checksums of every table it must also reach the value
// subtrees such a table holds.
//
// A multimap's outer B-tree maps each key to a DynamicCollection: byte 0 is
// the kind, 1 (Inline: the values follow; these walks skip it) or 3
// (Subtree: the 32-byte stored BtreeHeader of a B-tree whose keys are the
// collection's values and whose values are empty). The outer tree has the
// table's key width and a variable value width; a subtree has the table's
// value width as its key width and a value width of 0.
//
// Damaged collections (another kind byte, a Subtree value that is not 33
// bytes) and pages that are neither leaf nor branch are reported as
// corruption.
//
// Threads: the page visit and the verification only read pages and may run
// beside the writer; finishing checksums runs in the single write
// transaction.
#pragma once

#include <optional>
#include <vector>

#include "vorn/error.h"
#include "vorn/tree_store/btree.h"

namespace vorn {

inline constexpr uint8_t INLINE_COLLECTION = 1;
inline constexpr uint8_t SUBTREE_COLLECTION = 3;
inline constexpr size_t SUBTREE_COLLECTION_BYTES = 1 + tree_store::page_store::BTREE_HEADER_SIZE;

struct DynamicCollection {
  // The 33-byte Subtree collection: kind 3, then the stored header.
  static ByteVec make_subtree_data(const tree_store::BtreeHeader& header);
};

// The subtree headers the page's collections name, in pair order; none for
// a branch page.
Result<std::vector<tree_store::BtreeHeader>> parse_subtree_roots(Bytes page,
                                                                 tree_store::PageNumber number,
                                                                 tree_store::Width fixed_key_size);

// A multimap table known only by its widths.
struct UntypedMultiBtree {
  std::optional<tree_store::BtreeHeader> root;
  tree_store::Width fixed_key_size, fixed_value_size;
  std::shared_ptr<tree_store::PageStore> mem;

  // Every page of the outer tree, each before its children; after each
  // outer leaf, every page of the subtrees it names, in order.
  Result<void> visit_all_pages(const tree_store::UntypedBtree::Visitor& visitor) const;
};

// The outer tree's checksums first, then every subtree's.
Result<bool> verify_tree_and_subtree_checksums(std::optional<tree_store::BtreeHeader> root,
                                               tree_store::Width fixed_key_size,
                                               tree_store::Width fixed_value_size,
                                               std::shared_ptr<tree_store::PageStore> mem);

// Finishes the checksums of every page this transaction wrote: first the
// subtrees named by written outer leaves (rewriting their headers in the
// leaf), then the outer tree. A committed root keeps its checksum.
Result<std::optional<tree_store::BtreeHeader>> finalize_tree_and_subtree_checksums(
    std::optional<tree_store::BtreeHeader> root, tree_store::Width fixed_key_size,
    tree_store::Width fixed_value_size, std::shared_ptr<tree_store::PageStore> mem);

}  // namespace vorn
