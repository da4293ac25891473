// Storage in memory under a graph store for the durability tests: it counts
// the synchronisations the engine asks for and keeps, at each of them, an
// image of its bytes: what a crash right after that synchronisation would
// leave on the disk; it can also be told to fail writes. Used by one test
// thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "graph/store.h"
#include "vorn/db.h"
#include "vorn/tree_store/page_store/cached_file.h"

namespace graph_test {

struct SyncCounts {
  int barrier = 0;
  int full = 0;
  bool operator==(const SyncCounts&) const = default;
};

// What the storage saw: the synchronisations of commits, and the bytes as
// of the latest synchronisation of any kind. With `writes_left` set, that
// many more writes succeed; every write after them fails with an I/O error.
struct StorageRecord {
  SyncCounts syncs;
  std::vector<std::uint8_t> synced;
  std::optional<int> writes_left;
};

class CountingStorage final : public vorn::tree_store::page_store::StorageBackend {
 public:
  explicit CountingStorage(std::shared_ptr<StorageRecord> record, std::vector<std::uint8_t> bytes = {})
      : record_(std::move(record)), bytes_(std::move(bytes)) {}
  std::expected<uint64_t, vorn::IoError> len() const override { return bytes_.size(); }
  std::expected<std::vector<uint8_t>, vorn::IoError> read(uint64_t offset, size_t len) const override {
    if (offset + len > bytes_.size()) return std::unexpected(vorn::IoError::unexpected_eof());
    return std::vector<uint8_t>(bytes_.begin() + offset, bytes_.begin() + offset + len);
  }
  std::expected<void, vorn::IoError> set_len(uint64_t len) override {
    if (len > bytes_.size()) grown_ = true;
    bytes_.resize(len);
    return {};
  }
  // The engine makes a new length durable before it relies on it; that sync
  // belongs to the growth, not to a commit, and is not counted here.
  std::expected<void, vorn::IoError> sync_data(bool barrier_only) override {
    record_->synced = bytes_;
    if (std::exchange(grown_, false)) return {};
    ++(barrier_only ? record_->syncs.barrier : record_->syncs.full);
    return {};
  }
  std::expected<void, vorn::IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    if (record_->writes_left && (*record_->writes_left)-- <= 0) return std::unexpected(vorn::IoError::from_errno(EIO));
    if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size());
    std::copy(data.begin(), data.end(), bytes_.begin() + offset);
    return {};
  }
  std::string describe() const override { return "CountingStorage"; }

 private:
  std::shared_ptr<StorageRecord> record_;
  std::vector<uint8_t> bytes_;
  bool grown_ = false;
};

// A store over `storage`, created fresh or opened as it is.
inline std::optional<graph::GraphStore> store_over(std::unique_ptr<CountingStorage> storage, bool create) {
  auto db = vorn::Database::open_storage(std::move(storage), create, vorn::Database::builder());
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return std::nullopt;
  auto store = graph::GraphStore::over_database(std::make_unique<vorn::Database>(std::move(*db)));
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return std::nullopt;
  return std::move(*store);
}

// A store over fresh counting storage that reports to `record`.
inline std::optional<graph::GraphStore> counted_store(const std::shared_ptr<StorageRecord>& record) {
  return store_over(std::make_unique<CountingStorage>(record), true);
}

// The store a crash right after the latest synchronisation would leave,
// opened from a copy of the bytes synchronised then.
inline std::optional<graph::GraphStore> store_after_crash(const StorageRecord& record) {
  return store_over(std::make_unique<CountingStorage>(std::make_shared<StorageRecord>(), record.synced), false);
}

}  // namespace graph_test
