// Keys inserted in ascending runs, which a tree writes into the leaf its last
// insertion wrote and splits where the run goes on, a key at a time or handed
// over as runs (insert_run): the same entries as the same pairs inserted in
// random order, full leaves, and a tree that later random inserts and
// removals keep sound.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "vorn/btree_harness.h"

namespace vorn::tree_store::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string key_of(const char* prefix, int n) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s%07d", prefix, n);
  return buf;
}

std::string value_of(size_t length, int n) {
  std::string value(length, ' ');
  for (size_t i = 0; i < length; ++i) value[i] = static_cast<char>('a' + (n + i) % 26);
  return value;
}

// Inserts every pair in order, checking each replaced value against the model.
void insert_all(TreeHarness& harness, const Pairs& pairs, std::map<std::string, std::string>& model) {
  for (const auto& [key, value] : pairs) {
    auto old = harness.tree().insert(as_bytes(key), as_bytes(value));
    ASSERT_TRUE(old) << old.error().text();
    auto it = model.find(key);
    ASSERT_EQ(old->has_value(), it != model.end()) << key;
    if (*old) {
      ASSERT_EQ(text_of((*old)->value()), it->second) << key;
    }
    model[key] = value;
  }
}

// Hands the pairs over in runs of varied lengths (insert_run); the later of
// two equal keys wins, as in insert_all.
// Hands pairs [at, at + n) over as one run (insert_run).
void insert_one_run(TreeHarness& harness, const Pairs& pairs, size_t at, size_t n,
                    std::map<std::string, std::string>& model) {
  std::vector<KeyValue> run;
  for (size_t j = at; j < at + n; ++j) {
    run.push_back({as_bytes(pairs[j].first), as_bytes(pairs[j].second)});
    model[pairs[j].first] = pairs[j].second;
  }
  auto done = harness.tree().insert_run(run);
  ASSERT_TRUE(done) << done.error().text();
}

// How full the branches just above the leaves are, over the whole level
// (the tree must have at least one level of branches).
void bottom_branch_fill(TreeHarness& harness, double& fill) {
  auto tree = Btree::make(harness.tree().get_root(), harness.pages_ptr(), harness.types());
  ASSERT_TRUE(tree);
  auto shape = tree->shape();
  ASSERT_TRUE(shape && shape->size() >= 3);
  const TreeLevel& bottom = (*shape)[shape->size() - 2];
  fill = double(bottom.used_bytes) / double(bottom.page_bytes);
}

void insert_runs(TreeHarness& harness, const Pairs& pairs, std::map<std::string, std::string>& model) {
  static constexpr size_t kLengths[] = {1, 7, 50, 400, 3, 1000};
  for (size_t at = 0, i = 0; at < pairs.size(); ++i) {
    const size_t n = std::min(kLengths[i % std::size(kLengths)], pairs.size() - at);
    insert_one_run(harness, pairs, at, n, model);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    at += n;
  }
}

enum class Insertion { OneByOne, Runs };

// The tree holds exactly the model, passes the structural check and, once
// committed, its checksum chain.
void expect_tree_is(TreeHarness& harness, const std::map<std::string, std::string>& model) {
  auto root = harness.tree().get_root();
  ASSERT_EQ(root ? root->length : 0, model.size());
  harness.check_structure();
  if (::testing::Test::HasFatalFailure()) return;
  auto iter = harness.tree().range(KeyRange::all());
  ASSERT_TRUE(iter);
  for (const auto& [key, value] : model) {
    auto item = iter->next();
    ASSERT_TRUE(item && *item) << "missing " << key;
    ASSERT_EQ(text_of((*item)->key), key);
    ASSERT_EQ(text_of((*item)->value), value);
  }
  ASSERT_FALSE(iter->next());
  harness.commit();
  harness.check_structure(true);
  auto verified = harness.tree().verify_checksum();
  ASSERT_TRUE(verified && *verified) << "checksum chain broken";
}

// Used bytes of the tree's leaves over their pages' bytes.
double leaf_fill(TreeHarness& harness) {
  TreeCheck check = check_btree(harness.pages(), harness.tree().get_root(), harness.types(), nullptr);
  uint64_t used = 0, size = 0;
  for (PageNumber number : check.pages) {
    auto page = harness.pages().get_page(number);
    if (!page || page->bytes[0] != LEAF) continue;
    auto leaf = LeafAccessor::open(page->bytes, number, std::nullopt, std::nullopt);
    if (!leaf) continue;
    used += leaf->total_length();
    size += page->bytes.size();
  }
  return size == 0 ? 0 : double(used) / double(size);
}

struct RunCase {
  const char* name;
  size_t existing;       // committed keys "k..." with even numbers, before the run
  size_t run;            // keys of the run
  bool into_gaps;        // the run takes the odd numbers between the existing keys
  size_t value_length;   // 0: lengths vary, some larger than a page
  int repeat_every;      // every n-th key of the run comes twice, the second value replacing the first
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class SortedRuns : public ::testing::TestWithParam<std::tuple<RunCase, StoreKind, Insertion>> {};

TEST_P(SortedRuns, SameEntriesAsRandomOrderAndSoundAfterwards) {
  const auto& [c, kind, insertion] = GetParam();
  const uint32_t page_size = 1024;
  TreeHarness sorted(kind, page_size), shuffled(kind, page_size);
  std::map<std::string, std::string> model, shuffled_model;
  std::mt19937 rng(11);

  Pairs existing;
  for (size_t i = 0; i < c.existing; ++i) existing.emplace_back(key_of("k", int(2 * i)), value_of(40, int(i)));
  Pairs run;
  for (size_t i = 0; i < c.run; ++i) {
    const int n = c.into_gaps ? int(2 * i + 1) : int(2 * (c.existing + i));
    size_t length = c.value_length;
    if (length == 0) length = i % 17 == 0 ? 2 * page_size + i : (i * 37) % 300;
    run.emplace_back(key_of("k", n), value_of(length, n));
    if (c.repeat_every != 0 && i % c.repeat_every == 0) run.emplace_back(key_of("k", n), value_of(length / 2 + 3, n + 1));
  }

  for (TreeHarness* harness : {&sorted, &shuffled}) {
    std::map<std::string, std::string>& m = harness == &sorted ? model : shuffled_model;
    insert_all(*harness, existing, m);
    if (::testing::Test::HasFatalFailure()) return;
    harness->commit();
  }
  if (insertion == Insertion::Runs) {
    insert_runs(sorted, run, model);
  } else {
    insert_all(sorted, run, model);
  }
  if (::testing::Test::HasFatalFailure()) return;
  // The plain path: the run's final pairs in random order.
  Pairs final_pairs;
  for (const auto& [key, value] : run) final_pairs.emplace_back(key, model.at(key));
  std::shuffle(final_pairs.begin(), final_pairs.end(), rng);
  insert_all(shuffled, final_pairs, shuffled_model);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(model, shuffled_model);

  expect_tree_is(sorted, model);
  if (::testing::Test::HasFatalFailure()) return;
  expect_tree_is(shuffled, shuffled_model);
  if (::testing::Test::HasFatalFailure()) return;

  // Then random inserts, replacements and removals, across commits.
  std::vector<std::string> keys;
  for (const auto& entry : model) keys.push_back(entry.first);
  for (int round = 0; round < 3; ++round) {
    for (int op = 0; op < 300; ++op) {
      const int n = int(rng() % (4 * (c.existing + c.run) + 8));
      const std::string key = key_of("k", n);
      if (rng() % 3 == 0) {
        auto removed = sorted.tree().remove(as_bytes(key));
        ASSERT_TRUE(removed) << removed.error().text();
        ASSERT_EQ(removed->has_value(), model.erase(key) == 1) << key;
      } else {
        insert_all(sorted, {{key, value_of(rng() % 200, n)}}, model);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    expect_tree_is(sorted, model);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

const RunCase kRunCases[] = {
    {"EmptyTree", 0, 3000, false, 60, 0},
    {"AboveTheLastKey", 500, 2000, false, 100, 0},
    {"IntoGapsBetweenKeys", 1500, 1500, true, 50, 0},
    {"ReplacementsInTheRun", 200, 1200, false, 80, 5},
    {"ReplacementsInGaps", 800, 800, true, 30, 3},
    {"ValuesLargerThanAPage", 100, 400, false, 0, 0},
    {"LargeValuesIntoGaps", 300, 300, true, 0, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases, SortedRuns,
                         ::testing::Combine(::testing::ValuesIn(kRunCases),
                                            ::testing::Values(StoreKind::Memory, StoreKind::Transactional),
                                            ::testing::Values(Insertion::OneByOne, Insertion::Runs)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == StoreKind::Memory ? "InMemory" : "Transactional") +
                                  (std::get<2>(info.param) == Insertion::Runs ? "AsRuns" : "");
                         });

// Runs whose keys fall between committed keys, round after round with a
// commit between: a run goes on from leaf to leaf under one parent, copying
// each committed leaf it reaches once with its share of the run. Every
// round ends as a map holding the same pairs, with the structure, the page
// accounting and the checksum chain checked.
struct CommittedCase {
  const char* name;
  int every;             // a run key in every n-th gap between committed keys
  int replace_every;     // every n-th run key is a committed key instead (0: none)
  size_t value_length;   // 0: lengths vary, some larger than a page
  bool one_run;          // a round as one run, else in runs of varied lengths
};

void PrintTo(const CommittedCase& c, std::ostream* os) { *os << c.name; }

class RunsIntoCommittedLeaves : public ::testing::TestWithParam<std::tuple<CommittedCase, StoreKind>> {};

TEST_P(RunsIntoCommittedLeaves, SameEntriesAsAMapRoundAfterRound) {
  const auto& [c, kind] = GetParam();
  TreeHarness harness(kind, 1024);
  std::map<std::string, std::string> model;
  std::mt19937 rng(17);
  Pairs base;
  for (int i = 0; i < 2000; ++i) base.emplace_back(key_of("k", 10 * i), value_of(40 + i % 30, i));
  insert_runs(harness, base, model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  harness.commit();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Pairs run;
    for (int gap = int(rng() % c.every); gap < 2000; gap += c.every + int(rng() % 3)) {
      const bool replace = c.replace_every != 0 && run.size() % c.replace_every == 0;
      const int n = 10 * gap + (replace ? 0 : 1 + round);
      size_t length = c.value_length;
      if (length == 0) length = run.size() % 13 == 0 ? 1500 + run.size() : (run.size() * 41) % 260;
      run.emplace_back(key_of("k", n), value_of(length, n + round));
    }
    if (c.one_run) {
      std::vector<KeyValue> pairs;
      for (const auto& [key, value] : run) {
        pairs.push_back({as_bytes(key), as_bytes(value)});
        model[key] = value;
      }
      auto done = harness.tree().insert_run(pairs);
      ASSERT_TRUE(done) << done.error().text();
    } else {
      insert_runs(harness, run, model);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    expect_tree_is(harness, model);  // commits
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
}

const CommittedCase kCommittedCases[] = {
    {"OneKeyInEveryFewLeaves", 40, 0, 30, true},
    {"AFewKeysInEveryLeaf", 4, 0, 30, true},
    {"MostGapsFilled", 1, 0, 20, true},
    {"NewAndReplacedKeys", 3, 2, 50, true},
    {"VariedValueLengths", 5, 0, 0, true},
    {"InRunsOfVariedLengths", 2, 5, 45, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunsIntoCommittedLeaves,
                         ::testing::Combine(::testing::ValuesIn(kCommittedCases),
                                            ::testing::Values(StoreKind::Memory, StoreKind::Transactional)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == StoreKind::Memory ? "InMemory" : "Transactional");
                         });

// Ascending keys fill their leaves instead of leaving each half full, in one
// transaction and in one commit after another.
TEST(SortedRuns, AscendingKeysLeaveFullLeaves) {
  for (Insertion insertion : {Insertion::OneByOne, Insertion::Runs}) {
    for (bool commit_between : {false, true}) {
      SCOPED_TRACE(std::string(commit_between ? "a commit every 500 keys" : "one transaction") +
                   (insertion == Insertion::Runs ? ", as runs" : ""));
      TreeHarness harness(StoreKind::Transactional, 4096);
      std::map<std::string, std::string> model;
      for (int at = 0; at < 5000; at += 500) {
        Pairs chunk;
        for (int i = at; i < at + 500; ++i) chunk.emplace_back(key_of("node-", i), value_of(150 + i % 50, i));
        if (insertion == Insertion::Runs) {
          insert_runs(harness, chunk, model);
        } else {
          insert_all(harness, chunk, model);
        }
        if (::testing::Test::HasFatalFailure()) return;
        if (commit_between) harness.commit();
      }
      EXPECT_GT(leaf_fill(harness), 0.9);
      expect_tree_is(harness, model);
    }
  }
}

// Runs handed over out of order (descending, shuffled, with keys repeated)
// are inserted one by one where they break the order: the same entries as
// a map, the later of equal keys winning.
TEST(SortedRuns, RunsOutOfOrderStillInsertEveryPair) {
  TreeHarness harness(StoreKind::Transactional, 1024);
  std::map<std::string, std::string> model;
  std::mt19937 rng(3);
  Pairs ascending;
  for (int i = 0; i < 600; ++i) ascending.emplace_back(key_of("k", 3 * i), value_of(20 + i % 90, i));
  insert_runs(harness, ascending, model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Pairs descending;
  for (int i = 900; i-- > 0;) descending.emplace_back(key_of("k", 2 * i), value_of(i % 130, i + 1));
  insert_runs(harness, descending, model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  Pairs shuffled;
  for (int i = 0; i < 800; ++i) {
    const int n = int(rng() % 2500);
    shuffled.emplace_back(key_of("k", n), value_of(rng() % 200, n));
    if (i % 5 == 0) shuffled.emplace_back(key_of("k", n), value_of(rng() % 60, n + 2));
  }
  insert_runs(harness, shuffled, model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  expect_tree_is(harness, model);
}

// Fixed-width keys and values (no offset tables in the leaves), as runs
// above the last key and into the gaps between committed keys.
TEST(SortedRuns, RunsOfFixedWidthPairs) {
  static const KeyType kKey8{8u, "key8", compare_bytes};
  static const KeyType kValue16{16u, "value16", compare_bytes};
  TreeHarness harness(StoreKind::Transactional, 1024, TreeTypes::of(kKey8, kValue16.as_value()));
  std::map<std::string, std::string> model;
  auto fixed_key = [](int n) { return key_of("x", n); };  // 8 bytes
  Pairs even, odd;
  for (int i = 0; i < 2000; ++i) even.emplace_back(fixed_key(2 * i), value_of(16, i));
  for (int i = 0; i < 2000; ++i) odd.emplace_back(fixed_key(2 * i + 1), value_of(16, i + 7));
  insert_runs(harness, even, model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  harness.commit();
  insert_runs(harness, odd, model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  expect_tree_is(harness, model);
}

// A run that meets keys already in its leaves, and keys below an entry that
// sorts last (a header before the run), still fills the leaves it writes.
TEST(SortedRuns, RunBelowALastEntryFillsLeaves) {
  TreeHarness harness(StoreKind::Transactional, 4096);
  std::map<std::string, std::string> model;
  insert_all(harness, {{"::meta::", value_of(120, 0)}}, model);
  for (int i = 0; i < 4000; ++i) {
    insert_all(harness, {{key_of("::file::", i), value_of(100, i)}}, model);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(leaf_fill(harness), 0.9);
  expect_tree_is(harness, model);
}

// Keys out of order right after a run, in the same transaction, go to the
// leaves they belong in, not to the one the run last wrote.
TEST(SortedRuns, KeysOutOfOrderAfterARun) {
  for (size_t value_length : {20u, 150u, 700u}) {
    SCOPED_TRACE(value_length);
    TreeHarness harness(StoreKind::Transactional, 1024);
    std::map<std::string, std::string> model;
    std::mt19937 rng(5);
    for (int i = 0; i < 1500; ++i) {
      insert_all(harness, {{key_of("k", 2 * i), value_of(value_length, i)}}, model);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // First downwards from the run's end, across the leaves it left behind,
    // then at random.
    std::vector<int> odd;
    for (int i = 0; i < 1500; ++i) odd.push_back(2 * i + 1);
    std::shuffle(odd.begin(), odd.end() - 60, rng);
    std::reverse(odd.begin(), odd.end());
    for (int n : odd) {
      // After each out-of-order key, a short ascending run from it.
      for (int step = 0; step < 3; ++step) {
        insert_all(harness, {{key_of("k", n + 2 * step), value_of(value_length / 2 + step, n)}}, model);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    expect_tree_is(harness, model);
  }
}

// Every other change of the tree between two keys of a run: removals, a
// first-entry pop and checksums finalised in the middle of a transaction.
TEST(SortedRuns, OtherChangesBetweenInsertions) {
  TreeHarness harness(StoreKind::Transactional, 1024);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 3000; ++i) {
    insert_all(harness, {{key_of("k", i), value_of(30 + i % 90, i)}}, model);
    if (::testing::Test::HasFatalFailure()) return;
    if (i % 97 == 50) {
      const std::string gone = key_of("k", i - 1);
      auto removed = harness.tree().remove(as_bytes(gone));
      ASSERT_TRUE(removed && *removed);
      model.erase(gone);
    }
    if (i % 211 == 100) {
      auto first = harness.tree().pop_first();
      ASSERT_TRUE(first && *first);
      model.erase(model.begin());
    }
    if (i % 401 == 200) {
      auto finalized = harness.tree().finalize_dirty_checksums();
      ASSERT_TRUE(finalized) << finalized.error().text();
      auto verified = harness.tree().verify_checksum();
      ASSERT_TRUE(verified && *verified);
    }
  }
  expect_tree_is(harness, model);
}

// The shape sorted loads leave: branches as full as the leaves (a branch
// the run fills splits where the run goes on) and short keys in them. Each
// case is checked against a map with every key read back through get.
struct ShapeCase {
  const char* name;
  size_t keys;         // of the load, ascending
  int step;            // between neighbouring keys (gaps for a later fill)
  size_t existing;     // keys below the load, inserted in random order first
  size_t per_commit;   // keys between commits (0: one transaction)
  size_t run_length;   // pairs per insert_run (0: one key at a time)
  size_t removed;      // keys removed from the load's end before it goes on
  bool fixed_width;    // 16-byte keys and 24-byte values
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class RunShapes : public ::testing::TestWithParam<ShapeCase> {};

// A long key with a common head whose neighbours differ early: a branch
// needs only its first bytes.
std::string long_key(int n, bool fixed_width) {
  if (fixed_width) return key_of("f-", n) + std::string(7, '.');
  return key_of("/home/someone/photos/", n) + "/a-long-file-name-the-branches-do-not-need.png";
}

TEST_P(RunShapes, BranchesAreFullAndEveryKeyIsFound) {
  const ShapeCase& c = GetParam();
  const TreeTypes types = c.fixed_width ? TreeTypes::of(KeyType{16u, "key16", compare_bytes},
                                                        KeyType{24u, "value24", compare_bytes}.as_value())
                                        : TreeTypes::of(kStrType, kBytesType.as_value());
  TreeHarness harness(StoreKind::Transactional, 1024, types);
  std::map<std::string, std::string> model;
  std::mt19937 rng(23);
  auto value = [&](int n) { return c.fixed_width ? value_of(24, n) : value_of(30 + n % 40, n); };

  Pairs below;
  for (size_t i = 0; i < c.existing; ++i) below.emplace_back(long_key(int(i), c.fixed_width), value(int(i)));
  std::shuffle(below.begin(), below.end(), rng);
  insert_all(harness, below, model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  if (c.existing > 0) harness.commit();

  Pairs load;
  for (size_t i = 0; i < c.keys; ++i) {
    const int n = int(c.existing + 1000 + i * c.step);
    load.emplace_back(long_key(n, c.fixed_width), value(n));
  }
  auto put = [&](size_t begin, size_t end) {
    for (size_t at = begin; at < end;) {
      const size_t n = c.run_length == 0 ? 1 : std::min(c.run_length, end - at);
      if (c.run_length == 0) {
        insert_all(harness, {load[at]}, model);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
      } else {
        insert_one_run(harness, load, at, n, model);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
      }
      at += n;
      if (c.per_commit != 0 && at % c.per_commit == 0) harness.commit();
    }
  };
  const size_t half = c.removed == 0 ? load.size() : load.size() / 2;
  put(0, half);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (size_t i = 0; i < c.removed; ++i) {
    const std::string& key = load[half - 1 - i].first;
    auto removed = harness.tree().remove(as_bytes(key));
    ASSERT_TRUE(removed && *removed) << key;
    model.erase(key);
  }
  put(half, load.size());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  expect_tree_is(harness, model);  // commits
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (const auto& [key, stored] : model) {
    auto got = harness.tree().get(as_bytes(key));
    ASSERT_TRUE(got && *got) << key;
    ASSERT_EQ(text_of((*got)->value()), stored) << key;
  }

  auto tree = Btree::make(harness.tree().get_root(), harness.pages_ptr(), harness.types());
  ASSERT_TRUE(tree) << tree.error().text();
  auto shape = tree->shape();
  ASSERT_TRUE(shape) << shape.error().text();
  ASSERT_GE(shape->size(), 3u) << "the load is big enough for two branch levels";
  // A level of a few pages has its last, partly filled one weigh too much.
  for (size_t level = 0; level < shape->size(); ++level) {
    const TreeLevel& at = (*shape)[level];
    if (at.pages < 6) continue;
    const double fill = double(at.used_bytes) / double(at.page_bytes);
    EXPECT_GT(fill, 0.8) << "level " << level << " of " << shape->size() << ": " << at.pages << " pages";
  }
  // Bottom branches: bytes per child, a long key holding 24 bytes of page
  // number and checksum, 4 of offset and its bytes.
  const TreeLevel& bottom = (*shape)[shape->size() - 2];
  const double per_child = double(bottom.used_bytes) / double(bottom.entries);
  if (!c.fixed_width) {
    EXPECT_LT(per_child, 24 + 4 + 32) << "branch keys are short heads of the long keys";
  }
}

const ShapeCase kShapeCases[] = {
    {"OneLongRun", 20000, 1, 0, 0, 100000, 0, false},
    {"OneKeyAtATime", 20000, 1, 0, 0, 0, 0, false},
    {"RunsOfVariedLengthsWithCommits", 20000, 1, 0, 1500, 700, 0, false},
    {"KeysAtATimeWithCommits", 20000, 1, 0, 1000, 0, 0, false},
    {"RunWithGapsAboveRandomKeys", 15000, 7, 800, 0, 5000, 0, false},
    {"RunGoesOnAfterRemovals", 20000, 1, 0, 2000, 1000, 1500, false},
    {"FixedWidthRunsWithCommits", 30000, 2, 0, 3000, 1000, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunShapes, ::testing::ValuesIn(kShapeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A run into the gaps of a committed load, one key in every few gaps,
// reaches every full branch near its start: the branches it splits keep
// at least half their children on each side instead of a few on the left.
TEST(RunShapes, SparseRunIntoAFullTreeLeavesBranchesHalfFull) {
  TreeHarness harness(StoreKind::Transactional, 1024);
  std::map<std::string, std::string> model;
  Pairs load, sparse;
  for (int i = 0; i < 20000; ++i) load.emplace_back(long_key(4 * i, false), value_of(30 + i % 40, i));
  for (int i = 0; i < 20000; i += 3) sparse.emplace_back(long_key(4 * i + 1, false), value_of(20, i));
  for (const Pairs* pairs : {&load, &sparse}) {
    insert_one_run(harness, *pairs, 0, pairs->size(), model);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    harness.commit();
  }
  expect_tree_is(harness, model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  double fill = 0;
  bottom_branch_fill(harness, fill);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_GT(fill, 0.6);
}

// Keys in random order still split in the middle: a branch that fills is
// left half full on both sides, not full on one and nearly empty on the
// other, whatever a run before them did.
TEST(RunShapes, RandomInsertsSplitBranchesInTheMiddle) {
  TreeHarness harness(StoreKind::Transactional, 1024);
  std::map<std::string, std::string> model;
  std::vector<int> order(20000);
  for (int i = 0; i < int(order.size()); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(29));
  Pairs pairs;
  for (int n : order) pairs.emplace_back(long_key(n, false), value_of(30 + n % 40, n));
  insert_all(harness, pairs, model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  expect_tree_is(harness, model);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  double fill = 0;
  bottom_branch_fill(harness, fill);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_GT(fill, 0.55);
  EXPECT_LT(fill, 0.85);
}

}  // namespace
}  // namespace vorn::tree_store::testing
