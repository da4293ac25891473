// Random and sequential inserts, removals, first-entry pops, lookups and
// range walks on one tree, checked against std::map after every operation
// that returns data and, after every batch, by a full walk, the structural
// checker and the checksum chain.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "vorn/btree_harness.h"

namespace vorn::tree_store::testing {
namespace {

// Runs a seeded stream of random tree operations and mirrors each change in an ordered map, so any
// difference between tree and map fails the test. A configuration picks the store, page size,
// stream length and seed; the runner draws keys, values and operations from one generator and
// checks tree against map after each batch. Helpers use fatal assertions, which leave only the
// function they are in, so the run loop must look for a failure after each step before going on.
struct Config {
  StoreKind kind;
  uint32_t page_size;
  int batches;
  int ops_per_batch;
  uint32_t seed;
};

class Differential {
 public:
  explicit Differential(const Config& config)
      : config_(config), harness_(config.kind, config.page_size), rng_(config.seed) {}

  void run() {
    for (int batch = 0; batch < config_.batches; ++batch) {
      for (int op = 0; op < config_.ops_per_batch; ++op) {
        one_operation();
        // Without this return the loop would carry on with a tree and a map that may already
        // disagree, and bury the first failure.
        if (::testing::Test::HasFatalFailure()) return;
      }
      check_batch();
      if (::testing::Test::HasFatalFailure()) return;
      // Batch 2 is left uncommitted, so batch 3 goes on changing its pages and one commit covers
      // both; the same holds for 5 and 6.
      if (batch % 3 != 2) {  // some batches span one transaction
        harness_.commit();
        harness_.check_structure(true);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  // Uniform over 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // The counters also advance when a key serves only as a probe for a lookup or removal, so the
  // runs stored in the tree have gaps.
  std::string random_key() {
    switch (pick(4)) {
      case 0: {  // ascending run
        char buf[16];
        // Zero padding to seven digits makes text order equal numeric order: s0000009 sorts before
        // s0000010.
        snprintf(buf, sizeof buf, "s%07d", next_sequential_++);
        return buf;
      }
      case 1: {  // descending run
        char buf[16];
        snprintf(buf, sizeof buf, "d%07d", 9999999 - next_descending_++);
        return buf;
      }
      default: {  // short random text, so that keys repeat
        // The length is 0 to 11, so the empty key occurs too.
        std::string key(pick(12), ' ');
        for (char& c : key) c = static_cast<char>('a' + pick(6));
        // About one short key in twenty gets a two-byte UTF-8 character and up to 199 more bytes,
        // which brings in bytes above 0x7f and much longer keys.
        if (pick(20) == 0) key += "\xc3\xa9" + std::string(pick(200), 'x');
        return key;
      }
    }
  }

  // Sizes scale with the page. For 512-byte pages the four cases give 0 to 32, 32 to 287, 256 to
  // 1023 and 1024 to 2559 bytes, so some values are larger than a page.
  std::string random_value() {
    size_t p = config_.page_size;
    size_t r = pick(100), len;
    if (r < 70) {
      len = pick(33);
    } else if (r < 90) {
      len = 32 + pick(p / 2);
    } else if (r < 98) {
      len = p / 2 + pick(p * 3 / 2);
    } else {
      len = 2 * p + pick(3 * p);
    }
    std::string value(len, ' ');
    char fill = static_cast<char>('A' + pick(26));
    for (size_t i = 0; i < len; ++i) value[i] = static_cast<char>(fill + i % 7);
    return value;
  }

  std::string existing_or_random_key() {
    if (model_.empty() || pick(2) == 0) return random_key();
    // A random probe is moved up to the next stored key, wrapping to the smallest when nothing
    // follows.
    auto it = model_.lower_bound(random_key());
    if (it == model_.end()) it = model_.begin();
    return it->first;
  }

  std::string existing_key() {
    if (model_.empty()) return random_key();
    auto it = model_.lower_bound(random_key());
    return it == model_.end() ? model_.begin()->first : it->first;
  }

  // Out of 100 draws, 45 insert, 30 remove, 5 pop the first entry, 15 look up and 5 walk a range.
  // The map changes only after the tree's answer has been compared with its earlier state.
  void one_operation() {
    BtreeMut& tree = harness_.tree();
    size_t r = pick(100);
    if (r < 45) {
      std::string key = random_key(), value = random_value();
      auto old = tree.insert(as_bytes(key), as_bytes(value));
      ASSERT_TRUE(old) << old.error().text();
      auto it = model_.find(key);
      ASSERT_EQ(old->has_value(), it != model_.end()) << key;
      if (*old) {
        ASSERT_EQ(text_of((*old)->value()), it->second);
      }
      model_[key] = value;
    } else if (r < 75) {
      // A quarter of the removals use a fresh random key, so removing an absent key is covered as
      // well.
      std::string key = pick(4) == 0 ? random_key() : existing_key();
      auto removed = tree.remove(as_bytes(key));
      ASSERT_TRUE(removed) << removed.error().text();
      auto it = model_.find(key);
      ASSERT_EQ(removed->has_value(), it != model_.end()) << key;
      if (*removed) {
        ASSERT_EQ(text_of((*removed)->value()), it->second);
        model_.erase(it);
      }
    } else if (r < 80) {
      auto first = tree.pop_first();
      ASSERT_TRUE(first) << first.error().text();
      ASSERT_EQ(first->has_value(), !model_.empty());
      if (*first) {
        ASSERT_EQ(text_of((*first)->first.value()), model_.begin()->first);
        ASSERT_EQ(text_of((*first)->second.value()), model_.begin()->second);
        model_.erase(model_.begin());
      }
    } else if (r < 95) {
      std::string key = existing_or_random_key();
      auto got = tree.get(as_bytes(key));
      ASSERT_TRUE(got) << got.error().text();
      auto it = model_.find(key);
      ASSERT_EQ(got->has_value(), it != model_.end()) << key;
      if (*got) {
        ASSERT_EQ(text_of((*got)->value()), it->second);
      }
    } else {
      range_walk();
    }
  }

  void range_walk() {
    std::string a = existing_or_random_key(), b = existing_or_random_key();
    if (a > b) std::swap(a, b);
    bool exclusive_end = pick(2) == 0;
    KeyRange range{RangeBound::included(as_bytes(a)),
                   exclusive_end ? RangeBound::excluded(as_bytes(b))
                                 : RangeBound::included(as_bytes(b))};
    auto iter = harness_.tree().range(range);
    ASSERT_TRUE(iter) << iter.error().text();
    auto it = model_.lower_bound(a);
    // With a equal to b and an exclusive end, both map iterators coincide and the tree must yield
    // nothing.
    auto end = exclusive_end ? model_.lower_bound(b) : model_.upper_bound(b);
    // At most 50 entries are compared, so a longer range is abandoned midway. When the map's range
    // ends sooner, the tree's iterator is asked once more and must be exhausted.
    for (int taken = 0; taken < 50; ++taken, ++it) {
      auto item = iter->next();
      if (it == end) {
        ASSERT_FALSE(item);
        return;
      }
      ASSERT_TRUE(item && *item);
      ASSERT_EQ(text_of((*item)->key), it->first);
      ASSERT_EQ(text_of((*item)->value), it->second);
    }
  }

  void check_batch() {
    BtreeMut& tree = harness_.tree();
    auto root = tree.get_root();
    // An empty tree may have no root at all, which counts as length 0.
    ASSERT_EQ(root ? root->length : 0, model_.size());
    harness_.check_structure();
    if (::testing::Test::HasFatalFailure()) return;

    auto iter = tree.range(KeyRange::all());
    ASSERT_TRUE(iter);
    for (auto& [key, value] : model_) {
      auto item = iter->next();
      ASSERT_TRUE(item && *item) << "missing " << key;
      ASSERT_EQ(text_of((*item)->key), key);
      ASSERT_EQ(text_of((*item)->value), value);
    }
    // The loop above proves only that no map entry is missing; this shows that the tree holds
    // nothing beyond them.
    ASSERT_FALSE(iter->next());

    // Checksums of changed pages must be finalised before the chain can be verified.
    auto finalized = tree.finalize_dirty_checksums();
    ASSERT_TRUE(finalized) << finalized.error().text();
    auto verified = tree.verify_checksum();
    ASSERT_TRUE(verified && *verified) << "checksum chain broken";
  }

  Config config_;
  TreeHarness harness_;
  std::mt19937 rng_;
  std::map<std::string, std::string> model_;
  int next_sequential_ = 0;
  int next_descending_ = 0;
};

TEST(BtreeDifferential, SmallPagesInMemory) {
  Differential({StoreKind::Memory, 512, 25, 8000, 1}).run();
}

TEST(BtreeDifferential, DefaultPagesInMemory) {
  Differential({StoreKind::Memory, 4096, 10, 5000, 2}).run();
}

// Here page leaks are looked for only right after a commit, by comparing page counts, whereas the
// in-memory store compares exact page sets after every batch.
TEST(BtreeDifferential, TransactionalPageManager) {
  Differential({StoreKind::Transactional, 1024, 10, 5000, 3}).run();
}

}  // namespace
}  // namespace vorn::tree_store::testing
