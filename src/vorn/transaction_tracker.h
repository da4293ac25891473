// The record, per open database, of which transactions are alive: it admits
// one write transaction at a time, counts the live readers of each snapshot
// (so that freed pages are reused only once no snapshot can see them), holds
// back the snapshots of non-durable commits until the next durable one, and
// hands out transaction ids.
//
// Threads: every operation may be called from any thread; one mutex guards
// all state. start_write_transaction is the only call that waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kit/mutex.h"
#include "vorn/error.h"

namespace vorn {

namespace tree_store::page_store {
class TransactionalMemory;
}

using TransactionId = uint64_t;
using SavepointId = uint64_t;

class TransactionTracker {
 public:
  // The first write transaction receives last_committed + 2.
  explicit TransactionTracker(TransactionId last_committed)
      : transaction_counter_(last_committed + 1) {}

  // Waits while another thread holds the write slot. A thread that already
  // holds it gets StillInUse instead of waiting for itself forever.
  std::expected<TransactionId, TransactionError> start_write_transaction();
  // The write slot when it is free now; none otherwise.
  std::optional<TransactionId> try_start_write_transaction();
  void end_write_transaction(TransactionId id);
  bool write_transaction_live() const;
  // The threads waiting in start_write_transaction now (for tests).
  std::size_t writers_waiting() const;

  // Registers a reader of the last committed snapshot.
  Result<TransactionId> register_read_transaction(const tree_store::page_store::TransactionalMemory& mem);
  void deallocate_read_transaction(TransactionId id);
  std::optional<TransactionId> oldest_live_read_transaction() const;

  void register_non_durable_commit(TransactionId id);
  void clear_pending_non_durable_commits();

  void register_persistent_savepoint(SavepointId savepoint, TransactionId transaction);
  void restore_savepoint_counter_state(uint64_t next_savepoint);
  std::optional<std::pair<SavepointId, TransactionId>> oldest_savepoint() const;
  bool any_savepoint_exists() const;
  void deallocate_savepoint(SavepointId savepoint, TransactionId transaction);

 private:
  void add_reader_locked(TransactionId id) VD_REQUIRES(mutex_);
  void remove_reader_locked(TransactionId id) VD_REQUIRES(mutex_);

  mutable kit::Mutex mutex_;
  kit::CondVar writer_released_;
  std::optional<TransactionId> writer_ VD_GUARDED_BY(mutex_);
  std::thread::id writer_thread_ VD_GUARDED_BY(mutex_);
  std::size_t writers_waiting_ VD_GUARDED_BY(mutex_) = 0;
  std::vector<TransactionId> pending_non_durable_ VD_GUARDED_BY(mutex_);
  uint64_t savepoint_counter_ VD_GUARDED_BY(mutex_) = 0;
  std::map<TransactionId, uint64_t> readers_ VD_GUARDED_BY(mutex_);
  uint64_t transaction_counter_ VD_GUARDED_BY(mutex_);
  std::map<SavepointId, TransactionId> valid_savepoints_ VD_GUARDED_BY(mutex_);
};

// Ends one transaction in the tracker when destroyed. Read transactions
// share theirs (shared_ptr) with every table and range opened from them.
class TransactionGuard {
 public:
  TransactionGuard(std::shared_ptr<TransactionTracker> tracker, TransactionId id, bool is_write)
      : tracker_(std::move(tracker)), transaction_id_(id), is_write_(is_write) {}
  ~TransactionGuard();
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

  TransactionId id() const { return transaction_id_; }
  bool is_write() const { return is_write_; }

 private:
  std::shared_ptr<TransactionTracker> tracker_;
  TransactionId transaction_id_;
  bool is_write_;
};

}  // namespace vorn
