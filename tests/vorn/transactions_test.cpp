// Transactions over the in-memory storage: snapshots, freed-page reuse,
// table handles, durability levels, abort, the write slot and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <filesystem>
#include <unistd.h>

#include "vorn/db_checker.h"
#include "vorn/db_harness.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

using test::CrashDisk;
using testing::open_disk;
using testing::put;
using testing::read_all;
using testing::text_of;

TEST(TransactionTracker, ReadersNonDurableCommitsAndSavepoints) {
  TransactionTracker tracker(10);
  auto store = std::make_shared<CrashDisk>();
  // Readers are counted per snapshot; the oldest bounds page reuse.
  tracker.register_non_durable_commit(12);  // holds snapshot 11
  tracker.register_non_durable_commit(0);   // listed, holds nothing
  EXPECT_EQ(tracker.oldest_live_read_transaction(), 11u);
  tracker.register_persistent_savepoint(1, 7);
  tracker.register_persistent_savepoint(1, 9);  // replaces the entry, two registrations
  EXPECT_EQ(tracker.oldest_savepoint(), (std::pair<SavepointId, TransactionId>{1, 9}));
  EXPECT_EQ(tracker.oldest_live_read_transaction(), 7u);
  tracker.deallocate_savepoint(1, 7);
  tracker.deallocate_savepoint(5, 9);  // unknown savepoint: still releases 9
  EXPECT_FALSE(tracker.any_savepoint_exists());
  EXPECT_EQ(tracker.oldest_live_read_transaction(), 11u);
  tracker.clear_pending_non_durable_commits();
  EXPECT_FALSE(tracker.oldest_live_read_transaction());
}

TEST(TransactionTracker, OneWriterAtATime) {
  auto tracker = std::make_shared<TransactionTracker>(5);
  auto first = tracker->start_write_transaction();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 7u);
  // The holding thread gets an error instead of waiting for itself.
  auto again = tracker->start_write_transaction();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Transaction still in use");
  EXPECT_FALSE(tracker->try_start_write_transaction());

  std::atomic<TransactionId> second{0};
  std::thread other([&] { second = tracker->start_write_transaction().value(); });
  // The other thread is known to wait for the slot once the tracker
  // counts it as waiting; it cannot have the slot before it is released.
  while (second.load() == 0 && tracker->writers_waiting() == 0) std::this_thread::yield();
  EXPECT_EQ(second.load(), 0u) << "the second writer got the slot while the first held it";
  tracker->end_write_transaction(*first);
  other.join();
  EXPECT_EQ(second.load(), 8u);
  tracker->end_write_transaction(8);
}

TEST(Transactions, SnapshotsAndFreedPageReuse) {
  auto disk = std::make_shared<CrashDisk>();
  auto db = open_disk(disk);
  ASSERT_TRUE(db) << db.error().text();
  std::map<std::string, std::string> old_values;
  for (int i = 0; i < 2000; ++i) old_values["key" + std::to_string(i)] = "old" + std::string(i % 50, 'x');
  put(*db, "t", old_values);

  std::optional<ReadTransaction> reader(db->begin_read().value());
  std::optional<ReadOnlyTable> old_table(reader->open_table("t").value());
  std::optional<Range> old_range(old_table->range().value());  // opened before the commits
  auto first = old_range->next();
  ASSERT_TRUE(first && *first);

  // The writer overwrites everything many times while the reader lives:
  // the reader's pages must neither be reused nor changed.
  for (int round = 0; round < 5; ++round) {
    std::map<std::string, std::string> next;
    for (const auto& [k, v] : old_values) next[k] = "new" + std::to_string(round) + v;
    put(*db, "t", next, round % 2 ? CommitDurability::BarrierSync : CommitDurability::NoSync);
  }
  EXPECT_EQ(read_all(*old_table), old_values);
  EXPECT_EQ(text_of((*first)->first), "key0");
  size_t walked = 1;
  while (auto e = old_range->next()) {
    ASSERT_TRUE(*e);
    EXPECT_EQ(text_of((*e)->second), old_values[text_of((*e)->first)]);
    ++walked;
  }
  EXPECT_EQ(walked, old_values.size());
  EXPECT_EQ(read_all(*db, "t").at("key7"), "new4old" + std::string(7, 'x'));
  auto check = testing::check_database(*db);
  EXPECT_TRUE(check.ok()) << check.text();
  // Released pages of the overwritten states were held while the reader lived.
  size_t held = check.listed_free.size();
  EXPECT_GT(held, 0u);

  old_range.reset();
  old_table.reset();
  reader.reset();
  put(*db, "t", {{"key0", "after"}});
  put(*db, "t", {{"key1", "after"}});
  check = testing::check_database(*db);
  EXPECT_TRUE(check.ok()) << check.text();
  EXPECT_LT(check.listed_free.size(), held);
}

TEST(Transactions, ReadersInParallelWithTheWriterSeeWholeCommits) {
  // A real file: the in-memory storage is not made for reads beside growth.
  vd_test::TempDir dir("vorn-parallel");
  ASSERT_TRUE(dir.ok());
  const auto path = dir.path() / "parallel.vorn";
  auto db = Database::create_with(path, testing::small_builder());
  ASSERT_TRUE(db);
  auto round_values = [](int round) {
    std::map<std::string, std::string> entries;
    for (int i = 0; i < 200; ++i) entries["key" + std::to_string(i)] = "round " + std::to_string(round);
    return entries;
  };
  put(*db, "t", round_values(0));
  std::atomic<bool> done{false};
  std::atomic<int> snapshots{0};
  std::vector<std::string> problems[3];
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        auto rx = db->begin_read();
        if (!rx) return problems[r].push_back(rx.error().text());
        auto t = rx->open_table("t");
        if (!t) return problems[r].push_back(t.error().text());
        auto all = read_all(*t);
        // One commit's values only: a snapshot never mixes two commits.
        if (all.size() != 200 || all.begin()->second != all.rbegin()->second ||
            all.begin()->second != all["key100"]) {
          return problems[r].push_back("a snapshot mixes commits");
        }
        ++snapshots;
      }
    });
  }
  for (int round = 1; round <= 20; ++round) {
    put(*db, "t", round_values(round), round % 3 ? CommitDurability::NoSync : CommitDurability::FullSync);
  }
  done = true;
  for (auto& reader : readers) reader.join();
  for (auto& p : problems) EXPECT_TRUE(p.empty()) << p.front();
  EXPECT_GT(snapshots.load(), 0);
  auto check = testing::check_database(*db);
  EXPECT_TRUE(check.ok()) << check.text();
}

TEST(Transactions, OverwritingKeepsTheFileBounded) {
  auto disk = std::make_shared<CrashDisk>();
  auto db = open_disk(disk);
  ASSERT_TRUE(db);
  // The full 10,000 keys overwritten 100 times runs in the overwrite
  // benchmark (bench/vorn); fewer keys and rounds keep the suite quick.
  uint64_t size_after_first = 0, pages_after_first = 0;
  auto pages_in_use = [&] {
    uint64_t used = 0;
    for (const auto& region : db->mem()->allocators_copy().region_allocators) {
      used += region.len() - region.count_free_pages();
    }
    return used;
  };
  for (int round = 0; round < 40; ++round) {
    auto tx = db->begin_write();
    ASSERT_TRUE(tx);
    {
      auto t = tx->open_table("t");
      ASSERT_TRUE(t);
      std::string value = "value-" + std::to_string(round) + "-padding-padding";
      for (int i = 0; i < 600; ++i) ASSERT_TRUE(t->insert("key" + std::to_string(i), as_bytes(value)));
    }
    ASSERT_TRUE(tx->commit());
    if (round == 0) {
      size_after_first = disk->bytes.size();
      pages_after_first = pages_in_use();
    }
  }
  // Each commit rewrites every page; the pages of earlier commits are
  // reused, so the pages in use and the file stay within a small multiple
  // of one state.
  EXPECT_LE(pages_in_use(), 3 * pages_after_first);
  EXPECT_LE(disk->bytes.size(), 3 * size_after_first);
  auto check = testing::check_database(*db);
  EXPECT_TRUE(check.ok()) << check.text();
}

TEST(Transactions, TableHandles) {
  auto disk = std::make_shared<CrashDisk>();
  auto db = open_disk(disk);
  ASSERT_TRUE(db);
  {
    auto rx = db->begin_read();
    auto missing = rx->open_table("t");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Table 't' does not exist");
  }
  auto tx = db->begin_write();
  ASSERT_TRUE(tx);
  {
    auto t = tx->open_table("t");
    ASSERT_TRUE(t);
    auto twice = tx->open_table("t");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, TableError::Kind::AlreadyOpen);
    EXPECT_NE(twice.error().text().find("Table 't' already opened at: "), std::string::npos);
    EXPECT_NE(twice.error().text().find("transactions_test.cpp:"), std::string::npos);

    auto empty = t->pop_first();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    for (std::string k : {"b", "a", "ab"}) ASSERT_TRUE(t->insert(k, as_bytes("v" + k)));
    auto replaced = t->insert("a", as_bytes("again"));
    ASSERT_TRUE(replaced && *replaced);
    EXPECT_EQ(text_of(**replaced), "va");
    EXPECT_EQ(t->len().value(), 3u);
    auto popped = t->pop_first();
    ASSERT_TRUE(popped && *popped);
    EXPECT_EQ(text_of((*popped)->first), "a");
    EXPECT_EQ(text_of((*popped)->second), "again");
  }
  {
    auto t = tx->open_table("t");  // released: may be opened again
    ASSERT_TRUE(t);
    EXPECT_EQ(text_of(t->pop_first().value()->first), "ab");
    auto empty_table = tx->open_table("empty");
    ASSERT_TRUE(empty_table);
  }
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(read_all(*db, "t"), (std::map<std::string, std::string>{{"b", "vb"}}));
  EXPECT_TRUE(read_all(*db, "empty").empty());
}

// pop_first takes the leftmost path of a tree of several levels, part
// committed and part written by the same transaction (edited in place);
// the length, the root's entry count, follows every change.
TEST(Transactions, PopFirstEmptiesATreeOfSeveralLevelsInOrder) {
  auto disk = std::make_shared<CrashDisk>();
  auto db = open_disk(disk);
  ASSERT_TRUE(db);
  std::map<std::string, std::string> model;
  for (int i = 0; i < 3000; ++i) model["k" + std::to_string(i * 7919 % 3000)] = std::string(40 + i % 300, 'v');
  put(*db, "t", model);
  auto tx = db->begin_write();
  ASSERT_TRUE(tx);
  {
    auto t = tx->open_table("t");
    ASSERT_TRUE(t);
    for (int round = 0; !model.empty(); ++round) {
      if (round % 50 == 0 && round < 1500) {  // keys written by this transaction, among the committed ones
        std::string key = "k" + std::to_string(round * 31 % 3000) + "x";
        ASSERT_TRUE(t->insert(key, as_bytes("new")));
        model[key] = "new";
      }
      auto popped = t->pop_first();
      ASSERT_TRUE(popped) << popped.error().text();
      ASSERT_TRUE(*popped);
      ASSERT_EQ(text_of((*popped)->first), model.begin()->first);
      ASSERT_EQ(text_of((*popped)->second), model.begin()->second);
      model.erase(model.begin());
      if (round % 97 == 0) {
        ASSERT_EQ(t->len().value(), model.size());
        auto range = t->range();
        ASSERT_TRUE(range);
        ASSERT_EQ(range->count_rest().value(), model.size());
      }
    }
    EXPECT_FALSE(*t->pop_first());
    EXPECT_EQ(t->len().value(), 0u);
  }
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(read_all(*db, "t").empty());
  auto check = testing::check_database(*db);
  EXPECT_TRUE(check.ok()) << check.text();
}

// A drain stopped part-way through a leaf, in the transaction's own first
// leaf or in a committed one, leaves the rest where a commit, a reread in
// the same transaction or an insert finds it; an abort with the table still
// open leaves the committed tree whole.
TEST(Transactions, PopFirstStoppedMidLeafKeepsTheRest) {
  std::map<std::string, std::string> full;
  for (int i = 0; i < 2000; ++i) full["k" + std::to_string(100000 + i)] = std::string(30 + i % 200, char('a' + i % 26));
  enum class End { Release, Reread, Insert, Abort };
  struct Case {
    size_t pops;
    End end;
  };
  for (Case c : std::vector<Case>{{1, End::Release}, {7, End::Release}, {150, End::Release}, {1999, End::Release},
                                  {163, End::Reread}, {301, End::Insert}, {45, End::Abort}, {777, End::Abort}}) {
    SCOPED_TRACE(::testing::Message() << c.pops << " pops, end " << int(c.end));
    auto db = open_disk(std::make_shared<CrashDisk>());
    ASSERT_TRUE(db);
    put(*db, "t", full);
    auto model = full;
    auto tx = db->begin_write();
    ASSERT_TRUE(tx);
    {
      auto t = tx->open_table("t");
      ASSERT_TRUE(t);
      for (size_t i = 0; i < c.pops; ++i) {
        auto popped = t->pop_first();
        ASSERT_TRUE(popped && *popped);
        ASSERT_EQ(text_of((*popped)->first), model.begin()->first);
        model.erase(model.begin());
      }
      if (c.end == End::Reread) {
        auto range = t->range();
        ASSERT_TRUE(range);
        auto first = range->next();
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(text_of((*first)->first), model.begin()->first);
        EXPECT_EQ(range->count_rest().value(), model.size() - 1);
        EXPECT_FALSE(t->get(full.begin()->first).value());
        auto popped = t->pop_first();
        ASSERT_TRUE(popped && *popped);
        EXPECT_EQ(text_of((*popped)->first), model.begin()->first);
        model.erase(model.begin());
      }
      if (c.end == End::Insert) {
        ASSERT_TRUE(t->insert("k0", as_bytes("front")));
        model["k0"] = "front";
        for (int i = 0; i < 3; ++i) {
          auto popped = t->pop_first();
          ASSERT_TRUE(popped && *popped);
          EXPECT_EQ(text_of((*popped)->first), model.begin()->first);
          model.erase(model.begin());
        }
      }
      EXPECT_EQ(t->len().value(), model.size());
      if (c.end == End::Abort) {
        ASSERT_TRUE(tx->abort());
      }
    }
    if (c.end == End::Abort) {
      EXPECT_EQ(read_all(*db, "t"), full);
    } else {
      ASSERT_TRUE(tx->commit());
      EXPECT_EQ(read_all(*db, "t"), model);
    }
    auto check = testing::check_database(*db);
    EXPECT_TRUE(check.ok()) << check.text();
  }
}

TEST(Transactions, SizeLimits) {
  struct Case {
    uint64_t key, value, carried;
  };
  const uint64_t max = 3221225472;
  for (Case c : {Case{0, max + 1, max + 1}, Case{max + 1, 1, max + 1}, Case{max, 805306369, max + 805306369},
                 Case{1, 4000000000, 4000000000}}) {
    auto refused = check_insert_size(c.key, c.value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().length, c.carried);
  }
  EXPECT_EQ(check_insert_size(1, 4000000000).error().text(),
            "The value (length=4000000000) being inserted exceeds the maximum of 3GiB");
  EXPECT_TRUE(check_insert_size(0, max));
  EXPECT_TRUE(check_insert_size(max, 805306368));
}

TEST(Transactions, AbortAndEmptyCommits) {
  auto disk = std::make_shared<CrashDisk>();
  auto db = open_disk(disk);
  ASSERT_TRUE(db);
  put(*db, "t", {{"a", "1"}});
  uint64_t free_before = db->mem()->count_free_pages();
  uint64_t id_before = db->mem()->get_last_committed_transaction_id().value();
  {
    auto tx = db->begin_write();
    auto t = tx->open_table("t");
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(t->insert("k" + std::to_string(i), as_bytes("v")));
  }  // dropped: aborted
  EXPECT_EQ(db->mem()->count_free_pages(), free_before);
  {
    auto tx = db->begin_write();  // returns at once
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->abort());
  }
  EXPECT_EQ(read_all(*db, "t"), (std::map<std::string, std::string>{{"a", "1"}}));
  auto tx = db->begin_write();
  ASSERT_TRUE(tx->commit());  // an empty transaction still commits
  EXPECT_GT(db->mem()->get_last_committed_transaction_id().value(), id_before);
}

TEST(Transactions, TwoPhaseThenBarrierKeepsTwoPhase) {
  auto disk = std::make_shared<CrashDisk>();
  auto db = open_disk(disk);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->begin_write()->commit());
  ASSERT_FALSE(db->mem()->used_two_phase_commit());
  auto tx = db->begin_write();
  tx->set_durability(CommitDurability::FullSyncTwoPhase);
  tx->set_durability(CommitDurability::BarrierSync);
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(db->mem()->used_two_phase_commit());
}

TEST(Transactions, SecondWriterOnTheSameThreadFailsAndDroppingTheHandleDoesNotWait) {
  auto disk = std::make_shared<CrashDisk>();
  std::optional<WriteTransaction> tx;
  {
    auto db = open_disk(disk);
    ASSERT_TRUE(db);
    put(*db, "t", {{"a", "1"}});
    tx.emplace(std::move(db->begin_write().value()));
    auto second = db->begin_write();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Transaction still in use");
    // A reader still works beside the writer.
    EXPECT_EQ(read_all(*db, "t").size(), 1u);
  }  // the handle goes while the writer lives: the save is skipped
  {
    auto t = tx->open_table("t");
    ASSERT_TRUE(t->insert("b", as_bytes("2")));
  }
  ASSERT_TRUE(tx->commit());
  tx.reset();  // the last holder: the page store closes
  auto db = open_disk(disk);
  ASSERT_TRUE(db);
  EXPECT_EQ(read_all(*db, "t").size(), 2u);
}

TEST(Transactions, FailedCommitRefusesWritesUntilReopen) {
  auto disk = std::make_shared<CrashDisk>();
  {
    auto db = open_disk(disk);
    ASSERT_TRUE(db);
    put(*db, "t", {{"a", "1"}});
    auto tx = db->begin_write();
    {
      auto t = tx->open_table("t");
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(t->insert("k" + std::to_string(i), as_bytes("v")));
    }
    disk->fail_after_ops = 0;
    auto done = tx->commit();
    ASSERT_FALSE(done);
    disk->fail_after_ops = -1;
    EXPECT_TRUE(db->mem()->needs_recovery());
    auto again = db->begin_write();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Previous I/O error occurred. Please close and re-open the database.");
    EXPECT_EQ(read_all(*db, "t").size(), 1u);  // readers still work
  }
  auto db = open_disk(disk);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(read_all(*db, "t"), (std::map<std::string, std::string>{{"a", "1"}}));
  put(*db, "t", {{"b", "2"}});
  auto check = testing::check_database(*db);
  EXPECT_TRUE(check.ok()) << check.text();
}

}  // namespace
}  // namespace vorn
