// An in-memory storage backend for tests that simulates crashes.
//
// A CrashDisk keeps the log of every write and length change with the
// points where the storage was synchronised. image_after_crash() rebuilds
// what a disk could hold after a crash at a given point: everything up to
// the last completed sync, plus any subset of the operations pending since,
// each write optionally torn at 512-byte sectors, each length change kept
// or lost. Several CrashBackends may share one disk; the disk outlives them.
//
// It also counts calls and can be told to fail every call from a given
// operation on, to drive the sticky I/O failure paths. Reads may run from
// several threads while nothing changes the disk's length.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "vorn/tree_store/page_store/cached_file.h"

namespace vorn::test {

struct CrashDisk {
  struct Op {
    bool is_write = true;
    uint64_t offset = 0;  // write: offset; length change: new length
    std::vector<uint8_t> data;
  };

  std::vector<uint8_t> bytes;       // the current image
  std::vector<Op> log;              // every write and length change
  std::vector<size_t> sync_points;  // log size at each completed sync
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> syncs{0};
  std::atomic<int> writeback_hints{0};
  int fail_after_ops = -1;  // >= 0: calls fail once this many more have run

  static std::shared_ptr<CrashDisk> from_image(std::vector<uint8_t> image) {
    auto disk = std::make_shared<CrashDisk>();
    disk->bytes = std::move(image);
    return disk;
  }

  // The operations between sync number `sync_index` (0 = the start) and the
  // next sync, or the end of the log.
  std::pair<size_t, size_t> pending_range(size_t sync_index) const {
    size_t begin = sync_index == 0 ? 0 : sync_points[sync_index - 1];
    size_t end = sync_index < sync_points.size() ? sync_points[sync_index] : log.size();
    return {begin, end};
  }

  // The image once `sync_index` syncs were complete, with nothing pending.
  std::vector<uint8_t> image_at_sync(size_t sync_index) const {
    std::vector<uint8_t> image;
    for (size_t i = 0; i < pending_range(sync_index).first; ++i) apply(image, log[i], nullptr, false);
    return image;
  }

  // The image after a crash that struck once `sync_index` syncs were
  // complete. `start` is the image at sync `start_sync` (image_at_sync),
  // so long logs need not be replayed from the beginning every time.
  // `keep` is the chance of each pending operation surviving; `tear` lets
  // each surviving write keep only some of its sectors.
  std::vector<uint8_t> image_after_crash(std::vector<uint8_t> start, size_t start_sync,
                                         size_t sync_index, std::mt19937& rng, double keep,
                                         bool tear) const {
    auto [begin, end] = pending_range(sync_index);
    std::vector<uint8_t> image = std::move(start);
    for (size_t i = pending_range(start_sync).first; i < begin; ++i) apply(image, log[i], nullptr, false);
    std::bernoulli_distribution survive(keep);
    for (size_t i = begin; i < end; ++i) {
      if (survive(rng)) apply(image, log[i], &rng, tear);
    }
    return image;
  }

  static void apply(std::vector<uint8_t>& image, const Op& op, std::mt19937* rng, bool tear) {
    if (!op.is_write) {
      image.resize(op.offset, 0);
      return;
    }
    if (image.size() < op.offset + op.data.size()) image.resize(op.offset + op.data.size(), 0);
    for (size_t pos = 0; pos < op.data.size();) {
      // Sector boundaries are absolute: 512-byte units of the file.
      uint64_t sector_end = ((op.offset + pos) / 512 + 1) * 512 - op.offset;
      size_t n = std::min<size_t>(op.data.size() - pos, sector_end - pos);
      if (!tear || !rng || (*rng)() % 4 != 0) {
        std::copy(op.data.begin() + pos, op.data.begin() + pos + n, image.begin() + op.offset + pos);
      }
      pos += n;
    }
  }

  bool should_fail() {
    if (fail_after_ops < 0) return false;
    if (fail_after_ops == 0) return true;
    --fail_after_ops;
    return false;
  }
};

class CrashBackend final : public tree_store::page_store::StorageBackend {
 public:
  explicit CrashBackend(std::shared_ptr<CrashDisk> disk) : disk_(std::move(disk)) {}

  std::expected<uint64_t, IoError> len() const override {
    if (disk_->should_fail()) return std::unexpected(IoError::from_errno(EIO));
    return disk_->bytes.size();
  }

  std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override {
    if (disk_->should_fail()) return std::unexpected(IoError::from_errno(EIO));
    ++disk_->reads;
    if (offset + len > disk_->bytes.size()) return std::unexpected(IoError::unexpected_eof());
    return std::vector<uint8_t>(disk_->bytes.begin() + offset, disk_->bytes.begin() + offset + len);
  }

  std::expected<void, IoError> set_len(uint64_t len) override {
    if (disk_->should_fail()) return std::unexpected(IoError::from_errno(EIO));
    disk_->bytes.resize(len, 0);
    disk_->log.push_back({false, len, {}});
    return {};
  }

  std::expected<void, IoError> sync_data(bool) override {
    if (disk_->should_fail()) return std::unexpected(IoError::from_errno(EIO));
    ++disk_->syncs;
    disk_->sync_points.push_back(disk_->log.size());
    return {};
  }

  std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    if (disk_->should_fail()) return std::unexpected(IoError::from_errno(EIO));
    ++disk_->writes;
    CrashDisk::Op op{true, offset, std::vector<uint8_t>(data.begin(), data.end())};
    CrashDisk::apply(disk_->bytes, op, nullptr, false);
    disk_->log.push_back(std::move(op));
    return {};
  }

  // Counted only: what the disk keeps after a crash never depends on it.
  void start_writeback() override { ++disk_->writeback_hints; }

  std::string describe() const override { return "CrashBackend { disk: in memory }"; }

 private:
  std::shared_ptr<CrashDisk> disk_;
};

inline std::unique_ptr<CrashBackend> crash_backend(const std::shared_ptr<CrashDisk>& disk) {
  return std::make_unique<CrashBackend>(disk);
}

}  // namespace vorn::test
