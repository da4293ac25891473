// Readers of committed snapshots over a real file read pages through the
// file's mapping: what they hold stays as it was while the writer reuses
// pages, and the file may be cut and grow again under them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "vorn/db_checker.h"
#include "vorn/db_harness.h"
#include "vorn/tree_store/page_store/file_backend/unix.h"
#include "support/temp_dir.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::read_all;
using testing::text_of;

class MappedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.path() / "mapped.vorn";
  }

  std::expected<Database, DatabaseError> open() { return Database::create_with(path_, testing::small_builder()); }

  static std::map<std::string, std::string> entries(int count, const std::string& tag) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < count; ++i) out["key" + std::to_string(i)] = tag + std::string(i % 300, 'v');
    return out;
  }

  vd_test::TempDir dir_{"vorn-mapped-reads"};
  fs::path path_;
};

TEST_F(MappedReads, AValueHeldAfterItsTransactionKeepsItsBytesAndItsPages) {
  auto old_values = entries(2000, "old");
  {
    auto first = open();
    ASSERT_TRUE(first) << first.error().text();
    put(*first, "t", old_values);
  }
  auto db = open();
  ASSERT_TRUE(db) << db.error().text();
  // Gets of a fresh open fill no read cache: they are mapped.
  size_t cached = db->mem()->storage().read_cache_used();
  {
    auto rx = db->begin_read();
    ASSERT_TRUE(rx);
    auto t = rx->open_table("t");
    ASSERT_TRUE(t);
    for (const auto& [key, value] : old_values) {
      auto got = t->get(key);
      ASSERT_TRUE(got && *got) << key;
      EXPECT_EQ(text_of(**got), value);
    }
  }
  EXPECT_EQ(db->mem()->storage().read_cache_used(), cached);
  std::optional<tree_store::AccessGuard> held;
  {
    auto rx = db->begin_read();
    ASSERT_TRUE(rx);
    auto t = rx->open_table("t");
    ASSERT_TRUE(t);
    auto got = t->get("key299");
    ASSERT_TRUE(got && *got);
    held = std::move(**got);
  }
  // The transaction is gone; its value alone keeps the snapshot's pages
  // from being freed and written again.
  for (int round = 0; round < 8; ++round) {
    put(*db, "t", entries(2000, "new" + std::to_string(round)), CommitDurability::BarrierSync);
  }
  EXPECT_EQ(text_of(*held), old_values.at("key299"));
  auto check = testing::check_database(*db);
  EXPECT_TRUE(check.ok()) << check.text();
  size_t listed = check.listed_free.size();
  EXPECT_GT(listed, 0u);

  held.reset();
  put(*db, "t", {{"key0", "after"}});
  put(*db, "t", {{"key1", "after"}});
  check = testing::check_database(*db);
  EXPECT_TRUE(check.ok()) << check.text();
  EXPECT_LT(check.listed_free.size(), listed);
}

// The resident bytes of the process's mappings of the file at `path`
// (from /proc/self/smaps). Only that file counts: the test program's own
// code pages, faulted in as new paths run, are mapped files too.
uint64_t resident_bytes_of(const fs::path& path) {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (!smaps) return 0;
  std::error_code ec;
  const std::string name = fs::canonical(path, ec).string();
  uint64_t total = 0;
  bool ours = false;
  char line[4096];
  while (std::fgets(line, sizeof line, smaps)) {
    std::string_view text(line);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    unsigned long long kb = 0;
    if (std::sscanf(line, "Rss: %llu kB", &kb) == 1) {
      if (ours) total += uint64_t(kb) * 1024;
    } else if (const size_t dash = text.find('-'); dash != std::string_view::npos && dash < text.find(' ')) {
      // A mapping's first line ("start-end perms offset dev inode path"):
      // its path, if any, is its last field.
      ours = text.size() >= name.size() && text.substr(text.size() - name.size()) == name;
    }
  }
  std::fclose(smaps);
  return total;
}

// Every entry the walk yields; the value under `kept_key` is kept in `keep`.
std::map<std::string, std::string> walk(Range& range, std::optional<tree_store::AccessGuard>* keep = nullptr,
                                        const std::string& kept_key = "") {
  std::map<std::string, std::string> seen;
  while (auto e = range.next()) {
    EXPECT_TRUE(*e);
    if (!*e) break;
    std::string key = text_of((*e)->first);
    seen[key] = text_of((*e)->second);
    if (keep && key == kept_key) *keep = std::move((*e)->second);
  }
  return seen;
}

// Pairs popped from committed leaves and from the transaction's own, held
// while their leaves are edited in place, drain, are freed and written
// again in the same transaction and in the next ones, keep what they held
// when popped.
TEST_F(MappedReads, PoppedPairsKeepTheirBytesWhileTheirPagesAreReused) {
  auto model = entries(2000, "old");
  {
    auto first = open();
    ASSERT_TRUE(first) << first.error().text();
    put(*first, "t", model);
  }
  auto db = open();
  ASSERT_TRUE(db) << db.error().text();
  std::vector<std::pair<tree_store::AccessGuard, tree_store::AccessGuard>> held;
  auto rewrite = [&](const std::string& tag) {
    std::map<std::string, std::string> other;
    for (int i = 0; i < 3000; ++i) other["other" + std::to_string(i)] = tag + std::string(i % 300, 'w');
    return other;
  };
  {
    auto tx = db->begin_write();
    ASSERT_TRUE(tx);
    {
      auto t = tx->open_table("t");
      ASSERT_TRUE(t);
      // Leaves of this transaction among the committed ones.
      for (int i = 0; i < 2000; i += 40) {
        std::string key = "key" + std::to_string(i) + "own";
        model[key] = "own" + std::string(i % 250, 'o');
        ASSERT_TRUE(t->insert(key, as_bytes(model[key])));
      }
      while (true) {
        auto popped = t->pop_first();
        ASSERT_TRUE(popped) << popped.error().text();
        if (!*popped) break;
        held.push_back(std::move(**popped));
        // A read drops the pairs popped so far from their leaf's bytes,
        // editing a leaf of this transaction in place.
        if (held.size() % 25 == 0) {
          ASSERT_TRUE(t->get("key999"));
        }
      }
      for (const auto& [key, value] : rewrite("same")) ASSERT_TRUE(t->insert(key, as_bytes(value)));
    }
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_EQ(held.size(), model.size());
  put(*db, "u", rewrite("next"));
  put(*db, "v", rewrite("after"));
  size_t i = 0;
  for (const auto& [key, value] : model) {
    ASSERT_EQ(text_of(held[i].first), key);
    ASSERT_EQ(text_of(held[i].second), value) << key;
    ++i;
  }
}

// A walk in key order reads committed pages as copies from the file: it
// maps none of them and fills no read cache, and a value it yielded keeps
// its bytes while the writer reuses the pages. A walk inside a write
// transaction sees that transaction's own pages.
TEST_F(MappedReads, WalksReadCopiesAndSeeTheirTransactionsOwnPages) {
  auto old_values = entries(20000, "old");
  {
    auto first = open();
    ASSERT_TRUE(first) << first.error().text();
    put(*first, "t", old_values);
  }
  const uint64_t file_len = fs::file_size(path_);
  auto db = open();
  ASSERT_TRUE(db) << db.error().text();
  size_t cached = db->mem()->storage().read_cache_used();
  uint64_t mapped_before = resident_bytes_of(path_);
  std::optional<tree_store::AccessGuard> held;
  {
    auto rx = db->begin_read();
    ASSERT_TRUE(rx);
    auto t = rx->open_table("t");
    ASSERT_TRUE(t);
    auto range = t->range();
    ASSERT_TRUE(range);
    EXPECT_EQ(walk(*range, &held, "key299"), old_values);
  }
  EXPECT_EQ(db->mem()->storage().read_cache_used(), cached);
  EXPECT_LT(resident_bytes_of(path_), mapped_before + file_len / 4);
  {
    // A point read maps its page: the measure above sees the file.
    auto rx = db->begin_read();
    ASSERT_TRUE(rx);
    auto t = rx->open_table("t");
    ASSERT_TRUE(t);
    auto got = t->get("key7");
    ASSERT_TRUE(got && *got);
    EXPECT_GT(resident_bytes_of(path_), mapped_before);
  }
  ASSERT_TRUE(held);
  for (int round = 0; round < 4; ++round) {
    put(*db, "t", entries(20000, "new" + std::to_string(round)), CommitDurability::BarrierSync);
  }
  EXPECT_EQ(text_of(*held), old_values.at("key299"));

  auto tx = db->begin_write();
  ASSERT_TRUE(tx);
  auto t = tx->open_table("t");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->insert("key5", as_bytes(std::string("own"))));
  ASSERT_TRUE(t->insert("key5a", as_bytes(std::string("added"))));
  auto range = t->range();
  ASSERT_TRUE(range);
  auto seen = walk(*range);
  EXPECT_EQ(seen.size(), old_values.size() + 1);
  EXPECT_EQ(seen["key5"], "own");
  EXPECT_EQ(seen["key5a"], "added");
  EXPECT_EQ(seen["key6"], "new3" + std::string(6, 'v'));
}

// The page store over a real file: regions of 64 pages, so that a commit
// cuts an emptied last region off the file.
TEST(MappedPageStore, PagesFollowTheFileAsItIsCutAndGrowsAgain) {
  using namespace tree_store::page_store;
  constexpr uint32_t PAGE = 4096;
  int fd = ::memfd_create("vorn_mapped_reads_test", 0);
  ASSERT_GE(fd, 0);
  auto backend = file_backend::FileBackend::make(fd);
  ASSERT_TRUE(backend);
  auto made = TransactionalMemory::make(std::move(*backend), true, PAGE, 64 * PAGE, 1 << 22, 1 << 22, false);
  ASSERT_TRUE(made) << made.error().text();
  TransactionalMemory& mem = **made;
  ASSERT_TRUE(mem.begin_writable());
  PageTrackerPolicy policy = PageTrackerPolicy::ignore();
  auto file_len = [&] { return uint64_t(::lseek(fd, 0, SEEK_END)); };
  // A committed run of 64 pages filled with one byte.
  auto committed_run = [&](uint8_t fill, uint64_t id) {
    PageNumber number;
    {
      auto page = mem.allocate(64 * PAGE, policy);
      EXPECT_TRUE(page);
      std::ranges::fill(page->memory_mut(), fill);
      number = page->get_page_number();
    }
    EXPECT_TRUE(mem.commit(std::nullopt, std::nullopt, std::nullopt, id, false, true));
    return number;
  };
  auto all_are = [](std::span<const uint8_t> bytes, uint8_t fill) {
    return std::ranges::all_of(bytes, [&](uint8_t b) { return b == fill; });
  };
  uint64_t before_growth = file_len();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(mem.allocate(64 * PAGE - 1, policy));
  PageNumber extra = committed_run(0x55, 1);
  uint64_t grown = file_len();
  ASSERT_GT(grown, before_growth);
  auto held = mem.get_mapped_page(extra);
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(all_are(**held, 0x55));

  // Freed and cut off: a reader still holding the bytes (only a damaged
  // file leads one there) finds zeros, not a fault; a new read is refused
  // with the usual error.
  ASSERT_TRUE(mem.free(extra, policy));
  ASSERT_TRUE(mem.commit(std::nullopt, std::nullopt, std::nullopt, 2, false, true));
  ASSERT_LT(file_len(), grown);
  EXPECT_TRUE(all_are(**held, 0));
  auto refused = mem.get_mapped_page(extra);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "DB corrupted: page " + extra.text() + " lies outside the file");

  // Grown again, the new part is mapped to the file, not left as zeros.
  PageNumber again = committed_run(0x66, 3);
  auto fresh = mem.get_mapped_page(again);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_TRUE(all_are(**fresh, 0x66));
}

}  // namespace
}  // namespace vorn
