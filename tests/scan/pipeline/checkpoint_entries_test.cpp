#include "scan/pipeline/checkpoint_entries.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "graph/store_fixture.h"

namespace {

// A listing of 40,000 records: more than two of the builder's runs and
// several of the writer's. Paths are not in listing order, so the writer
// sorts; the unhashed ones (no entry) include a stretch longer than a run,
// so a run with no entry at all sits between runs with some; a few paths
// are listed twice.
struct Listing {
  static constexpr std::size_t kCount = 40'000;
  std::vector<std::string> paths, hashes;
  std::vector<scan::walk::FileRecord> records;

  Listing() {
    paths.reserve(kCount);
    hashes.reserve(kCount);
    records.resize(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      // Every thousandth path repeats the one before it.
      paths.push_back(i % 1000 == 500 ? paths.back()
                                      : fmt::format("d{:02}/f{:05}.bin", i % 37, (i * 7919) % kCount));
      hashes.push_back(fmt::format("{:064x}", i * 2654435761u));
      scan::walk::FileRecord& r = records[i];
      r.relative_path = paths.back();
      r.size = i * 3;
      r.modified_at = {i % 11 == 0 ? -static_cast<std::int64_t>(i) : 1'700'000'000 + static_cast<std::int64_t>(i),
                       static_cast<std::uint32_t>(i * 997 % 1'000'000'000)};
      const bool hashed = i % 7 != 3 && (i < 15'000 || i >= 34'000);
      if (hashed) r.blake3_hash = std::string_view(hashes.back());
      r.blake3_hash_is_sampled = i % 5 == 0;
    }
  }

  // What the checkpoint of the listing holds, made one record at a time
  // in listing order: its entries' keys and values, the later of two
  // entries of one path winning.
  std::map<std::string, std::string> expected() const {
    std::map<std::string, std::string> stored;
    for (const scan::walk::FileRecord& r : records) {
      if (!r.blake3_hash) continue;
      stored[fmt::format("::file::{}", r.relative_path)] = fmt::format(
          R"({{"relative_path":"{}","mtime_secs":{},"mtime_nanos":{},"size":{},"blake3_hash":"{}",)"
          R"("blake3_is_sampled":{}}})",
          r.relative_path, r.modified_at.seconds, r.modified_at.nanos, r.size, *r.blake3_hash,
          r.blake3_hash_is_sampled);
    }
    return stored;
  }
};

class CheckpointEntries : public graph_test::StoreTest {};

TEST_F(CheckpointEntries, ASavedCheckpointHoldsWhatASerialBuildWouldStore) {
  const Listing listing;
  const std::vector<graph::CheckpointEntryView> entries = scan::pipeline::checkpoint_entries(listing.records);

  // One entry per hashed record, in listing order.
  std::vector<const scan::walk::FileRecord*> hashed;
  for (const auto& r : listing.records) {
    if (r.blake3_hash) hashed.push_back(&r);
  }
  ASSERT_EQ(entries.size(), hashed.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].relative_path, hashed[i]->relative_path) << i;
    ASSERT_EQ(entries[i].relative_path.data(), hashed[i]->relative_path.data()) << i;  // a view, not a copy
  }

  ASSERT_TRUE(store().save_scan_checkpoint_views("/r", entries, graph::BatchSync::Deferred));
  auto stored = graph_test::dump(store(), "scan_checkpoint");
  ASSERT_FALSE(stored.empty());
  const auto [meta_key, meta] = stored.back();
  stored.pop_back();
  EXPECT_EQ(meta_key, "::meta::");
  EXPECT_TRUE(meta.ends_with(fmt::format(R"("file_count":{}}})", entries.size()))) << meta;

  const std::map<std::string, std::string> expected = listing.expected();
  ASSERT_EQ(stored.size(), expected.size());
  auto want = expected.begin();
  for (const auto& [key, value] : stored) {
    ASSERT_EQ(key, want->first);
    ASSERT_EQ(value, want->second) << key;
    ++want;
  }
}

TEST_F(CheckpointEntries, NoRecordsOrNoneHashedGiveNoEntries) {
  EXPECT_TRUE(scan::pipeline::checkpoint_entries({}).empty());
  std::vector<scan::walk::FileRecord> unhashed(20'000);
  EXPECT_TRUE(scan::pipeline::checkpoint_entries(unhashed).empty());
}

}  // namespace
