// Database-level crash sweeps. A crash is cut after every write of a
// repair at open and of a commit that grows the file (also with a write
// buffer so small that the commit writes leaves ahead): with everything
// before the cut on disk (a killed process), with the length changes since
// the last sync lost, and with only the header writes since the last sync
// (the rest lost). Every reopen is checked with the engine's own
// verification and a read of every committed key, then takes a commit that
// reuses pages and is checked again after a clean close. A table of
// single-bit flips in both commit slots of a cleanly closed file follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vorn/db_harness.h"
#include "vorn/tree_store/page_store/xxh3.h"

namespace vorn {
namespace {

using test::CrashDisk;
using testing::open_disk;
using testing::put;
using testing::read_all;
using Contents = std::map<std::string, std::string>;

constexpr size_t SLOT0 = 64;
constexpr size_t SLOT_SIZE = 128;
constexpr size_t HEADER_FLAGS = 9;

// Small regions (256 data pages), so that files of a few MiB span regions
// and commits grow them.
Builder sweep_builder(bool save_state = false) {
  Builder b = testing::small_builder();
  b.region_size = uint64_t(1) << 20;
  b.save_allocator_state_at_commit = save_state;
  return b;
}

// Entries of commit `round`: overwrites of earlier keys (freeing their
// pages) and new keys, values from a few bytes to several pages.
Contents round_entries(int round, int count = 60) {
  Contents out;
  for (int i = 0; i < count; ++i) {
    int key = (round * 37 + i * 11) % (count * 3);
    size_t len = i % 9 == 0 ? 5000 + size_t(round * 131 % 3000) : size_t(10 + (round * 7 + i * 13) % 700);
    std::string value = std::to_string(round);
    value.append(len, char('a' + (round + i) % 26));
    std::string name = "k";
    name += std::to_string(key);
    out[std::move(name)] = std::move(value);
  }
  return out;
}

void add(Contents& into, const Contents& more) {
  for (const auto& [k, v] : more) into[k] = v;
}

// The writes of one operation on the disk: its log from `start` on, and
// the image when it began (every earlier operation synchronised).
struct Recording {
  std::vector<uint8_t> before;
  size_t start = 0;
};

enum class Cut { Prefix, LengthLost, HeaderOnly };
const char* cut_name(Cut how) {
  switch (how) {
    case Cut::Prefix: return "prefix";
    case Cut::LengthLost: return "length lost";
    case Cut::HeaderOnly: return "header only";
  }
  return "";
}

// The image a crash leaves once the first `cut` operations of the log ran.
std::vector<uint8_t> image_at_cut(const CrashDisk& disk, const Recording& rec, size_t cut, Cut how) {
  // A sync recorded at the cut had not completed yet: the crash struck
  // before it (the image with it completed is the prefix one).
  size_t synced = rec.start;
  for (size_t point : disk.sync_points) {
    if (point >= rec.start && point < cut) synced = std::max(synced, point);
  }
  std::vector<uint8_t> image = rec.before;
  for (size_t i = rec.start; i < synced; ++i) CrashDisk::apply(image, disk.log[i], nullptr, false);
  size_t synced_len = image.size();
  for (size_t i = synced; i < cut; ++i) {
    const CrashDisk::Op& op = disk.log[i];
    if (how == Cut::HeaderOnly && !(op.is_write && op.offset == 0)) continue;
    if (how == Cut::LengthLost && !op.is_write) continue;
    CrashDisk::apply(image, op, nullptr, false);
  }
  // A length that did not reach the disk takes the writes past it along.
  if (how != Cut::Prefix) image.resize(synced_len);
  return image;
}

Contents read_checked(const Database& db, const std::string& where) {
  Contents contents;
  auto rx = db.begin_read();
  EXPECT_TRUE(rx) << where;
  if (!rx) return contents;
  auto table = rx->open_table("t");
  if (!table) return contents;
  contents = read_all(*table);
  for (const auto& [k, v] : contents) {
    auto got = table->get(k);
    EXPECT_TRUE(got && *got && testing::text_of(**got) == v) << where << ": key " << k;
  }
  return contents;
}

void expect_verified(const Database& db, const std::string& where) {
  auto verified = verify_primary_checksums(db.mem());
  ASSERT_TRUE(verified) << where << ": " << verified.error().text();
  EXPECT_TRUE(*verified) << where << ": the newest commit does not verify";
}

// Opens the image, which must hold one of the allowed contents, commits
// more over it and checks the result again after a clean close.
void check_reopen(std::vector<uint8_t> image, const Builder& builder, const std::vector<Contents>& allowed,
                  const std::string& where) {
  auto disk = CrashDisk::from_image(std::move(image));
  Contents expected;
  {
    auto db = open_disk(disk, builder);
    ASSERT_TRUE(db) << where << ": " << db.error().text();
    expect_verified(*db, where);
    Contents contents = read_checked(*db, where);
    ASSERT_TRUE(std::find(allowed.begin(), allowed.end(), contents) != allowed.end())
        << where << ": " << contents.size() << " entries, not a committed state";
    Contents more = round_entries(99, 80);
    put(*db, "t", more);
    expected = contents;
    add(expected, more);
  }
  auto db = open_disk(disk, builder);
  ASSERT_TRUE(db) << where << " (after a commit): " << db.error().text();
  expect_verified(*db, where + " (after a commit)");
  ASSERT_EQ(read_checked(*db, where), expected) << where << " (after a commit)";
}

void sweep(const CrashDisk& disk, const Recording& rec, size_t end, const Builder& builder,
           const std::vector<Contents>& allowed, const std::string& what) {
  std::set<tree_store::page_store::Checksum> seen;  // each distinct image is checked once
  for (size_t cut = rec.start; cut <= end; ++cut) {
    for (Cut how : {Cut::Prefix, Cut::LengthLost, Cut::HeaderOnly}) {
      std::string where = what + ", cut after " + std::to_string(cut - rec.start) + " of " +
                          std::to_string(end - rec.start) + " (" + cut_name(how) + ")";
      std::vector<uint8_t> image = image_at_cut(disk, rec, cut, how);
      if (!seen.insert(tree_store::page_store::hash128_with_seed(image, 0)).second) continue;
      check_reopen(std::move(image), builder, allowed, where);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A database over several regions with freed pages, closed in order; its
// contents, and its image as an unclean end would have left it (every
// commit durable, the handle never closed).
struct History {
  std::shared_ptr<CrashDisk> disk = std::make_shared<CrashDisk>();
  Contents contents;
  std::vector<uint8_t> dirty;
};

History history(const Builder& builder, int rounds) {
  History h;
  auto db = open_disk(h.disk, builder);
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return h;
  for (int round = 0; round < rounds; ++round) {
    Contents entries = round_entries(round);
    put(*db, "t", entries, round % 2 ? CommitDurability::BarrierSync : CommitDurability::FullSync);
    add(h.contents, entries);
  }
  h.dirty = h.disk->bytes;
  return h;
}

TEST(CrashSweep, RepairAtOpen) {
  for (bool save_state : {false, true}) {
    SCOPED_TRACE(save_state ? "allocator state saved at commit" : "plain commits");
    Builder builder = sweep_builder(save_state);
    // The file as an unclean end leaves it: every commit durable, the
    // handle never closed.
    History h = history(builder, 12);
    std::vector<uint8_t> dirty = h.dirty;
    Contents contents = h.contents;
    ASSERT_TRUE(dirty[HEADER_FLAGS] & 2) << "the image is of a dirty file";
    ASSERT_GT(dirty.size(), 1u << 20) << "more than one region";
    // The open repairs (or loads the saved state), commits and closes.
    auto disk = CrashDisk::from_image(dirty);
    Recording rec{dirty, 0};
    {
      auto db = open_disk(disk, builder);
      ASSERT_TRUE(db) << db.error().text();
    }
    sweep(*disk, rec, disk->log.size(), builder, {contents}, "repair");
  }
}

struct GrowthCase {
  const char* name;
  CommitDurability durability;
  bool save_state;
  // A write buffer so small that the commit writes its leaves ahead.
  bool early_writes = false;
};

void sweep_growing_commit(const GrowthCase& c) {
  {
    Builder builder = sweep_builder(c.save_state);
    if (c.early_writes) builder.write_cache_bytes = tree_store::page_store::EARLY_WRITE_BATCH_SHARE * 4096;
    History h = history(builder, 4);
    auto disk = h.disk;
    Contents contents = h.contents;
    auto db = open_disk(disk, builder);
    ASSERT_TRUE(db) << db.error().text();
    // Commits until one grows the file.
    Recording rec;
    Contents after;
    size_t end = 0;
    int hints = 0;
    for (int round = 10; round < 200 && end == 0; ++round) {
      ASSERT_FALSE(disk->sync_points.empty());
      ASSERT_EQ(disk->sync_points.back(), disk->log.size()) << "the last commit is durable";
      rec = Recording{disk->bytes, disk->log.size()};
      hints = disk->writeback_hints;
      uint64_t len_before = disk->bytes.size();
      after = contents;
      Contents entries = round_entries(round, 120);
      add(after, entries);
      put(*db, "t", entries, c.durability);
      if (disk->bytes.size() > len_before) {
        end = disk->log.size();
      } else {
        contents = after;
      }
    }
    ASSERT_NE(end, 0u) << "no commit grew the file";
    bool resized = std::any_of(disk->log.begin() + rec.start, disk->log.begin() + end,
                               [](const CrashDisk::Op& op) { return !op.is_write; });
    ASSERT_TRUE(resized);
    if (c.early_writes) {
      EXPECT_GT(disk->writeback_hints, hints) << "no leaf was written ahead";
    }
    if (c.save_state) {
      // The two phases' syncs carry the new length too: a growth adds none.
      auto syncs = std::count_if(disk->sync_points.begin(), disk->sync_points.end(),
                                 [&](size_t point) { return point > rec.start && point <= end; });
      EXPECT_EQ(syncs, 2);
    }
    sweep(*disk, rec, end, builder, {contents, after}, c.name);
  }
}

TEST(CrashSweep, CommitThatGrowsTheFileAtBarrierStrength) {
  sweep_growing_commit({"barrier", CommitDurability::BarrierSync, false});
}

TEST(CrashSweep, CommitThatGrowsTheFileAtFullStrength) {
  sweep_growing_commit({"full sync", CommitDurability::FullSync, false});
}

TEST(CrashSweep, CommitThatGrowsTheFileWritingLeavesAhead) {
  sweep_growing_commit({"barrier, leaves written ahead", CommitDurability::BarrierSync, false, true});
  sweep_growing_commit({"barrier, leaves written ahead, allocator state saved", CommitDurability::BarrierSync,
                        true, true});
}

TEST(CrashSweep, CommitThatGrowsTheFileSavingTheAllocatorState) {
  sweep_growing_commit({"barrier, allocator state saved", CommitDurability::BarrierSync, true});
  sweep_growing_commit({"full sync, allocator state saved", CommitDurability::FullSync, true});
}

// Every byte of both commit slots of a cleanly closed file, one bit each.
// A damaged primary slot is never trusted: the open is refused with a clear
// error and changes nothing. A damaged secondary slot does not hide any
// committed data, and it is never signed anew: its bytes stay as damaged.
TEST(CrashSweep, SingleBitFlipsInTheCommitSlotsOfACleanFile) {
  History h = history(testing::small_builder(), 6);
  const Contents& contents = h.contents;
  std::vector<uint8_t> clean = h.disk->bytes;
  ASSERT_FALSE(clean[HEADER_FLAGS] & 2) << "closed cleanly";
  size_t primary = clean[HEADER_FLAGS] & 1;
  int refused = 0, opened = 0;
  for (size_t slot : {size_t(0), size_t(1)}) {
    for (size_t byte = 0; byte < SLOT_SIZE; ++byte) {
      size_t at = SLOT0 + slot * SLOT_SIZE + byte;
      uint8_t bit = uint8_t(1u << (byte % 8));
      std::string where = std::string(slot == primary ? "primary" : "secondary") + " slot byte " +
                          std::to_string(byte);
      std::vector<uint8_t> image = clean;
      image[at] ^= bit;
      auto disk = CrashDisk::from_image(image);
      auto db = open_disk(disk, testing::small_builder());
      if (!db) {
        ++refused;
        std::string text = db.error().text();
        EXPECT_TRUE(text == "DB corrupted: Primary is corrupted despite 2-phase commit" ||
                    text.starts_with("DB corrupted: Expected file format version <= 3, found"))
            << where << ": " << text;
        EXPECT_EQ(disk->bytes, image) << where << ": a refused open wrote to the file";
        continue;
      }
      ++opened;
      EXPECT_NE(slot, primary) << where << ": opened over a damaged primary slot";
      expect_verified(*db, where);
      EXPECT_EQ(read_checked(*db, where), contents) << where;
      std::vector<uint8_t> stored(disk->bytes.begin() + SLOT0 + slot * SLOT_SIZE,
                                  disk->bytes.begin() + SLOT0 + (slot + 1) * SLOT_SIZE);
      std::vector<uint8_t> damaged(image.begin() + SLOT0 + slot * SLOT_SIZE,
                                   image.begin() + SLOT0 + (slot + 1) * SLOT_SIZE);
      EXPECT_EQ(stored, damaged) << where << ": the damaged slot was signed anew";
    }
  }
  EXPECT_GE(refused, int(SLOT_SIZE));
  EXPECT_GT(opened, 100);
}

}  // namespace
}  // namespace vorn
