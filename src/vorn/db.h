// The front door of the engine: open settings (Builder), Database::create,
// which opens and locks the database file, and the open sequence that turns
// it into a Database handle: the page store is opened, a file left by an
// unclean end is repaired (or its saved allocator state loaded), and the
// handle then begins read and write transactions. Destroying the handle
// saves the allocator state so that the next open needs no repair.
//
// Usage (see tests/vorn/usage_example_test.cpp):
//   auto db = vorn::Database::create(path);
//   auto tx = db->begin_write();
//   { auto t = tx->open_table("nodes"); t->insert("key", bytes); }  // release tables
//   tx->commit();
//   auto rx = db->begin_read();
//   auto t = rx->open_table("nodes"); auto v = t->get("key");
//
// Threads: a Database may be shared between threads; any number of read
// transactions and one write transaction live at a time. The file stays
// locked until the handle and every transaction are gone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "vorn/error.h"
#include "vorn/transaction_tracker.h"
#include "vorn/transactions.h"
#include "vorn/tree_store/page_store/file_backend/unix.h"
#include "vorn/tree_store/page_store/page_manager.h"

namespace vorn {

// Handed to the repair callback before and during a repair; the callback
// may set `aborted` to stop it ("Database repair aborted.").
struct RepairSession {
  double progress = 0.0;
  bool aborted = false;
};

// Open settings. The cache budgets are one GiB split 9 : 1.
struct Builder {
  uint64_t page_size = 4096;
  std::optional<uint64_t> region_size;
  uint64_t read_cache_bytes = 966367638;
  uint64_t write_cache_bytes = 107374182;
  std::function<void(RepairSession&)> repair_callback;
  bool use_file_format_v3 = false;
  // Every durable commit is two-phase and saves the allocator state: an
  // open after a crash then loads the last commit's state in milliseconds
  // instead of walking every tree. Costs a second sync and the state's
  // bytes per durable commit.
  bool save_allocator_state_at_commit = false;
  // Opens the file read-only and never writes it: no recovery mark at open,
  // no allocator state at close, and begin_write fails. A file left by an
  // unclean end (which must be repaired) fails to open with
  // DatabaseError::repair_needed_read_only; an absent file is not created.
  bool read_only = false;
  // A symbolic link at the file's name is refused (ELOOP), never followed:
  // for a file the program makes and names itself.
  bool refuse_link = false;
};

// Opens the file at the path for reading and writing, creating it (mode
// 0666 before the file-creation mask, close-on-exec) when absent, never
// truncating, and locks it. A new file's directory is synchronised once.
std::expected<std::unique_ptr<tree_store::page_store::file_backend::FileBackend>, DatabaseError>
open_database_file(const std::filesystem::path& path);
// Opens the existing file at the path for reading only, and locks it.
std::expected<std::unique_ptr<tree_store::page_store::file_backend::FileBackend>, DatabaseError>
open_database_file_read_only(const std::filesystem::path& path);
// The one open of a database file both of the above are: the file `name`
// in the folder open as `dir_fd` (AT_FDCWD: `name` is a path), so that a
// command that holds the folder it judged reaches the file through it and
// never by its path again; the new name is made durable by flushing that
// folder. With `refuse_link`, a symbolic link at the name fails (ELOOP).
std::expected<std::unique_ptr<tree_store::page_store::file_backend::FileBackend>, DatabaseError>
open_database_file_at(int dir_fd, const std::filesystem::path& name, bool read_only, bool refuse_link);

class Database {
 public:
  static Builder builder() { return Builder{}; }
  // Opens or initialises the database in the file at the path with the
  // Builder defaults.
  static std::expected<Database, DatabaseError> create(const std::filesystem::path& path);
  // As create, with other settings.
  static std::expected<Database, DatabaseError> create_with(const std::filesystem::path& path,
                                                            const Builder& builder);
  // As create_with, for the file `name` in the folder open as `dir_fd`
  // (open_database_file_at).
  static std::expected<Database, DatabaseError> create_in(int dir_fd, const std::filesystem::path& name,
                                                          const Builder& builder);
  // The open sequence over any storage; may_initialize lets an empty
  // storage become a new database.
  static std::expected<Database, DatabaseError> open_storage(
      std::unique_ptr<tree_store::page_store::StorageBackend> storage, bool may_initialize,
      const Builder& builder);

  // Saves the allocator state unless the latest commit holds it already,
  // an I/O failure occurred, or a write transaction is still live.
  ~Database();
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) = delete;

  // A snapshot of the latest commit; never waits.
  std::expected<ReadTransaction, TransactionError> begin_read() const;
  // The one write transaction: waits while another thread holds it; the
  // thread that holds it gets "Transaction still in use". After an I/O or
  // commit failure it fails at once with the previous-I/O error.
  std::expected<WriteTransaction, TransactionError> begin_write() const;

  const std::shared_ptr<tree_store::page_store::TransactionalMemory>& mem() const { return mem_; }

 private:
  Database(std::shared_ptr<tree_store::page_store::TransactionalMemory> mem,
           std::shared_ptr<TransactionTracker> tracker)
      : mem_(std::move(mem)), tracker_(std::move(tracker)) {}
  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem_;
  std::shared_ptr<TransactionTracker> tracker_;
};

// The roots of a repaired state.
struct RepairedRoots {
  std::optional<tree_store::BtreeHeader> data_root;
  std::optional<tree_store::BtreeHeader> system_root;
  std::optional<tree_store::BtreeHeader> freed_root;
};

// Recovery steps of the open sequence, exposed for tests.
// The saved allocator state, when it belongs to the newest commit (and that
// commit was two-phase).
Result<std::optional<tree_store::BtreeMut>> get_allocator_state_table(
    const std::shared_ptr<tree_store::page_store::TransactionalMemory>& mem);
// Whether every tree of the newest committed state verifies.
Result<bool> verify_primary_checksums(const std::shared_ptr<tree_store::page_store::TransactionalMemory>& mem);
// Rebuilds the allocators by walking every committed tree.
std::expected<RepairedRoots, DatabaseError> do_repair(
    const std::shared_ptr<tree_store::page_store::TransactionalMemory>& mem,
    const std::function<void(RepairSession&)>& callback);

}  // namespace vorn
