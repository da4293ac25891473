// Insertion and deletion cases that the random tests reach only by chance:
// the deletion thresholds, copy-on-write of committed pages against in-place
// edits of the transaction's own pages, oversized entries and failures.

#include "vorn/tree_store/btree_mutator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "vorn/btree_checker.h"
#include "vorn/btree_harness.h"
#include "vorn/memory_page_store.h"

namespace vorn::tree_store::testing {
namespace {

const KeyType kFixed8{8u, "fixed8", compare_bytes};

Bytes b(const std::string& text) { return as_bytes(text); }

struct ManualTree {
  MemoryPageStore store{4096};
  std::vector<PageNumber> freed;
  std::optional<BtreeHeader> root;
  TreeTypes types = TreeTypes::of(kStrType, kBytesType.as_value());
  PageNumber left, right;

  MutateHelper helper(bool modify_uncommitted = true) {
    root_page = PageRef{};  // a handle kept by a test would block writes to the root
    return MutateHelper(root, store, freed, types, modify_uncommitted);
  }

  PageNumber leaf(const std::vector<std::pair<std::string, std::string>>& pairs) {
    LeafBuilder builder(store, pairs.size(), types.key_width, types.value_width);
    for (auto& [k, v] : pairs) builder.push(b(k), b(v));
    auto page = builder.build();
    EXPECT_TRUE(page);
    return page->number;
  }

  // A root branch over two leaves.
  void two_leaves(const std::vector<std::pair<std::string, std::string>>& left_pairs,
                  const std::vector<std::pair<std::string, std::string>>& right_pairs) {
    left = leaf(left_pairs);
    right = leaf(right_pairs);
    BranchBuilder builder(store, 2, types.key_width);
    builder.push_child(left, UNCOMPUTED_CHECKSUM);
    builder.push_key(b(left_pairs.back().first));
    builder.push_child(right, UNCOMPUTED_CHECKSUM);
    auto page = builder.build();
    ASSERT_TRUE(page);
    root = BtreeHeader{page->number, UNCOMPUTED_CHECKSUM, left_pairs.size() + right_pairs.size()};
  }

  std::optional<BranchAccessor> root_branch() {
    auto page = store.get_page(root->root);
    auto view = BranchAccessor::open(page->bytes, page->number, types.key_width);
    if (!view) return std::nullopt;
    root_page = *page;
    return *view;
  }

  void check() {
    auto allocated = store.allocated();
    TreeCheck check = check_btree(store, root, types,
                                  [&](PageNumber p) { return allocated.count(p) == 1; });
    ASSERT_TRUE(check.ok()) << check.text();
    std::set<PageNumber> expected = check.pages;
    expected.insert(freed.begin(), freed.end());
    ASSERT_EQ(allocated, expected);
  }

  PageRef root_page;
};

std::string key_of(size_t i, bool fixed) {
  char buf[16];
  snprintf(buf, sizeof buf, fixed ? "key%05zu" : "k%02zu", i);
  return buf;
}

TEST(BtreeDeletion, ThresholdsDecideInPlaceRewriteOrMerge) {
  enum Outcome { InPlace, Rewritten, Merged };
  struct Case {
    bool fixed_key;
    size_t remaining_bytes;  // key and value bytes of the ten pairs that stay
    bool committed;          // the leaf is not the transaction's own
    Outcome outcome;
  };
  // Page size 4096: third 1365. Ten pairs need 4 + 80 + bytes with variable
  // keys, 4 + 40 + bytes with a fixed-width key. A leaf of the transaction
  // is edited where it is down to a third; a committed one is rewritten.
  for (const Case& c : std::vector<Case>{{false, 2000, false, InPlace},
                                         {false, 1963, false, InPlace},
                                         {false, 1281, false, InPlace},
                                         {false, 1280, false, Merged},
                                         {false, 1200, false, Merged},
                                         {false, 2000, true, Rewritten},
                                         {false, 1281, true, Rewritten},
                                         {false, 1280, true, Merged},
                                         {true, 2004, false, InPlace},
                                         {true, 1321, false, InPlace},
                                         {true, 1320, false, Merged},
                                         {true, 1321, true, Rewritten},
                                         {true, 1320, true, Merged}}) {
    SCOPED_TRACE(std::to_string(c.remaining_bytes) + (c.fixed_key ? " fixed" : " variable") +
                 (c.committed ? " committed" : ""));
    ManualTree tree;
    if (c.fixed_key) tree.types = TreeTypes::of(kFixed8, kBytesType.as_value());
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t key_length = c.fixed_key ? 8 : 3;
    size_t value_total = c.remaining_bytes - 10 * key_length;
    for (size_t i = 0; i < 11; ++i) {
      size_t value_length = i == 5 ? 1 : value_total / 10 + (i == 10 ? value_total % 10 : 0);
      pairs.emplace_back(key_of(i, c.fixed_key), std::string(value_length, 'v'));
    }
    tree.two_leaves(pairs, {{c.fixed_key ? "zzzzzzzz" : "z", "right"}});
    if (c.committed) tree.store.commit();
    auto removed = tree.helper().remove(b(key_of(5, c.fixed_key)));
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ(text_of((*removed)->value()), "v");
    EXPECT_EQ(tree.root->length, 11u);

    auto branch = tree.root_branch();
    Outcome got = !branch ? Merged : branch->child_page(0) == tree.left ? InPlace : Rewritten;
    EXPECT_EQ(got, c.outcome);
    tree.check();
  }
}

TEST(BtreeDeletion, MergeRewritesTheTransactionsOwnParentWhereItIs) {
  // Three leaves under one root branch; the first drops below a third and
  // merges with its sibling. The root survives with two children: edited
  // where it is when it is the transaction's own, copied when committed.
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "own");
    ManualTree tree;
    std::vector<std::pair<std::string, std::string>> first, second, third;
    for (size_t i = 0; i < 4; ++i) first.emplace_back("a" + std::to_string(i), std::string(300, 'a'));
    for (size_t i = 0; i < 4; ++i) second.emplace_back("b" + std::to_string(i), std::string(300, 'b'));
    third.emplace_back("c0", "c");
    PageNumber leaves[3] = {tree.leaf(first), tree.leaf(second), tree.leaf(third)};
    PageNumber old_root = [&] {
      const std::string a3 = "a3", b3 = "b3";
      BranchBuilder builder(tree.store, 3, tree.types.key_width);
      builder.push_child(leaves[0], UNCOMPUTED_CHECKSUM);
      builder.push_key(b(a3));
      builder.push_child(leaves[1], UNCOMPUTED_CHECKSUM);
      builder.push_key(b(b3));
      builder.push_child(leaves[2], UNCOMPUTED_CHECKSUM);
      auto built = builder.build();
      EXPECT_TRUE(built);
      return built->number;
    }();
    tree.root = BtreeHeader{old_root, UNCOMPUTED_CHECKSUM, 9};
    if (committed) tree.store.commit();

    auto removed = tree.helper().remove(b("a1"));
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ(text_of((*removed)->value()), std::string(300, 'a'));
    EXPECT_EQ(tree.root->length, 8u);
    EXPECT_EQ(tree.root->root == old_root, !committed);
    auto branch = tree.root_branch();
    ASSERT_TRUE(branch);
    ASSERT_EQ(branch->num_keys(), 1u);
    EXPECT_EQ(text_of(branch->key(0)), "b3");
    EXPECT_EQ(branch->child_page(1), leaves[2]);
    tree.check();
    for (std::string key : {"a0", "a2", "a3", "b0", "b3", "c0"}) {
      auto found = tree.helper().remove(b(key));
      ASSERT_TRUE(found && *found) << key;
    }
    tree.check();
  }
}

TEST(BtreeDeletion, CommittedPagesAreCopiedAndListed) {
  for (bool modify_uncommitted : {true, false}) {
    ManualTree tree;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < 11; ++i) pairs.emplace_back(key_of(i, false), std::string(200, 'v'));
    tree.two_leaves(pairs, {{"z", "right"}});
    PageNumber old_root = tree.root->root;
    // Committed pages when modify_uncommitted holds; the transaction's own
    // pages, which must be treated like committed ones, when it does not.
    if (modify_uncommitted) tree.store.commit();
    auto removed = tree.helper(modify_uncommitted).remove(b("k03"));
    ASSERT_TRUE(removed && *removed);
    auto branch = tree.root_branch();
    ASSERT_TRUE(branch);
    EXPECT_NE(branch->child_page(0), tree.left);
    EXPECT_NE(tree.root->root, old_root);
    EXPECT_EQ(tree.freed, (std::vector<PageNumber>{tree.left, old_root}));
    tree.check();
  }
}

TEST(BtreeDeletion, RootShapes) {
  {  // The last pair goes: no root; the transaction's own leaf is freed at once.
    ManualTree tree;
    ASSERT_TRUE(tree.helper().insert(b("only"), b("value")));
    auto removed = tree.helper().remove(b("only"));
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ(text_of((*removed)->value()), "value");
    EXPECT_FALSE(tree.root);
    EXPECT_TRUE(tree.store.allocated().empty());
    auto again = tree.helper().remove(b("only"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  {  // An underfull root leaf is rewritten alone, never merged.
    ManualTree tree;
    tree.root = BtreeHeader{tree.leaf({{"a", "1"}, {"b", "2"}, {"c", "3"}}), 5, 3};
    tree.store.commit();
    PageNumber old = tree.root->root;
    auto removed = tree.helper().remove(b("b"));
    ASSERT_TRUE(removed && *removed);
    EXPECT_NE(tree.root->root, old);
    EXPECT_EQ(tree.root->checksum, UNCOMPUTED_CHECKSUM);
    EXPECT_EQ(tree.root->length, 2u);
    tree.check();
  }
  {  // Absent key: nothing written or released; the slot keeps its values.
    ManualTree tree;
    tree.root = BtreeHeader{tree.leaf({{"a", "1"}}), 5, 1};
    auto before = *tree.root;
    auto removed = tree.helper().remove(b("zz"));
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_EQ(*tree.root, before);
    EXPECT_TRUE(tree.freed.empty());
  }
  {  // The right leaf loses its only pair: the root branch gives way to the left leaf.
    ManualTree tree;
    tree.two_leaves({{"a", "1"}, {"b", "2"}}, {{"c", "3"}});
    auto removed = tree.helper().remove(b("c"));
    ASSERT_TRUE(removed && *removed);
    EXPECT_EQ(tree.root->root, tree.left);
    EXPECT_EQ(tree.root->checksum, UNCOMPUTED_CHECKSUM);
    EXPECT_EQ(tree.root->length, 2u);
    tree.check();
  }
}

TEST(BtreeDeletion, SingleLargeSiblingIsNotMerged) {
  ManualTree tree;
  tree.two_leaves({{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"z", std::string(5000, 'z')}});
  PageNumber big = tree.right, old_root = tree.root->root;
  tree.store.commit();
  auto removed = tree.helper().remove(b("b"));
  ASSERT_TRUE(removed && *removed);
  auto branch = tree.root_branch();
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->child_page(1), big);
  EXPECT_NE(branch->child_page(0), tree.left);
  EXPECT_EQ(tree.freed, (std::vector<PageNumber>{tree.left, old_root}));
  tree.check();
}

// A drain from the front takes each pair from the first leaf where it is,
// down to its last pair. Any other change in between (an insertion into
// that leaf, checksums finalised, a commit) must send the next pop down
// from the root again: the order, the count and the checksum chain stay
// right throughout.
TEST(BtreeDeletion, PopFirstDrainsTheFirstLeafAmongOtherChanges) {
  for (StoreKind kind : {StoreKind::Memory, StoreKind::Transactional}) {
    SCOPED_TRACE(kind == StoreKind::Memory ? "memory" : "transactional");
    TreeHarness harness(kind, 1024);
    std::map<std::string, std::string> model;
    for (int i = 0; i < 600; ++i) {
      std::string key = "k" + std::to_string(1000 + i * 7 % 600);
      std::string value(20 + i % 60, char('a' + i % 26));
      ASSERT_TRUE(harness.tree().insert(b(key), b(value)));
      model[key] = value;
    }
    harness.commit();
    for (int round = 0; !model.empty(); ++round) {
      if (round % 37 == 5) {
        std::string key = model.begin()->first + "+";
        ASSERT_TRUE(harness.tree().insert(b(key), b("fresh")));
        model[key] = "fresh";
      }
      if (round % 53 == 20) {
        ASSERT_TRUE(harness.tree().finalize_dirty_checksums());
        auto verified = harness.tree().verify_checksum();
        ASSERT_TRUE(verified && *verified) << "round " << round;
      }
      if (round % 101 == 60) harness.commit();
      auto popped = harness.tree().pop_first();
      ASSERT_TRUE(popped) << popped.error().text();
      ASSERT_TRUE(*popped) << "round " << round;
      ASSERT_EQ(text_of((*popped)->first.value()), model.begin()->first);
      ASSERT_EQ(text_of((*popped)->second.value()), model.begin()->second);
      model.erase(model.begin());
      ASSERT_EQ(harness.tree().get_root() ? harness.tree().get_root()->length : 0, model.size());
      if (round % 29 == 0) harness.check_structure();
    }
    auto empty = harness.tree().pop_first();
    ASSERT_TRUE(empty && !*empty);
    harness.commit();
    harness.check_structure(true);
  }
}

TEST(BtreeInsertion, CopyOnWriteAndInPlace) {
  ManualTree tree;
  ASSERT_TRUE(tree.helper().insert(b("a"), b("first")));
  EXPECT_EQ(tree.root->length, 1u);
  EXPECT_EQ(tree.root->checksum, UNCOMPUTED_CHECKSUM);
  PageNumber own = tree.root->root;

  // The transaction's own leaf with room: edited in place, old value copied.
  auto replaced = tree.helper().insert(b("a"), b("second, longer"));
  ASSERT_TRUE(replaced && replaced->old_value);
  EXPECT_EQ(text_of(replaced->old_value->value()), "first");
  EXPECT_EQ(tree.root->root, own);
  EXPECT_EQ(tree.root->length, 1u);
  EXPECT_EQ(std::string(replaced->inserted.value().begin(), replaced->inserted.value().end()),
            "second, longer");
  replaced = {};

  // A committed leaf: a new page, the old one listed as freed.
  tree.store.commit();
  auto added = tree.helper().insert(b("b"), b("x"));
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->old_value);
  EXPECT_NE(tree.root->root, own);
  EXPECT_EQ(tree.freed, std::vector<PageNumber>{own});
  EXPECT_EQ(tree.root->length, 2u);
}

TEST(BtreeInsertion, OversizedLeafGetsANeighbour) {
  for (bool smaller : {true, false}) {
    ManualTree tree;
    ASSERT_TRUE(tree.helper().insert(b("m"), b(std::string(5000, 'v'))));
    PageNumber big = tree.root->root;
    tree.root->checksum = 42;  // as if finalised
    tree.store.commit();
    ASSERT_TRUE(tree.helper().insert(b(smaller ? "a" : "z"), b("small")));
    auto branch = tree.root_branch();
    ASSERT_TRUE(branch);
    size_t big_slot = smaller ? 1 : 0;
    EXPECT_EQ(branch->child_page(big_slot), big);
    EXPECT_EQ(branch->child_checksum(big_slot), 42u);
    EXPECT_EQ(text_of(branch->key(0)), smaller ? "a" : "m");
    EXPECT_TRUE(tree.freed.empty());
    EXPECT_EQ(tree.root->length, 2u);
    tree.check();
  }
}

TEST(BtreeInsertion, RootAndChildSplits) {
  ManualTree tree;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(tree.helper().insert(b(key_of(i, false)), b(std::string(1100, 'v'))));
  }
  auto branch = tree.root_branch();
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->num_keys(), 1u);
  EXPECT_EQ(tree.root->length, 4u);
  PageNumber own_root = tree.root->root;
  // More splits below the transaction's own root branch go into it where
  // it is, as do the split leaves' left halves.
  for (int i = 4; i < 12; ++i) {
    ASSERT_TRUE(tree.helper().insert(b(key_of(i, false)), b(std::string(1100, 'v'))));
  }
  EXPECT_EQ(tree.root->root, own_root);
  branch = tree.root_branch();
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->num_keys(), 5u);
  EXPECT_TRUE(tree.freed.empty());  // everything was this transaction's: freed at once
  EXPECT_EQ(tree.root->length, 12u);
  tree.check();
}

TEST(BtreeInsertion, SplitLeavesAreSeparatedByShortKeys) {
  // Keys in random order with random heads, as ids are: two neighbouring
  // leaves differ within the first few bytes, and the branch keeps no more
  // of them, whether the split leaf was the transaction's own (split where
  // it is) or rebuilt.
  auto id = [](size_t i) {
    uint64_t x = (i + 1) * 0x9e3779b97f4a7c15ULL;
    x ^= x >> 29;
    char buf[40];
    snprintf(buf, sizeof buf, "%016llx-%019zu", static_cast<unsigned long long>(x), i);
    return std::string(buf);
  };
  for (bool modify_uncommitted : {true, false}) {
    ManualTree tree;
    std::vector<std::string> keys;
    for (size_t i = 0; i < 40; ++i) {
      keys.push_back(id(i));
      ASSERT_TRUE(tree.helper(modify_uncommitted).insert(b(keys.back()), b(std::string(1000, 'v'))));
    }
    auto branch = tree.root_branch();
    ASSERT_TRUE(branch);
    ASSERT_GE(branch->num_keys(), 10u);
    for (size_t i = 0; i < branch->num_keys(); ++i) EXPECT_LE(branch->key(i).size(), 6u) << i;
    tree.check();
    auto view = Btree::make(tree.root, std::shared_ptr<PageStore>(&tree.store, [](PageStore*) {}), tree.types);
    ASSERT_TRUE(view);
    for (const std::string& key : keys) {
      auto got = view->get(b(key));
      ASSERT_TRUE(got && *got) << key;
    }
    // A walk from a branch key, held by no pair, starts at the first pair
    // past it, whichever leaf that is in; ending there ends before it.
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < branch->num_keys(); ++i) {
      Bytes bound = branch->key(i);
      std::string expected = *std::upper_bound(keys.begin(), keys.end(), std::string(as_text(bound)));
      auto from = view->range(KeyRange{RangeBound::included(bound), RangeBound::unbounded()});
      ASSERT_TRUE(from);
      auto first = from->next();
      ASSERT_TRUE(first && *first);
      EXPECT_EQ(as_text((*first)->key), expected);
      auto upto = view->range(KeyRange{RangeBound::unbounded(), RangeBound::included(bound)});
      ASSERT_TRUE(upto);
      size_t count = 0;
      while (auto item = upto->next()) {
        ASSERT_TRUE(*item);
        ++count;
      }
      EXPECT_EQ(keys[count], expected);
    }
  }
}

TEST(BtreeInsertion, InPlaceOverwriteAlongOwnPath) {
  ManualTree tree;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(tree.helper().insert(b(key_of(i, false)), b(std::string(1100, 'v'))));
  }
  tree.root->checksum = 7;
  std::set<PageNumber> before = tree.store.allocated();
  ASSERT_TRUE(tree.helper().insert_inplace(b("k05"), b("short")));
  EXPECT_EQ(tree.store.allocated(), before);
  EXPECT_EQ(tree.root->checksum, UNCOMPUTED_CHECKSUM);
  EXPECT_EQ(tree.root->length, 12u);
  auto branch = tree.root_branch();
  auto [slot, child] = branch->child_for_key(b("k05"), compare_bytes);
  EXPECT_EQ(branch->child_checksum(slot), UNCOMPUTED_CHECKSUM);
  tree.check();
}

TEST(BtreeInsertionDeathTest, InPlaceOverwritePreconditions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManualTree tree;
        (void)tree.helper().insert_inplace(b("a"), b("x"));
      },
      "Key not found \\(tree is empty\\)");
  EXPECT_DEATH(
      {
        ManualTree tree;
        (void)tree.helper().insert(b("a"), b("x"));
        (void)tree.helper().insert_inplace(b("a"), b("longer"));
      },
      "value.len\\(\\) <= old_len");
}

TEST(BtreeMutation, FailedMutationFailsTheTransaction) {
  TreeHarness harness(StoreKind::Memory, 512);
  BtreeMut& tree = harness.tree();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tree.insert(b(key_of(i, false)), b(std::string(40, 'v'))));
  }
  harness.commit();
  harness.memory()->fail_allocation_after = 0;
  auto failed = tree.insert(b("k99"), b("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "injected allocation failure");
  harness.memory()->fail_allocation_after.reset();
  // Allocation works again, but the transaction may only abort now.
  auto refused = tree.remove(b("k01"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "injected allocation failure");
  ASSERT_TRUE(harness.failure().error());
}

// A pop taken from the first leaf the last pop held open changes no page,
// yet it answers a failure recorded meanwhile (by any tree of the
// transaction) like every other mutation.
TEST(BtreeMutation, PopFromAHeldLeafAnswersAnEarlierFailure) {
  TreeHarness harness(StoreKind::Memory, 512);
  BtreeMut& tree = harness.tree();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tree.insert(b(key_of(i, false)), b(std::string(40, 'v'))));
  }
  harness.commit();
  for (int i = 0; i < 2; ++i) {
    auto popped = tree.pop_first();
    ASSERT_TRUE(popped && *popped);
    EXPECT_EQ(text_of((*popped)->first.value()), key_of(i, false));
  }
  harness.failure().record(StorageError::corrupted("recorded elsewhere"));
  auto refused = tree.pop_first();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "recorded elsewhere");
  EXPECT_EQ(tree.length(), 38u);
}

}  // namespace
}  // namespace vorn::tree_store::testing
