// Recovery at open: clean closes need no repair, the saved allocator state
// and a repair agree, a repair can be aborted, and crashes at any point of
// whole open-commit-close cycles (with lost and torn writes) leave a file
// that opens, checks clean and holds a prefix of the commits.
#include <gtest/gtest.h>

#include <random>

#include "vorn/db_checker.h"
#include "vorn/db_harness.h"
#include "vorn/freed_records.h"

namespace vorn {
namespace {

using test::CrashDisk;
using testing::open_disk;
using testing::put;
using testing::read_all;
using testing::small_builder;

constexpr size_t HEADER_FLAGS = 9;
constexpr uint8_t TWO_PHASE_FLAG = 4;

struct Calls {
  std::vector<double> progress;
  bool abort = false;
};

Builder watching(Calls& calls, bool v3 = false) {
  Builder b = small_builder(v3);
  b.region_size = uint64_t(1) << 20;
  b.repair_callback = [&calls](RepairSession& session) {
    calls.progress.push_back(session.progress);
    session.aborted = calls.abort;
  };
  return b;
}

// A few commits that overwrite and add entries, so that freed-page lists
// and several regions are in use.
void write_history(const Database& db) {
  for (int round = 0; round < 6; ++round) {
    std::map<std::string, std::string> entries;
    for (int i = 0; i < 300; ++i) {
      entries["k" + std::to_string(i * 7 % 500)] = std::string(20 + (i * round) % 900, char('a' + round));
    }
    put(db, "t" + std::to_string(round % 3), entries,
        round % 2 ? CommitDurability::BarrierSync : CommitDurability::FullSync);
  }
}

// A file that holds the history and was closed in order.
std::shared_ptr<CrashDisk> closed_history(bool v3 = false) {
  auto disk = std::make_shared<CrashDisk>();
  Calls ignored;
  auto db = open_disk(disk, watching(ignored, v3));
  EXPECT_TRUE(db) << db.error().text();
  if (db) write_history(*db);
  return disk;
}

TEST(Recovery, CleanCloseNeedsNoRepair) {
  for (bool v3 : {false, true}) {
    SCOPED_TRACE(v3 ? "format 3" : "format 2");
    auto disk = closed_history(v3);
    Calls calls;
    auto db = open_disk(disk, watching(calls, v3));
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_TRUE(calls.progress.empty());
    EXPECT_EQ(read_all(*db, "t1").size(), 300u);
    auto check = testing::check_database(*db);
    EXPECT_TRUE(check.ok()) << check.text();
    // The latest commit holds the saved state: closing again commits nothing.
    uint64_t id = db->mem()->get_last_committed_transaction_id().value();
    db = std::unexpected(DatabaseError::repair_aborted());
    auto again = open_disk(disk, watching(calls, v3));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->mem()->get_last_committed_transaction_id().value(), id);
    EXPECT_TRUE(calls.progress.empty());
  }
}

TEST(Recovery, SavedAllocatorStateAndRepairAgree) {
  for (bool v3 : {false, true}) {
    SCOPED_TRACE(v3 ? "format 3" : "format 2");
    auto disk = closed_history(v3);
    // Format 2: the file as a crash right after the close's allocator-state
    // commit leaves it (dirty). Format 3 files always take the saved state.
    size_t syncs = disk->sync_points.size();
    std::vector<uint8_t> image = v3 ? disk->bytes : disk->image_at_sync(syncs - 1);
    if (!v3) {
      ASSERT_TRUE(image[HEADER_FLAGS] & 2) << "the image is of a dirty file";
    }

    Calls quick_calls;
    auto quick_disk = CrashDisk::from_image(image);
    auto quick = open_disk(quick_disk, watching(quick_calls, v3));
    ASSERT_TRUE(quick) << quick.error().text();
    EXPECT_TRUE(quick_calls.progress.empty());

    // The same file, but its last commit not two-phase: the state is not
    // trusted and the trees are walked.
    image[HEADER_FLAGS] &= uint8_t(~TWO_PHASE_FLAG);
    if (v3) image[HEADER_FLAGS] |= 2;  // and dirty, so the walk runs as after a crash
    Calls repair_calls;
    auto repaired = open_disk(CrashDisk::from_image(image), watching(repair_calls, v3));
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_EQ(repair_calls.progress, (std::vector<double>{0.0, 0.6, 0.9}));

    EXPECT_TRUE(quick->mem()->allocators_copy().region_allocators ==
                repaired->mem()->allocators_copy().region_allocators);
    for (const Database* db : {&*quick, &*repaired}) {
      auto check = testing::check_database(*db);
      EXPECT_TRUE(check.ok()) << check.text();
      EXPECT_EQ(read_all(*db, "t2").size(), 300u);
    }
  }
}

TEST(Recovery, AbortedRepairChangesNothing) {
  auto disk = closed_history();
  auto dirty = CrashDisk::from_image(disk->image_at_sync(disk->sync_points.size() - 3));
  Calls calls;
  calls.abort = true;
  auto first = open_disk(dirty, watching(calls));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Database repair aborted.");
  EXPECT_EQ(calls.progress, (std::vector<double>{0.0}));
  std::vector<uint8_t> after_first = dirty->bytes;
  auto second = open_disk(dirty, watching(calls));
  ASSERT_FALSE(second);
  EXPECT_EQ(dirty->bytes, after_first);
  calls.abort = false;
  auto db = open_disk(dirty, watching(calls));
  ASSERT_TRUE(db) << db.error().text();
  auto check = testing::check_database(*db);
  EXPECT_TRUE(check.ok()) << check.text();
}

// Commit i of the script writes entries that depend only on i and records
// i under "last"; the contents after commits 1..n are a replay.
struct Script {
  static std::map<std::string, std::string> entries(uint64_t i) {
    std::map<std::string, std::string> out;
    std::mt19937 rng{uint32_t(i)};
    int n = 1 + int(rng() % 60);
    for (int j = 0; j < n; ++j) {
      size_t len = rng() % 10 == 0 ? 2000 + rng() % 3000 : rng() % 200;
      out["k" + std::to_string(rng() % 300)] = std::to_string(i) + std::string(len, char('a' + j % 26));
    }
    out["last"] = std::to_string(i);
    return out;
  }
  static CommitDurability durability(uint64_t i) {
    return i % 4 == 0 ? CommitDurability::NoSync
                      : (i % 2 ? CommitDurability::BarrierSync : CommitDurability::FullSync);
  }
  static std::map<std::string, std::string> replay(uint64_t n) {
    std::map<std::string, std::string> all;
    for (uint64_t i = 1; i <= n; ++i) {
      for (auto& [k, v] : entries(i)) all[k] = v;
    }
    return all;
  }
};

TEST(Recovery, CrashesAcrossOpenCommitCloseCycles) {
  auto disk = std::make_shared<CrashDisk>();
  Builder builder = small_builder();
  builder.region_size = uint64_t(1) << 20;
  // durable_after[k]: the newest commit made durable once k syncs were done.
  std::vector<std::pair<size_t, uint64_t>> durable_at;  // (syncs done, commit)
  uint64_t i = 0;
  for (int session = 0; session < 3; ++session) {
    auto db = open_disk(disk, builder);
    ASSERT_TRUE(db) << db.error().text();
    for (int c = 0; c < 8; ++c) {
      ++i;
      put(*db, "t", Script::entries(i), Script::durability(i));
      if (Script::durability(i) != CommitDurability::NoSync) durable_at.emplace_back(disk->sync_points.size(), i);
    }
  }
  size_t total = disk->sync_points.size();
  std::mt19937 rng(11);
  std::vector<uint8_t> base;
  size_t base_sync = 0;
  int checked = 0;
  // Every sync point of the first 25, then a sample of the rest.
  for (size_t sync = 1; sync <= total; sync += sync < 25 ? 1 : 1 + rng() % 4) {
    base = disk->image_at_sync(sync);
    base_sync = sync;
    uint64_t durable = 0;
    for (auto [done, commit] : durable_at) {
      if (done <= sync) durable = commit;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      double keep = attempt == 0 ? 1.0 : 0.5;
      auto image = disk->image_after_crash(base, base_sync, sync, rng, keep, attempt == 2);
      if (image.empty()) continue;  // nothing of the file survived yet
      auto crashed = CrashDisk::from_image(std::move(image));
      auto db = open_disk(crashed, builder);
      ASSERT_TRUE(db) << "sync " << sync << " attempt " << attempt << ": " << db.error().text();
      auto check = testing::check_database(*db);
      ASSERT_TRUE(check.ok()) << "sync " << sync << ":\n" << check.text();
      std::map<std::string, std::string> contents;
      if (db->begin_read()->open_table("t")) contents = read_all(*db, "t");
      uint64_t n = contents.empty() ? 0 : std::stoull(contents.at("last"));
      ASSERT_GE(n, durable) << "sync " << sync << " attempt " << attempt;
      ASSERT_LE(n, i);
      ASSERT_EQ(contents, Script::replay(n)) << "sync " << sync;
      // The recovered file takes new commits and reopens clean.
      if (attempt == 1) put(*db, "t", {{"after", "crash"}});
      ++checked;
    }
  }
  EXPECT_GT(checked, 60);
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(Recovery, CleanHeaderWithWrongLengthIsRepaired) {
  auto disk = closed_history();
  Calls calls;
  ASSERT_FALSE(disk->bytes[HEADER_FLAGS] & 2) << "closed cleanly";
  auto longer = disk->bytes;
  longer.resize(longer.size() + 3 * 4096 + 100, 0xAB);
  auto db = open_disk(CrashDisk::from_image(longer), watching(calls));
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(read_all(*db, "t0").size(), 300u);
  put(*db, "t0", {{"new", "entry"}});  // the extra pages are in use now
  auto check = testing::check_database(*db);
  EXPECT_TRUE(check.ok()) << check.text();

  auto shorter = disk->bytes;
  shorter.resize(shorter.size() / 2);
  auto cut = open_disk(CrashDisk::from_image(shorter), watching(calls));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().storage.kind, StorageError::Kind::Corrupted);
}

TEST(Recovery, ReadErrorsAreNeverCountedAsEntries) {
  auto disk = std::make_shared<CrashDisk>();
  {
    auto db = open_disk(disk);
    ASSERT_TRUE(db);
    std::map<std::string, std::string> entries;
    for (int i = 0; i < 2000; ++i) entries["key" + std::to_string(i)] = std::string(100, 'v');
    put(*db, "t", entries);
  }
  // Damage the first leaf below the table's root branch.
  std::optional<tree_store::PageNumber> leaf;
  std::pair<uint64_t, uint64_t> where;
  {
    auto db = open_disk(disk);
    ASSERT_TRUE(db);
    auto store = reader_page_store(db->mem());
    auto directory = tree_store::TableTree::make(db->mem()->get_data_root(), store);
    auto def = directory->get_table("t", tree_store::TableType::Normal, kStrType, kBytesType.as_value());
    ASSERT_TRUE(def && *def && (*def)->table_root);
    auto root = store->get_page((*def)->table_root->root);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->bytes[0], tree_store::BRANCH);
    auto branch = tree_store::BranchAccessor::open(root->bytes, root->number, std::nullopt);
    leaf = branch->child_page(0);
    auto header = db->mem()->header_copy();
    where = leaf->address_range(header.page_size,
                                uint64_t(header.region_header_pages + header.region_max_data_pages) * header.page_size,
                                uint64_t(header.region_header_pages) * header.page_size);
  }
  disk->bytes[where.first] = 7;
  auto db = open_disk(disk);
  ASSERT_TRUE(db) << db.error().text();
  auto rx = db->begin_read();
  auto t = rx->open_table("t");
  ASSERT_TRUE(t);
  // The length is the root's entry count: no leaf is read for it.
  auto counted = t->len();
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, 2000u);
  // The walk reports the damaged leaf, at its start or as its first item.
  auto range = t->range();
  if (range) {
    auto first = range->next();
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_FALSE(range->next());  // the walk ends after its error
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(Recovery, DamagedSavedAllocatorStateIsNotTrusted) {
  auto disk = closed_history();
  std::vector<uint8_t> image = disk->image_at_sync(disk->sync_points.size() - 1);  // dirty
  uint64_t offset;
  {
    Calls ignored;
    auto probe = open_disk(CrashDisk::from_image(image), watching(ignored));
    ASSERT_TRUE(probe);
    auto directory = tree_store::TableTree::make(probe->mem()->get_system_root(), reader_page_store(probe->mem()));
    auto def = directory->get_table("allocator_state", tree_store::TableType::Normal,
                                    tree_store::kAllocatorStateKeyType, kBytesType.as_value());
    ASSERT_TRUE(def && *def && (*def)->table_root);
    auto h = probe->mem()->header_copy();
    offset = (*def)->table_root->root.address_range(
                 h.page_size, uint64_t(h.region_header_pages + h.region_max_data_pages) * h.page_size,
                 uint64_t(h.region_header_pages) * h.page_size).first;
  }
  image[offset + 200] ^= 0x5A;
  // The damaged state is not loaded; the walk then finds the damage in the
  // newest commit, which was two-phase, and refuses the file clearly.
  Calls calls;
  auto db = open_disk(CrashDisk::from_image(image), watching(calls));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "DB corrupted: Primary is corrupted despite 2-phase commit");
  EXPECT_EQ(calls.progress, (std::vector<double>{0.0}));
}

// A clean file with one damaged page number in its free-page records: the
// reads never touch them, but the first commit of a writable open would
// give that page back and fail, with the file already marked as needing
// repair, and the repair fails on the same record. The writable open
// refuses the file, naming the damage, and leaves it byte for byte as it
// was, so that it still opens for reading.
TEST(Recovery, DamagedFreePageRecordsFailAWritableOpenThatChangesNothing) {
  using tree_store::PageNumber;
  auto disk = closed_history();
  std::optional<uint64_t> offset;
  PageNumber unused;
  {
    // On a copy: a writable open knows which pages are in use.
    auto probe = open_disk(CrashDisk::from_image(disk->bytes), small_builder());
    ASSERT_TRUE(probe) << probe.error().text();
    offset = testing::first_freed_page_offset(*probe);
    for (uint32_t index = 0; index < 4096; ++index) {
      unused = PageNumber{0, index, 0};
      if (!probe->mem()->check_freeable(unused)) break;
    }
    ASSERT_FALSE(probe->mem()->check_freeable(unused));
  }
  ASSERT_TRUE(offset);
  struct Damage {
    const char* name;
    PageNumber listed;
    const char* says;
  };
  const Damage damages[] = {
      {"outside the file", PageNumber{0, 3, 12}, "lies outside the file"},
      {"not in use", unused, "is freed but not allocated"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::vector<uint8_t> image = disk->bytes;
    damage.listed.to_le_bytes(image.data() + *offset);
    auto damaged = CrashDisk::from_image(image);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Calls calls;
      auto db = open_disk(damaged, watching(calls));
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().text(), "DB corrupted: the free-page records are damaged: page " +
                                       damage.listed.text() + " " + damage.says);
      EXPECT_EQ(damaged->bytes, image);
    }
    Builder reading = small_builder();
    reading.read_only = true;
    auto read = Database::open_storage(test::crash_backend(damaged), false, reading);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read_all(*read, "t1").size(), 300u);
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A writable session that commits nothing (one that only reads, one whose
// small write transaction is aborted) leaves the file byte for byte as the
// open found it: the recovery mark set while it was open does not stay.
TEST(Recovery, AWritableSessionThatCommitsNothingLeavesTheFileByteForByte) {
  for (bool v3 : {false, true}) {
    SCOPED_TRACE(v3 ? "format 3" : "format 2");
    const auto disk = closed_history(v3);
    const std::vector<uint8_t> image = disk->bytes;
    Calls calls;
    {
      auto db = open_disk(disk, watching(calls, v3));
      ASSERT_TRUE(db) << db.error().text();
      EXPECT_EQ(read_all(*db, "t1").size(), 300u);
    }
    EXPECT_EQ(disk->bytes, image) << "a session that only read";
    {
      auto db = open_disk(disk, watching(calls, v3));
      ASSERT_TRUE(db) << db.error().text();
      auto write = db->begin_write();
      ASSERT_TRUE(write);
      {
        auto table = write->open_table("t1");
        ASSERT_TRUE(table);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(table->insert("new" + std::to_string(i), as_bytes("n")));
      }
      ASSERT_TRUE(write->abort());
    }
    EXPECT_EQ(disk->bytes, image) << "a session whose write was aborted";
  }
}

}  // namespace
}  // namespace vorn
