#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "graph/store.h"
#include "graph/store_fixture.h"

namespace {

using graph_test::dump;
using graph_test::put_raw;
using Entries = std::vector<graph::CheckpointEntry>;

class Checkpoint : public graph_test::StoreTest {
 protected:
  std::optional<Entries> load(std::string_view root) {
    auto loaded = store().load_scan_checkpoint(root);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : std::nullopt;
  }
};

graph::CheckpointEntry entry(std::string path, std::uint64_t size = 1) {
  return {std::move(path), 1709647629, 5, size, std::string(64, 'e'), false};
}

TEST_F(Checkpoint, NoneUntilSavedAndOnlyForTheSameRootByteForByte) {
  EXPECT_FALSE(load("/data/photos"));
  ASSERT_TRUE(store().save_scan_checkpoint("/data/photos", Entries{}));
  auto loaded = load("/data/photos");
  ASSERT_TRUE(loaded);  // an empty list, not none
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(load("/data/photos/"));
  EXPECT_FALSE(load("/data/Photos"));

  auto stored = dump(store(), "scan_checkpoint");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "::meta::");
  EXPECT_TRUE(stored[0].second.starts_with(R"({"root":"/data/photos","created_at":")"));
  EXPECT_TRUE(stored[0].second.ends_with(R"(+00:00","file_count":0})"));
}

TEST_F(Checkpoint, EntriesLoadInPathOrderAndASecondSaveReplacesTheFirst) {
  ASSERT_TRUE(store().save_scan_checkpoint("/r", Entries{entry("z.txt"), entry("a.txt"),
                                                         entry("m/n.txt")}));
  EXPECT_EQ(load("/r"), (Entries{entry("a.txt"), entry("m/n.txt"), entry("z.txt")}));

  // A repeated path keeps the later entry; the header counts both.
  ASSERT_TRUE(store().save_scan_checkpoint("/r", Entries{entry("b.txt", 1), entry("b.txt", 2)}));
  EXPECT_EQ(load("/r"), (Entries{entry("b.txt", 2)}));
  auto stored = dump(store(), "scan_checkpoint");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[1].second.ends_with(R"("file_count":2})"));
}

TEST_F(Checkpoint, PathComesFromTheKeyAndForeignKeysAreSkipped) {
  ASSERT_TRUE(store().save_scan_checkpoint("/r", Entries{entry("a/b.txt")}));
  put_raw(store(), "scan_checkpoint", "::file::a/c.txt",
          R"({"relative_path":"elsewhere","mtime_secs":-1,"mtime_nanos":0,"size":9,)"
          R"("blake3_hash":"","blake3_is_sampled":true})");
  put_raw(store(), "scan_checkpoint", "::other::x", "not json");
  auto loaded = load("/r");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1].relative_path, "a/c.txt");
  EXPECT_EQ((*loaded)[1].mtime_secs, -1);
}

TEST_F(Checkpoint, DamagedRecordsFailWithSerialization) {
  // A header whose count is absurd still loads.
  put_raw(store(), "scan_checkpoint", "::meta::",
          R"({"root":"/r","created_at":"2024-03-05T14:07:09+00:00","file_count":18446744073709551615})");
  EXPECT_TRUE(load("/r"));

  put_raw(store(), "scan_checkpoint", "::file::x", R"({"relative_path":"x"})");
  auto damaged = store().load_scan_checkpoint("/r");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "serialization: missing field `mtime_secs` at line 1 column 21");

  put_raw(store(), "scan_checkpoint", "::meta::", R"({"root":"/r"})");
  ASSERT_FALSE(store().load_scan_checkpoint("/r"));
}

TEST_F(Checkpoint, FailedSaveLeavesTheEarlierCheckpoint) {
  ASSERT_TRUE(store().save_scan_checkpoint("/r", Entries{entry("a")}));
  auto failed = store().save_scan_checkpoint("/s", Entries{entry("b"), entry("bad\xff")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, graph::StoreError::Kind::Serialization);
  EXPECT_EQ(load("/r"), Entries{entry("a")});
  EXPECT_FALSE(load("/s"));
}

// Enough entries to be encoded and inserted in several runs: they still
// load in path order with the later of one path winning, whether saved from
// entries or from views of them, and a refused entry in a later run fails
// the save with its own path, leaving the earlier checkpoint.
TEST_F(Checkpoint, LargeSavesKeepOrderAndRefuseTheBadEntry) {
  constexpr int kCount = 20000;
  Entries entries;
  for (int i = 0; i < kCount; ++i) entries.push_back(entry(fmt::format("f{:05}", (i * 7919) % kCount), 1));
  entries.push_back(entry("f00017", 2));
  ASSERT_TRUE(store().save_scan_checkpoint("/r", entries));
  auto loaded = load("/r");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), static_cast<std::size_t>(kCount));
  for (std::size_t i = 0; i < loaded->size(); ++i) {
    ASSERT_EQ((*loaded)[i].relative_path, fmt::format("f{:05}", i));
    ASSERT_EQ((*loaded)[i].size, i == 17 ? 2u : 1u);
  }
  // Every stored record but the header, whose time differs from save to save.
  auto entry_records = [&] {
    auto records = dump(store(), "scan_checkpoint");
    std::erase_if(records, [](const auto& record) { return record.first == "::meta::"; });
    return records;
  };
  const auto from_entries = entry_records();
  ASSERT_EQ(from_entries.size(), static_cast<std::size_t>(kCount));

  std::vector<graph::CheckpointEntryView> views;
  for (const auto& e : entries) views.push_back(graph::view_of(e));
  // The count told after each run grows to every entry written.
  std::vector<std::uint64_t> told;
  ASSERT_TRUE(store().save_scan_checkpoint_views("/r", views, graph::BatchSync::Deferred, {},
                                                 [&told](std::uint64_t written) { told.push_back(written); }));
  EXPECT_EQ(entry_records(), from_entries);
  ASSERT_GT(told.size(), 1u);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_EQ(told.back(), views.size());

  Entries bad = entries;
  bad[15000].relative_path = "zbad\xff";  // last in key order: refused in the last run
  auto failed = store().save_scan_checkpoint("/s", bad, graph::BatchSync::Deferred);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "serialization: checkpoint entry zbad\xEF\xBF\xBD contains invalid UTF-8 characters");
  EXPECT_EQ(load("/r"), loaded);
}

// A deferred save of more entries than one transaction takes is committed
// in parts: every entry is there once it returns, in path order.
TEST_F(Checkpoint, DeferredSaveInPartsKeepsEveryEntry) {
  constexpr int kCount = 70000;
  Entries entries;
  for (int i = 0; i < kCount; ++i) entries.push_back(entry(fmt::format("f{:05}", (i * 7919) % kCount), i % 3));
  ASSERT_TRUE(store().save_scan_checkpoint("/r", Entries{entry("old")}));
  ASSERT_TRUE(store().save_scan_checkpoint("/r", entries, graph::BatchSync::Deferred));
  auto loaded = load("/r");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), static_cast<std::size_t>(kCount));
  for (std::size_t i = 0; i < loaded->size(); ++i) {
    ASSERT_EQ((*loaded)[i].relative_path, fmt::format("f{:05}", i));
  }
}

}  // namespace
