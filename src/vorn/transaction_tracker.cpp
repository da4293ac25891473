/*
 * Keeps the single write slot and a use count per snapshot under one mutex. Readers, persistent
 * savepoints and non-durable commits hold a snapshot the same way, by adding one to its count, and
 * each must later give back what it added. The lowest id still counted is the oldest snapshot in
 * use. A writer that finds the slot taken sleeps until the holder ends.
 */
#include "vorn/transaction_tracker.h"

#include "vorn/tree_store/page_store/page_manager.h"

namespace vorn {

std::expected<TransactionId, TransactionError> TransactionTracker::start_write_transaction() {
  std::unique_lock lock(mutex_);
  if (writer_ && writer_thread_ == std::this_thread::get_id()) {
    return std::unexpected(TransactionError::still_in_use());
  }
  ++writers_waiting_;
  // Waiting gives up the mutex, so the holder can end. The condition is tested again on waking,
  // since try_start_write_transaction may have taken the slot in between.
  writer_released_.wait(lock, [&]() VD_REQUIRES(mutex_) { return !writer_.has_value(); });
  --writers_waiting_;
  // With last committed 10 the counter starts at 11, so the first writer gets 12.
  transaction_counter_ += 1;
  writer_ = transaction_counter_;
  writer_thread_ = std::this_thread::get_id();
  return *writer_;
}

std::optional<TransactionId> TransactionTracker::try_start_write_transaction() {
  std::lock_guard lock(mutex_);
  if (writer_) return std::nullopt;
  transaction_counter_ += 1;
  writer_ = transaction_counter_;
  writer_thread_ = std::this_thread::get_id();
  return writer_;
}

void TransactionTracker::end_write_transaction(TransactionId id) {
  {
    std::lock_guard lock(mutex_);
    check_invariant(writer_ == id, "self.live_write_transaction == Some(id)");
    writer_.reset();
    writer_thread_ = std::thread::id();
  }
  // Sent after the lock is released, so the woken thread need not wait for this one. One wake-up
  // is enough because one writer can take the slot.
  writer_released_.notify_one();
}

std::size_t TransactionTracker::writers_waiting() const {
  std::lock_guard lock(mutex_);
  return writers_waiting_;
}

bool TransactionTracker::write_transaction_live() const {
  std::lock_guard lock(mutex_);
  return writer_.has_value();
}

void TransactionTracker::add_reader_locked(TransactionId id) { readers_[id] += 1; }

void TransactionTracker::remove_reader_locked(TransactionId id) {
  auto it = readers_.find(id);
  check_invariant(it != readers_.end(), "live_read_transactions.contains(id)");
  // Dropping an entry at zero keeps the map's first key a snapshot still in use, which
  // oldest_live_read_transaction relies on.
  if (--it->second == 0) readers_.erase(it);
}

Result<TransactionId> TransactionTracker::register_read_transaction(
    const tree_store::page_store::TransactionalMemory& mem) {
  std::lock_guard lock(mutex_);
  // Reading the id and counting it under one lock leaves no gap in which
  // oldest_live_read_transaction could miss this reader.
  auto id = mem.get_last_committed_transaction_id();
  if (!id) return std::unexpected(id.error());
  add_reader_locked(*id);
  return *id;
}

void TransactionTracker::deallocate_read_transaction(TransactionId id) {
  std::lock_guard lock(mutex_);
  remove_reader_locked(id);
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_transaction() const {
  std::lock_guard lock(mutex_);
  if (readers_.empty()) return std::nullopt;
  return readers_.begin()->first;
}

void TransactionTracker::register_non_durable_commit(TransactionId id) {
  std::lock_guard lock(mutex_);
  // Holds the snapshot before the commit: commit 7 adds one to 6, and clearing takes it back. Id 0
  // has no predecessor, and subtracting would wrap to the largest id.
  if (id != 0) add_reader_locked(id - 1);
  pending_non_durable_.push_back(id);
}

void TransactionTracker::clear_pending_non_durable_commits() {
  std::lock_guard lock(mutex_);
  std::vector<TransactionId> pending = std::move(pending_non_durable_);
  pending_non_durable_.clear();
  for (TransactionId id : pending) {
    if (id != 0) remove_reader_locked(id - 1);
  }
}

void TransactionTracker::register_persistent_savepoint(SavepointId savepoint, TransactionId transaction) {
  std::lock_guard lock(mutex_);
  add_reader_locked(transaction);
  valid_savepoints_[savepoint] = transaction;
}

void TransactionTracker::restore_savepoint_counter_state(uint64_t next_savepoint) {
  std::lock_guard lock(mutex_);
  check_invariant(valid_savepoints_.empty(), "state.valid_savepoints.is_empty()");
  savepoint_counter_ = next_savepoint;
}

std::optional<std::pair<SavepointId, TransactionId>> TransactionTracker::oldest_savepoint() const {
  std::lock_guard lock(mutex_);
  if (valid_savepoints_.empty()) return std::nullopt;
  return *valid_savepoints_.begin();
}

bool TransactionTracker::any_savepoint_exists() const {
  std::lock_guard lock(mutex_);
  return !valid_savepoints_.empty();
}

void TransactionTracker::deallocate_savepoint(SavepointId savepoint, TransactionId transaction) {
  {
    std::lock_guard lock(mutex_);
    valid_savepoints_.erase(savepoint);
  }
  // This call locks the mutex itself, so the block above must have released it first.
  deallocate_read_transaction(transaction);
}

TransactionGuard::~TransactionGuard() {
  if (!tracker_) return;
  if (is_write_) {
    tracker_->end_write_transaction(transaction_id_);
  } else {
    tracker_->deallocate_read_transaction(transaction_id_);
  }
}

}  // namespace vorn
