// Write and read transactions.
//
// A WriteTransaction is the single writer: it opens tables for writing and
// ends in commit, which publishes the new roots through the page store, or
// in abort (also on destruction without commit), which gives back every page
// it allocated. Pages its copy-on-write frees are recorded in the system
// tables and reused only once no live reader can still see them.
// A ReadTransaction reads the snapshot of the last commit for its whole life.
//
// Threads: a WriteTransaction is used by one thread at a time; read
// transactions run in parallel with it and with each other.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "vorn/error.h"
#include "vorn/table.h"
#include "vorn/transaction_tracker.h"
#include "vorn/tree_store/table_tree.h"
#include "vorn/tree_store/page_store/page_manager.h"
#include "vorn/tree_store/page_store/savepoint.h"

namespace vorn {

// How a commit reaches the disk.
enum class CommitDurability : uint8_t {
  NoSync = 0,            // visible to later transactions, not written to the commit slots
  BarrierSync = 1,       // durable commit, ordered by a write barrier
  FullSync = 2,          // durable commit, synchronised to stable storage (the default)
  FullSyncTwoPhase = 3,  // FullSync with two-phase commit
};

// The state of one write transaction, shared with the tables it opened.
struct WriteTransactionState;

// Called when a Table is released: stages its tree's root in the user
// directory, unless the transaction already ended (then the tree is not
// touched).
void close_table(WriteTransactionState& state, const std::string& name, const tree_store::BtreeMut& tree);

class WriteTransaction {
 public:
  static WriteTransaction make(std::shared_ptr<TransactionGuard> guard,
                               std::shared_ptr<TransactionTracker> tracker,
                               std::shared_ptr<tree_store::page_store::TransactionalMemory> mem);
  // Aborts a transaction that was neither committed nor aborted.
  ~WriteTransaction();
  WriteTransaction(WriteTransaction&&) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&&) = delete;

  TransactionId id() const;

  // Opens the table with text keys and byte-string values, creating it when
  // absent. A name can be open only once at a time.
  std::expected<Table, TableError> open_table(
      std::string_view name, std::source_location where = std::source_location::current());
  void set_durability(CommitDurability durability);
  // Ends the transaction. Every Table must have been released before.
  std::expected<void, CommitError> commit();
  // Ends the transaction, giving back every page it allocated.
  Result<void> abort();

  // Persistent savepoints stored in the file (see persistent_savepoints.h).
  // The lookup: Unavailable when no savepoint has the id.
  std::expected<tree_store::page_store::Savepoint, tree_store::page_store::PersistentSavepointError>
  get_persistent_savepoint(SavepointId id);
  // The stored ids in ascending order.
  Result<std::vector<SavepointId>> list_persistent_savepoints();
  // Removes the stored savepoint; its snapshot stays registered until this
  // transaction's durable commit. Unavailable unless the durability is
  // FullSync; false when no savepoint has the id.
  std::expected<bool, tree_store::page_store::PersistentSavepointError> delete_persistent_savepoint(
      SavepointId id);
  // The stored savepoint counter, if any.
  Result<std::optional<SavepointId>> next_persistent_savepoint_id();

  // The commit also saves the allocator state (used when the handle closes).
  void set_save_allocator_state();
  // Format checks made at every open (format 2 files: the page-list system
  // tables of format 3 must be empty).
  Result<void> version_asserts();

 private:
  explicit WriteTransaction(std::shared_ptr<WriteTransactionState> state) : state_(std::move(state)) {}
  WriteTransactionState& live() const;

  std::shared_ptr<WriteTransactionState> state_;
};

class ReadTransaction {
 public:
  static std::expected<ReadTransaction, TransactionError> make(
      std::shared_ptr<tree_store::page_store::TransactionalMemory> mem,
      std::shared_ptr<TransactionGuard> guard);

  // "Table '{}' does not exist" for a table never committed.
  std::expected<ReadOnlyTable, TableError> open_table(std::string_view name) const;

 private:
  ReadTransaction(tree_store::TableTree tree, std::shared_ptr<TransactionGuard> guard,
                  std::shared_ptr<tree_store::PageStore> store)
      : tree_(std::move(tree)), guard_(std::move(guard)), store_(std::move(store)) {}

  tree_store::TableTree tree_;
  std::shared_ptr<TransactionGuard> guard_;
  std::shared_ptr<tree_store::PageStore> store_;
};

// A page store view for readers of committed snapshots: reads only,
// records no allocation. `snapshot` is the reader's registration (its
// TransactionGuard): every page handed out keeps it alive, so that pages
// read from the file's mapping are not freed and written again while held.
// Without one the caller makes sure no writer frees the pages it reads.
std::shared_ptr<tree_store::PageStore> reader_page_store(
    std::shared_ptr<tree_store::page_store::TransactionalMemory> mem,
    tree_store::page_store::PageRead reads = tree_store::page_store::PageRead::Committed,
    std::shared_ptr<const void> snapshot = nullptr);

// ---- the saved allocator state --------------------------------------------

// Writes zero-filled entries for every region's allocator, the region
// tracker and the transaction id; returns the number of regions.
Result<uint32_t> reserve_allocator_state(tree_store::page_store::TransactionalMemory& mem,
                                         tree_store::BtreeMut& table, TransactionId id);
// Writes the allocator state into the reserved entries in place; false
// when the number of regions changed since the reservation.
Result<bool> try_save_allocator_state(tree_store::page_store::TransactionalMemory& mem,
                                      tree_store::BtreeMut& table, uint32_t regions);
// Whether the table holds the state of the newest committed transaction.
Result<bool> is_valid_allocator_state(const tree_store::page_store::TransactionalMemory& mem,
                                      const tree_store::BtreeMut& table);
// Replaces the allocators by the saved ones; damaged entries are Corrupted.
Result<void> load_allocator_state(tree_store::page_store::TransactionalMemory& mem,
                                  const tree_store::BtreeMut& table);

}  // namespace vorn
