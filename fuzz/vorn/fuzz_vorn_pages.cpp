// Leaf and branch pages from arbitrary bytes: the accessors, checksums and
// collection parsing on one page, then every tree walk (lookups, ranges,
// checksum verification, page visits, multimap walks) over a handful of
// input pages whose pointers may go anywhere, in cycles included.
#include <optional>

#include "vorn/fuzz_input.h"
#include "vorn/multimap_table.h"
#include "vorn/tree_store/btree.h"

using namespace vorn;
using namespace vorn::tree_store;

namespace {

// The empty optional and width 0 are separate entries; the modulo wraps any byte into the table,
// so 7 picks width 0.
Width width_of(uint8_t choice) {
  static const Width widths[] = {std::nullopt, 0, 1, 4, 8, 16};
  return widths[choice % 6];
}

// The same bytes are tried as a leaf and as a branch whatever they hold. Results are dropped,
// since damaged pages may rightly be refused.
void single_page(Bytes page, PageNumber number, Width key_width, Width value_width, Bytes query) {
  if (auto leaf = LeafAccessor::open(page, number, key_width, value_width)) {
    for (size_t i = 0; i < leaf->num_pairs(); ++i) {
      (void)leaf->key(i);
      (void)leaf->value(i);
    }
    (void)leaf->length_of_pairs(0, leaf->num_pairs());
    (void)leaf->position(query, compare_bytes);
  }
  (void)leaf_checksum(page, number, key_width, value_width);
  if (auto branch = BranchAccessor::open(page, number, key_width)) {
    for (size_t i = 0; i < branch->num_keys(); ++i) (void)branch->key(i);
    // A branch has one more child than keys, hence the inclusive bound: 3 keys mean children 0 to
    // 3.
    for (size_t i = 0; i <= branch->num_keys(); ++i) (void)branch->child_checksum(i);
    (void)branch->child_for_key(query, compare_bytes);
  }
  (void)branch_checksum(page, number, key_width);
  (void)parse_subtree_roots(page, number, key_width);
}

// The walks share one root and store but run independently, so a failure in one does not keep the
// later ones from running.
void walks(std::shared_ptr<PageStore> store, BtreeHeader root, Width key_width, Width value_width, Bytes query) {
  TreeTypes types{compare_bytes, key_width, value_width};
  if (auto tree = Btree::make(root, store, types)) {
    (void)tree->get(query);
    (void)tree->last();
    // The second range starts at the query, so iteration also has to find a position inside the
    // tree and not just its first entry.
    for (const KeyRange& range : {KeyRange::all(), KeyRange{RangeBound::included(query), RangeBound::unbounded()}}) {
      auto entries = tree->range(range);
      if (!entries) continue;
      // An empty result ends the walk and an error breaks it. There is no step limit here, so
      // ending on cyclic pointers is up to the iterator.
      while (auto entry = entries->next()) {
        if (!*entry) break;
      }
    }
  }
  (void)RawBtree{root, key_width, value_width, store}.verify_checksum();
  (void)UntypedBtree{root, key_width, value_width, store}.visit_all_pages(
      [](const std::vector<PageNumber>&) -> Result<void> { return {}; });
  if (auto pages = AllPageNumbersBtreeIter::make(root.root, key_width, value_width, store)) {
    while (auto page = pages->next()) {
      if (!*page) break;
    }
  }
  (void)UntypedMultiBtree{root, key_width, value_width, store}.visit_all_pages(
      [](const std::vector<PageNumber>&) -> Result<void> { return {}; });
  (void)verify_tree_and_subtree_checksums(root, key_width, value_width, store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in{{data, size}};
  Width key_width = width_of(in.byte());
  Width value_width = width_of(in.byte());
  uint32_t page_size = uint32_t(64) << (in.byte() % 7);  // 64 to 4096 bytes
  Bytes query = in.take(in.byte() % 24);
  // The root is always the first input page, which InputPageStore serves under this number.
  BtreeHeader root{{0, 0, 0}, 0, in.byte()};
  auto checksum_bytes = in.take(16);
  // The size check keeps the load within the bytes taken. When fewer than 16 were left, take has
  // emptied the input, so no pages follow and the run returns below.
  if (checksum_bytes.size() == 16) root.checksum = page_store::load_u128_le(checksum_bytes.data());
  std::vector<ByteVec> pages;
  while (!in.data.empty() && pages.size() < 8) {
    // The last page may be shorter than page_size, and input beyond eight pages is ignored.
    Bytes page = in.take(page_size);
    pages.emplace_back(page.begin(), page.end());
  }
  if (pages.empty()) return 0;
  // Must come before the walks, which move the pages into the store.
  single_page(pages[0], root.root, key_width, value_width, query);
  walks(std::make_shared<fuzz::InputPageStore>(std::move(pages), page_size), root, key_width, value_width, query);
  return 0;
}
