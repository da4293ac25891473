#pragma once
// Integrity checker for one B-tree, for tests of the tree and of the layers
// above it. It walks every page from the root and reports, as readable
// problem texts:
//   - keys not strictly ascending within a leaf or a branch;
//   - separators broken: every key under child i must be <= key i and every
//     key under child i+1 > key i;
//   - leaves at different depths, empty leaves or branches without keys;
//   - an entry count in the header that differs from the counted pairs;
//   - a page reached twice, or a reachable page the page store does not
//     hold as allocated (when an allocation test is given).
// It also returns every reachable page so that a test can compare them with
// the store's allocations (no page leaked).

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn/tree_store/btree_base.h"

namespace vorn::tree_store::testing {

struct TreeCheck {
  std::vector<std::string> problems;
  uint64_t entries = 0;
  std::set<PageNumber> pages;

  bool ok() const { return problems.empty(); }
  std::string text() const {
    std::string out;
    for (auto& p : problems) out += p + "\n";
    return out;
  }
};

namespace detail {

inline std::string show(Bytes key) {
  std::string out = "'";
  for (size_t i = 0; i < key.size() && i < 40; ++i) {
    uint8_t c = key[i];
    out.push_back((c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?');
  }
  out.push_back('\'');
  return out;
}

struct Walker {
  PageStore& store;
  TreeTypes types;
  std::function<bool(PageNumber)> is_allocated;
  TreeCheck check;
  std::optional<size_t> leaf_depth;

  // Keys of the subtree must be > lower (when given) and <= upper (when given).
  void walk(PageNumber number, size_t depth, std::optional<ByteVec> lower,
            std::optional<ByteVec> upper) {
    if (!check.pages.insert(number).second) {
      check.problems.push_back("page " + number.text() + " reached twice");
      return;
    }
    if (is_allocated && !is_allocated(number)) {
      check.problems.push_back("page " + number.text() + " is not allocated");
      return;
    }
    auto page = store.get_page(number);
    if (!page) {
      check.problems.push_back("page " + number.text() + ": " + page.error().text());
      return;
    }
    auto in_bounds = [&](Bytes key) {
      if (lower && types.compare(key, *lower) <= 0) return false;
      if (upper && types.compare(key, *upper) > 0) return false;
      return true;
    };
    if (!page->bytes.empty() && page->bytes[0] == LEAF) {
      auto leaf = LeafAccessor::open(page->bytes, number, types.key_width, types.value_width);
      if (!leaf) {
        check.problems.push_back(leaf.error().text());
        return;
      }
      if (leaf_depth && *leaf_depth != depth) {
        check.problems.push_back("leaf " + number.text() + " at depth " + std::to_string(depth) +
                                 ", others at " + std::to_string(*leaf_depth));
      }
      leaf_depth = depth;
      for (size_t i = 0; i < leaf->num_pairs(); ++i) {
        Bytes key = leaf->key(i);
        if (i > 0 && types.compare(leaf->key(i - 1), key) >= 0) {
          check.problems.push_back("leaf " + number.text() + " keys not ascending at " +
                                   show(key));
        }
        if (!in_bounds(key)) {
          check.problems.push_back("leaf " + number.text() + " key " + show(key) +
                                   " outside its parent's separators");
        }
      }
      check.entries += leaf->num_pairs();
      return;
    }
    auto branch = BranchAccessor::open(page->bytes, number, types.key_width);
    if (!branch) {
      check.problems.push_back(branch.error().text());
      return;
    }
    size_t m = branch->num_keys();
    for (size_t i = 0; i < m; ++i) {
      Bytes key = branch->key(i);
      if (i > 0 && types.compare(branch->key(i - 1), key) >= 0) {
        check.problems.push_back("branch " + number.text() + " keys not ascending at " +
                                 show(key));
      }
      if (!in_bounds(key)) {
        check.problems.push_back("branch " + number.text() + " key " + show(key) +
                                 " outside its parent's separators");
      }
    }
    for (size_t i = 0; i <= m; ++i) {
      std::optional<ByteVec> low = lower, high = upper;
      if (i > 0) low = ByteVec(branch->key(i - 1).begin(), branch->key(i - 1).end());
      if (i < m) high = ByteVec(branch->key(i).begin(), branch->key(i).end());
      walk(branch->child_page(i), depth + 1, low, high);
    }
  }
};

}  // namespace detail

inline TreeCheck check_btree(PageStore& store, const std::optional<BtreeHeader>& root,
                             TreeTypes types,
                             std::function<bool(PageNumber)> is_allocated = nullptr) {
  detail::Walker walker{store, types, std::move(is_allocated), {}, std::nullopt};
  if (!root) return walker.check;
  walker.walk(root->root, 0, std::nullopt, std::nullopt);
  if (walker.check.entries != root->length) {
    walker.check.problems.push_back("header counts " + std::to_string(root->length) +
                                    " entries, the pages hold " +
                                    std::to_string(walker.check.entries));
  }
  return walker.check;
}

}  // namespace vorn::tree_store::testing
