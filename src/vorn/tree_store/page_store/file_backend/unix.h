// FileBackend: the storage backend over one database file, held under an
// exclusive advisory lock (flock) for the backend's whole life. Positioned
// reads and writes only, so concurrent calls share no file position.
//
// Threads: any thread may call it. A write-out hint wakes the backend's one
// helper thread (BackgroundSync), which syncs the file while the writer
// goes on; the destructor joins it before the descriptor is closed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorn/error.h"
#include "vorn/tree_store/page_store/cached_file.h"
#include "vorn/tree_store/page_store/file_backend/background_sync.h"

namespace vorn::tree_store::page_store::file_backend {

class FileBackend final : public StorageBackend {
 public:
  // Takes ownership of the open descriptor and locks it. When the lock is
  // held through another open file description, closes the descriptor and
  // fails with AlreadyOpen; any other failure closes it too.
  static std::expected<std::unique_ptr<FileBackend>, DatabaseError> make(int fd);
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  std::expected<uint64_t, IoError> len() const override;
  std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override;
  std::expected<void, IoError> read_into(uint64_t offset, std::span<uint8_t> out) const override;
  // A non-blocking read first (RWF_NOWAIT): only bytes not in the page
  // cache cost the read-ahead hint.
  std::expected<void, IoError> read_into_around(uint64_t offset, std::span<uint8_t> out,
                                                uint64_t window) const override;
  std::expected<void, IoError> set_len(uint64_t len) override;
  // Both strengths use fdatasync: this system has no barrier-only sync.
  // A failure of an earlier background sync is reported here, before and
  // instead of a new sync.
  std::expected<void, IoError> sync_data(bool barrier_only) override;
  std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override;
  // One positioned vectored write per call, resumed after a short write.
  std::expected<void, IoError> write_vectored(uint64_t offset,
                                              std::span<const std::span<const uint8_t>> pieces) override;
  // Asks the kernel to read the range ahead (posix_fadvise WILLNEED).
  void prefetch(uint64_t offset, uint64_t len) const override;
  // Asks the helper thread for an fdatasync and returns at once.
  void start_writeback() override;
  std::string describe() const override;
  int mappable_descriptor() const override { return fd_; }

 private:
  explicit FileBackend(int fd);
  int fd_;
  std::unique_ptr<BackgroundSync> background_;
};

}  // namespace vorn::tree_store::page_store::file_backend
