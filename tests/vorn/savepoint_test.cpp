// Persistent savepoints: decoding stored records, the four write
// transaction operations, registration at open, and what a registered
// savepoint does to freed-page bookkeeping in both file formats: the pages
// of its snapshot stay intact until it is deleted and that deletion is
// durably committed.
#include <gtest/gtest.h>

#include "vorn/db_checker.h"
#include "vorn/db_harness.h"
#include "vorn/raw_commit.h"

namespace vorn {
namespace {

using test::CrashDisk;
using testing::open_disk;
using testing::put;
using testing::RawCommit;
using testing::read_all;
using testing::savepoint_record_v2;
using testing::savepoint_record_v3;
using testing::small_builder;
using tree_store::BtreeHeader;
using tree_store::page_store::PersistentSavepointError;
using tree_store::page_store::SerializedSavepoint;

TEST(SerializedSavepoint, DecodesBothVersions) {
  BtreeHeader root{{0, 7, 1}, (tree_store::Checksum(5) << 64) | 9, 42};
  auto v3 = SerializedSavepoint::to_savepoint(savepoint_record_v3(4, 11, root), nullptr);
  ASSERT_TRUE(v3) << v3.error().text();
  EXPECT_EQ(v3->version, 3);
  EXPECT_EQ(v3->id, 4u);
  EXPECT_EQ(v3->transaction_id, 11u);
  EXPECT_EQ(v3->first_root, root);
  EXPECT_FALSE(v3->second_root || v3->third_root || v3->releases_on_drop);
  EXPECT_TRUE(v3->opaque_states.empty());

  auto bare = SerializedSavepoint::to_savepoint(savepoint_record_v3(1, 2, std::nullopt), nullptr);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->first_root);

  auto empty_states = savepoint_record_v2(9, 3, 2, 0);
  ASSERT_EQ(empty_states.size(), 124u);
  auto v2 = SerializedSavepoint::to_savepoint(empty_states, nullptr);
  ASSERT_TRUE(v2) << v2.error().text();
  EXPECT_EQ(v2->version, 2);
  EXPECT_EQ(v2->opaque_states, (std::vector<ByteVec>{{}, {}}));

  auto with_states = SerializedSavepoint::to_savepoint(savepoint_record_v2(9, 3, 3, 2), nullptr);
  ASSERT_TRUE(with_states);
  EXPECT_EQ(with_states->opaque_states, (std::vector<ByteVec>{{0, 0}, {1, 1}, {2, 2}}));
}

TEST(SerializedSavepoint, DamagedRecordsAreCorruption) {
  auto v3 = savepoint_record_v3(1, 2, std::nullopt);
  auto v2 = savepoint_record_v2(1, 2, 2, 4);
  auto edit = [](ByteVec record, size_t at, uint8_t value) {
    record[at] = value;
    return record;
  };
  auto resize = [](ByteVec record, size_t size) {
    record.resize(size, 0);
    return record;
  };
  struct Case {
    const char* what;
    ByteVec record;
  } cases[] = {
      {"empty", {}},
      {"unknown version", edit(v3, 0, 4)},
      {"version 1", edit(v3, 0, 1)},
      {"presence byte 2", edit(v3, 17, 2)},
      {"second presence byte 2", edit(v2, 50, 2)},
      {"short v3", resize(v3, 49)},
      {"v3 with a trailing byte", resize(v3, 51)},
      {"v3 record read as v2", edit(v3, 0, 2)},
      {"v2 missing a state byte", resize(v2, v2.size() - 1)},
      {"v2 with a trailing byte", resize(v2, v2.size() + 1)},
      {"v2 state count beyond the record", edit(v2, 119, 0x80)},
      {"v2 huge count of empty states", edit(edit(savepoint_record_v2(1, 2, 0, 0), 119, 0xFF), 118, 0xFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = SerializedSavepoint::to_savepoint(c.record, nullptr);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, StorageError::Kind::Corrupted);
    EXPECT_NE(decoded.error().text().find("damaged persistent savepoint"), std::string::npos) << decoded.error().text();
  }
}

// Entries of a system table in the latest commit.
size_t system_entries(const Database& db, const std::string& name) {
  auto store = reader_page_store(db.mem());
  auto directory = tree_store::TableTree::make(db.mem()->get_system_root(), store).value();
  auto found = directory.get_table_untyped(name, tree_store::TableType::Normal);
  EXPECT_TRUE(found);
  if (!found || !*found || !(*found)->table_root) return 0;
  return (*found)->table_root->length;
}

std::map<std::string, std::string> numbered(int n, const std::string& tag) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < n; ++i) out["key" + std::to_string(i)] = tag + std::string(40 + i % 60, 'x');
  return out;
}

// A file with table "t" as of snapshot T and a savepoint (id 5) of that
// snapshot, plus a version-2 one (id 2) of the same snapshot; the counter
// is 6. Returns T and the snapshot's data root.
std::pair<TransactionId, BtreeHeader> file_with_savepoints(const std::shared_ptr<CrashDisk>& disk, bool v3) {
  auto db = open_disk(disk, small_builder(v3));
  EXPECT_TRUE(db) << db.error().text();
  put(*db, "t", numbered(800, "old"));
  TransactionId snapshot = db->mem()->get_last_committed_transaction_id().value();
  BtreeHeader root = db->mem()->get_data_root().value();
  RawCommit raw(*db);
  EXPECT_TRUE(raw.put_savepoint(5, savepoint_record_v3(5, snapshot, root)));
  EXPECT_TRUE(raw.put_savepoint(2, savepoint_record_v2(2, snapshot, 1, 3)));
  EXPECT_TRUE(raw.put_savepoint_counter(6));
  EXPECT_TRUE(raw.commit());
  return {snapshot, root};
}

// Whether every checksum of the snapshot's directory and tables holds.
bool snapshot_intact(const Database& db, BtreeHeader root) {
  tree_store::TableTreeMut directory(
      root, tree_store::NamespaceParts::make(db.mem(), tree_store::page_store::PageTrackerPolicy::ignore(),
                                             std::make_shared<tree_store::WriteFailure>()));
  auto ok = directory.verify_checksums();
  return ok && *ok;
}

TEST(PersistentSavepoints, AFileWithoutSavepoints) {
  auto disk = std::make_shared<CrashDisk>();
  auto db = open_disk(disk);
  ASSERT_TRUE(db);
  auto tx = db->begin_write().value();
  EXPECT_EQ(tx.list_persistent_savepoints().value(), std::vector<SavepointId>{});
  EXPECT_EQ(tx.next_persistent_savepoint_id().value(), std::nullopt);
  auto missing = tx.get_persistent_savepoint(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PersistentSavepointError::Kind::Unavailable);
  EXPECT_EQ(tx.delete_persistent_savepoint(1).value(), false);
}

TEST(PersistentSavepoints, ListGetAndDelete) {
  auto disk = std::make_shared<CrashDisk>();
  auto [snapshot, root] = file_with_savepoints(disk, true);
  auto db = open_disk(disk, small_builder(true));
  ASSERT_TRUE(db) << db.error().text();
  {
    auto tx = db->begin_write().value();
    EXPECT_EQ(tx.list_persistent_savepoints().value(), (std::vector<SavepointId>{2, 5}));
    EXPECT_EQ(tx.next_persistent_savepoint_id().value(), 6u);
    auto got = tx.get_persistent_savepoint(5);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->transaction_id, snapshot);
    EXPECT_EQ(got->first_root, root);

    tx.set_durability(CommitDurability::BarrierSync);
    auto refused = tx.delete_persistent_savepoint(5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PersistentSavepointError::Kind::Unavailable);
    tx.set_durability(CommitDurability::NoSync);
    EXPECT_FALSE(tx.delete_persistent_savepoint(5));
    tx.set_durability(CommitDurability::FullSyncTwoPhase);  // stored as FullSync
    EXPECT_EQ(tx.delete_persistent_savepoint(7).value(), false);
    EXPECT_EQ(tx.delete_persistent_savepoint(5).value(), true);
    EXPECT_EQ(tx.delete_persistent_savepoint(5).value(), false);
    EXPECT_EQ(tx.list_persistent_savepoints().value(), std::vector<SavepointId>{2});
    EXPECT_DEATH(tx.set_durability(CommitDurability::FullSync), "assertion failed: no_created && no_deleted");
    // Aborted: the row stays.
  }
  {
    auto tx = db->begin_write().value();
    EXPECT_EQ(tx.list_persistent_savepoints().value(), (std::vector<SavepointId>{2, 5}));
    EXPECT_TRUE(tx.delete_persistent_savepoint(2).value());
    EXPECT_TRUE(tx.delete_persistent_savepoint(5).value());
    ASSERT_TRUE(tx.commit());
  }
  auto tx = db->begin_write().value();
  EXPECT_EQ(tx.list_persistent_savepoints().value(), std::vector<SavepointId>{});
}

// Overwrites every entry of "t" a few times.
void churn(const Database& db, int rounds) {
  for (int round = 0; round < rounds; ++round) put(db, "t", numbered(800, "new" + std::to_string(round)));
}

TEST(PersistentSavepoints, KeepTheirSnapshotUntilDeletedAndCommitted) {
  for (bool v3 : {false, true}) {
    SCOPED_TRACE(v3 ? "format 3" : "format 2");
    auto disk = std::make_shared<CrashDisk>();
    auto [snapshot, root] = file_with_savepoints(disk, v3);
    {
      auto db = open_disk(disk, small_builder(v3));
      ASSERT_TRUE(db) << db.error().text();
      churn(*db, 4);
      EXPECT_TRUE(snapshot_intact(*db, root));
      auto check = testing::check_database(*db);
      EXPECT_TRUE(check.ok()) << check.text();
      if (v3) {
        // Pages stay recorded while the savepoint lives: allocations
        // are tracked, freed system pages are kept.
        EXPECT_GT(system_entries(*db, "data_pages_unreachable"), 0u);
        EXPECT_GT(system_entries(*db, "data_pages_allocated"), 0u);
        EXPECT_GT(system_entries(*db, "system_pages_unreachable"), 0u);
      }
    }
    // Registered again at the next open, also when the file is repaired
    // (dirty, last commit not two-phase).
    std::vector<uint8_t> dirty = disk->bytes;
    dirty[9] = uint8_t((dirty[9] | 2) & ~4);
    for (auto image : {disk->bytes, dirty}) {
      auto copy = CrashDisk::from_image(image);
      auto db = open_disk(copy, small_builder(v3));
      ASSERT_TRUE(db) << db.error().text();
      churn(*db, 3);
      EXPECT_TRUE(snapshot_intact(*db, root));
      EXPECT_EQ(read_all(*db, "t").begin()->second.substr(0, 4), "new2");
    }
    auto db = open_disk(disk, small_builder(v3));
    ASSERT_TRUE(db);
    {
      auto tx = db->begin_write().value();
      ASSERT_TRUE(tx.delete_persistent_savepoint(5).value());
      ASSERT_TRUE(tx.delete_persistent_savepoint(2).value());
      ASSERT_TRUE(tx.commit());
    }
    // The deleting commit released the registrations; the next durable
    // commit gives every page recorded before it back (and records its own).
    put(*db, "other", {{"a", "b"}});
    EXPECT_LE(system_entries(*db, "data_pages_unreachable"), 1u);
    EXPECT_EQ(system_entries(*db, "system_pages_unreachable"), 0u);
    EXPECT_EQ(system_entries(*db, "data_pages_allocated"), 0u);
    auto check = testing::check_database(*db);
    EXPECT_TRUE(check.ok()) << check.text();
  }
}

TEST(PersistentSavepoints, DamagedStoredRecordFailsTheOpen) {
  auto disk = std::make_shared<CrashDisk>();
  {
    auto db = open_disk(disk);
    ASSERT_TRUE(db);
    RawCommit raw(*db);
    auto record = savepoint_record_v3(3, 1, std::nullopt);
    record.push_back(0);
    ASSERT_TRUE(raw.put_savepoint(3, record));
    ASSERT_TRUE(raw.commit());
  }
  auto db = open_disk(disk);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "DB corrupted: damaged persistent savepoint: 1 bytes after the last field");
}

}  // namespace
}  // namespace vorn
