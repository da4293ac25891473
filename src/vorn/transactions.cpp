/*
 * Carries one write transaction from its opened tables to a new committed state, and gives readers
 * a fixed view of committed data. Opened tables share the transaction's state; releasing one
 * stages its root, and the commit flushes those roots, records the pages that copy-on-write
 * replaced, releases recorded pages that readers no longer need, and hands the user, system and
 * legacy freed roots to the page store. Writing these records itself replaces pages, so the
 * bookkeeping loops until its lists run empty. When the allocators are saved too, that must come
 * after this bookkeeping, or the saved copy would be stale.
 */
#include "vorn/transactions.h"

#include <algorithm>
#include <set>

#include "vorn/persistent_savepoints.h"
#include <exception>
#include <limits>

namespace vorn {

using tree_store::AllocatorStateKey;
using tree_store::BtreeHeader;
using tree_store::BtreeMut;
using tree_store::FreedPages;
using tree_store::KeyRange;
using tree_store::NamespaceParts;
using tree_store::PageNumber;
using tree_store::RangeBound;
using tree_store::TableTreeMut;
using tree_store::TableType;
using tree_store::TransactionIdWithPagination;
using tree_store::TreeTypes;
using tree_store::page_store::FILE_FORMAT_VERSION3;
using tree_store::page_store::PageTrackerPolicy;
using tree_store::page_store::TransactionalMemory;

namespace {

// Page numbers per stored value: the data capacity serves both data tables, the others serve the
// system list and the legacy freed tree. Values are reserved at this full size even when the last
// chunk is shorter.
constexpr size_t DATA_LIST_CAPACITY = 400;
constexpr size_t SYSTEM_LIST_CAPACITY = 200;
constexpr size_t LEGACY_LIST_CAPACITY = 100;

// These names are the keys of the system tables inside the file, so changing one would make the
// entries of existing files unreachable under the new name.
const char* const ALLOCATOR_STATE = "allocator_state";
const char* const DATA_ALLOCATED = "data_pages_allocated";
const char* const DATA_UNREACHABLE = "data_pages_unreachable";
const char* const SYSTEM_UNREACHABLE = "system_pages_unreachable";

const TreeTypes kPageListTree =
    TreeTypes::of(tree_store::kTransactionIdWithPaginationType, tree_store::kPageListType);
const TreeTypes kAllocatorStateTree =
    TreeTypes::of(tree_store::kAllocatorStateKeyType, kBytesType.as_value());

// Entries are ordered by transaction id first and by the running counter second, so all chunks of
// one transaction lie next to each other and a range over ids needs no look at the counter.
ByteVec pagination_key(uint64_t id, uint64_t page) {
  return TransactionIdWithPagination{id, page}.to_bytes();
}

// Every key below (bound, 0).
KeyRange below(uint64_t bound) {
  // Counters start at 0, so (bound, 0) is the first key the transaction `bound` can have. With
  // bound 6, the keys (5, 0) and (5, 1) are inside the range and (6, 0) is not.
  return KeyRange{RangeBound::unbounded(), RangeBound::excluded(pagination_key(bound, 0))};
}

// The two locks are taken one after the other, not nested, so two moves in opposite directions
// cannot deadlock. Between them the pages are held in the local vector alone.
void move_pages(FreedPages& from, FreedPages& to) {
  std::vector<PageNumber> pages;
  {
    std::lock_guard lock(from.mutex);
    pages = std::move(from.pages);
    from.pages.clear();
  }
  std::lock_guard lock(to.mutex);
  to.pages.insert(to.pages.end(), pages.begin(), pages.end());
}

bool is_empty(FreedPages& list) {
  std::lock_guard lock(list.mutex);
  return list.pages.empty();
}

// Writes the list into the table in chunks of `capacity` pages, one value
// per chunk under (id, counter). The list's lock is not held while a value
// is reserved: when the list is the table's own freed list, the reservation
// appends the pages it replaces, and the loop writes them too.
Result<void> write_page_chunks(BtreeMut& table, FreedPages& list, uint64_t id, size_t capacity,
                               uint64_t& counter) {
  while (!is_empty(list)) {
    // The value is reserved for a full chunk before the chunk is cut, because the reservation
    // itself may lengthen the list. With 950 pages, a capacity of 400 and no growth, the values
    // hold 400, 400 and 150 pages under counters 0, 1 and 2.
    auto reserved = table.insert_reserve(pagination_key(id, counter), uint32_t(tree_store::page_list_bytes(capacity)));
    if (!reserved) return std::unexpected(reserved.error());
    std::vector<PageNumber> chunk;
    {
      std::lock_guard lock(list.mutex);
      size_t n = std::min(capacity, list.pages.size());
      // Chunks are cut from the end of the list, so removing them is a plain resize and pages
      // appended meanwhile go out first.
      chunk.assign(list.pages.end() - n, list.pages.end());
      list.pages.resize(list.pages.size() - n);
    }
    tree_store::write_page_list(reserved->value(), chunk);
    // The counter belongs to the caller, so that a later call for the same transaction continues
    // the numbering instead of replacing the values written here.
    ++counter;
  }
  return {};
}

// Gives every page listed in the values back to the page store.
Result<void> free_listed(TransactionalMemory& mem, Bytes value) {
  auto pages = tree_store::read_page_list(value);
  if (!pages) return std::unexpected(pages.error());
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  for (PageNumber page : *pages) {
    if (auto r = mem.free(page, ignore); !r) return r;
  }
  return {};
}

// System tables are opened with fixed names and types, so a mismatch reported here means a damaged
// file and becomes Corrupted. A storage error passes through unchanged.
StorageError unexpected_table_error(const TableError& error, const char* what) {
  if (error.kind == TableError::Kind::Storage) return error.storage;
  return StorageError::corrupted(std::string(what) + ": " + error.text());
}

}  // namespace

// ---- state ----------------------------------------------------------------

struct WriteTransactionState {
  std::shared_ptr<TransactionalMemory> mem;
  std::shared_ptr<TransactionTracker> tracker;
  std::shared_ptr<TransactionGuard> guard;
  TransactionId id = 0;
  // Shared by the user, system and freed trees, so a failed change in any of them is seen by the
  // one check at the start of commit_inner.
  std::shared_ptr<tree_store::WriteFailure> failure;

  // An entry lives from open_table until close_table. The commit refuses to start while one is
  // left, since that table's root has not been staged.
  std::map<std::string, std::string> open_tables;  // name -> where it was opened
  std::unique_ptr<TableTreeMut> tables;            // user tables
  std::unique_ptr<TableTreeMut> system;            // system tables
  // The freed list of the freed tree's own namespace. In format 3 without kept pages, replaced
  // system pages join it. What is still here after a durable commit goes straight back to the page
  // store.
  std::shared_ptr<FreedPages> post_commit_frees;
  std::unique_ptr<BtreeMut> freed_tree;  // the legacy freed tree
  // Pages waiting to be written into the freed tree: in format 2 the replaced user and system
  // pages, and in both formats the freed tree's own replaced pages when they must be kept.
  std::shared_ptr<FreedPages> legacy_freed_pages;

  std::set<SavepointId> created_persistent_savepoints;  // this engine creates none
  // Filled by record_deleted_savepoint and handed to the tracker after a successful commit. An
  // abort ignores it, so the savepoints stay registered.
  std::vector<std::pair<SavepointId, TransactionId>> deleted_persistent_savepoints;

  CommitDurability durability = CommitDurability::FullSync;
  // Set before the work of a commit or abort begins. Tables share this state and may outlive the
  // transaction; close_table then leaves the trees alone.
  bool completed = false;
  bool two_phase_commit = false;
  bool save_allocator_state = false;

  bool format3() const { return mem->file_format() == FILE_FORMAT_VERSION3; }

  // A system table's tree, created when absent.
  Result<BtreeMut> open_system_table(const std::string& name, const KeyType& key, const ValueType& value);
  // Stages the root and entry count in the system directory. The table's changes reach the
  // committed tree when the directory's updates are flushed later, so this must follow the last
  // change to the table. An empty tree has no root and counts as length 0.
  void close_system_table(const std::string& name, const BtreeMut& table) {
    auto root = table.get_root();
    system->stage_update_table_root(name, root, root ? root->length : 0);
  }
  Result<void> write_system_list(const char* name, std::vector<PageNumber> pages);
  Result<void> purge_allocated_records();
  Result<void> release_freed_pages();
  Result<void> release_from(const char* name, uint64_t bound);
  Result<void> store_freed_pages(bool keep_freed, uint64_t& legacy_counter, uint64_t& system_counter);
  Result<void> save_allocator_state_step(BtreeMut& table, uint64_t& legacy_counter,
                                         uint64_t& system_counter);
  Result<void> commit_inner();
  Result<void> durable_commit(std::optional<BtreeHeader> data_root, bool barrier_only);
  Result<void> non_durable_commit(std::optional<BtreeHeader> data_root);
  Result<void> abort_inner();
};

// The name is removed even when the transaction has ended, which keeps the open-table record
// exact. Staging happens only while the transaction is live, because its roots have otherwise been
// flushed or dropped.
void close_table(WriteTransactionState& state, const std::string& name, const tree_store::BtreeMut& tree) {
  auto erased = state.open_tables.erase(name);
  check_invariant(erased == 1, "a released table is open");
  if (state.completed) return;
  auto root = tree.get_root();
  state.tables->stage_update_table_root(name, root, root ? root->length : 0);
}

// The returned tree is detached from the directory: whoever changes it must call
// close_system_table afterwards, or the directory keeps the old root.
Result<BtreeMut> WriteTransactionState::open_system_table(const std::string& name, const KeyType& key,
                                                          const ValueType& value) {
  auto found = system->get_or_create_table(name, TableType::Normal, key, value);
  if (!found) {
    return std::unexpected(unexpected_table_error(found.error(), "Internal error. System table is corrupted"));
  }
  return system->parts().tree(found->first, TreeTypes::of(key, value));
}

// The state's definition is local to this source file, while the header only declares its name;
// this and the following functions give other code access to it without the definition.
Result<BtreeMut> open_system_table_in(WriteTransactionState& state, const std::string& name, const KeyType& key,
                                      const ValueType& value) {
  return state.open_system_table(name, key, value);
}

void close_system_table_in(WriteTransactionState& state, const std::string& name, const BtreeMut& table) {
  state.close_system_table(name, table);
}

CommitDurability durability_of(const WriteTransactionState& state) { return state.durability; }

const std::shared_ptr<TransactionTracker>& tracker_of(const WriteTransactionState& state) { return state.tracker; }

// Only notes the deletion. The tracker keeps the savepoint until the commit has succeeded, so
// pages of its snapshot are not released by a transaction that may still fail.
void record_deleted_savepoint(WriteTransactionState& state, SavepointId savepoint, TransactionId transaction) {
  state.deleted_persistent_savepoints.emplace_back(savepoint, transaction);
}

// ---- WriteTransaction -----------------------------------------------------

WriteTransaction WriteTransaction::make(std::shared_ptr<TransactionGuard> guard,
                                        std::shared_ptr<TransactionTracker> tracker,
                                        std::shared_ptr<TransactionalMemory> mem) {
  auto s = std::make_shared<WriteTransactionState>();
  s->id = guard->id();
  s->guard = std::move(guard);
  s->tracker = std::move(tracker);
  // Copied rather than moved, because the namespaces and roots below still need `mem`.
  s->mem = mem;
  s->failure = std::make_shared<tree_store::WriteFailure>();
  // Format 3 records the user pages a transaction allocates. In format 2 the policy ignores them,
  // so the list later written to the allocated table is empty.
  auto user_policy = s->format3() ? PageTrackerPolicy::new_tracking() : PageTrackerPolicy::ignore();
  s->tables = std::make_unique<TableTreeMut>(mem->get_data_root(),
                                             NamespaceParts::make(mem, user_policy, s->failure));
  s->system = std::make_unique<TableTreeMut>(
      mem->get_system_root(), NamespaceParts::make(mem, PageTrackerPolicy::ignore(), s->failure));
  auto legacy = NamespaceParts::make(mem, PageTrackerPolicy::ignore(), s->failure);
  // Aliasing the namespace's freed list means that each page the freed tree replaces shows up in
  // post_commit_frees without a further step.
  s->post_commit_frees = legacy.freed;
  s->freed_tree = std::make_unique<BtreeMut>(legacy.tree(mem->get_freed_root(), kPageListTree));
  s->legacy_freed_pages = std::make_shared<FreedPages>();
  return WriteTransaction(std::move(s));
}

// A moved-from transaction has no state and does nothing. `completed` is set first, so tables
// released later do not stage roots. When the store already needs recovery, the staged roots are
// dropped and no rollback writes are attempted.
WriteTransaction::~WriteTransaction() {
  if (!state_ || state_->completed) return;
  state_->completed = true;
  if (state_->mem->needs_recovery()) {
    state_->tables->clear_root_updates_and_close();
  } else if (std::uncaught_exceptions() == 0) {
    (void)state_->abort_inner();
  }
}

// Guards the public calls of the transaction: after commit, abort or a move the state is gone, and
// the call ends in an invariant failure instead of touching ended trees.
WriteTransactionState& WriteTransaction::live() const {
  if (!state_ || state_->completed) fail_invariant("the write transaction has already ended");
  return *state_;
}

TransactionId WriteTransaction::id() const { return live().id; }

std::expected<Table, TableError> WriteTransaction::open_table(std::string_view name_view,
                                                              std::source_location where) {
  WriteTransactionState& s = live();
  std::string name(name_view);
  // Two handles on one name would each stage their own root on release, and the later one would
  // overwrite the other's changes. The error reports where the first handle was opened.
  if (auto it = s.open_tables.find(name); it != s.open_tables.end()) {
    TableError error = TableError::already_open(name, where);
    error.location = it->second;
    return std::unexpected(error);
  }
  auto found = s.tables->get_or_create_table(name, TableType::Normal, kStrType, kBytesType.as_value());
  if (!found) return std::unexpected(found.error());
  // Recorded after the lookup succeeded, so a failed open leaves no entry that would block the
  // commit.
  s.open_tables[name] = location_text(where);
  // Without savepoints nothing needs the pages this transaction allocates.
  if (!s.tracker->any_savepoint_exists()) {
    // The policy is shared by the user trees and is switched off at the first open that finds no
    // savepoint; it is not switched back on in this transaction. The lock is needed because the
    // tree code records allocations in the same object.
    auto& allocated = *s.tables->parts().allocated;
    std::lock_guard lock(allocated.mutex);
    if (allocated.policy.kind == PageTrackerPolicy::Kind::Track) allocated.policy = PageTrackerPolicy::ignore();
  }
  return Table(std::move(name), found->first, s.tables->parts(), state_);
}

void WriteTransaction::set_durability(CommitDurability durability) {
  WriteTransactionState& s = live();
  // Savepoint changes depend on the durability they were made under, so it can no longer be
  // changed once one was created or deleted.
  check_invariant(s.created_persistent_savepoints.empty() && s.deleted_persistent_savepoints.empty(),
                  "no_created && no_deleted");
  // Stored as two separate settings, so the rest of the commit tests plain FullSync and the
  // two-phase flag and does not meet this fourth value.
  if (durability == CommitDurability::FullSyncTwoPhase) {
    s.two_phase_commit = true;
    durability = CommitDurability::FullSync;
  }
  s.durability = durability;
}

void WriteTransaction::set_save_allocator_state() { live().save_allocator_state = true; }

std::expected<void, CommitError> WriteTransaction::commit() {
  WriteTransactionState& s = live();
  // A table still open holds changes whose root is not staged; committing now would publish the
  // directory without them.
  if (!s.open_tables.empty()) {
    fail_invariant("table '" + s.open_tables.begin()->first +
                   "' must be released before its transaction commits");
  }
  // Set before the work starts, so that after a failure part-way the destructor does not run an
  // abort on top of a half-done commit.
  s.completed = true;
  auto done = s.commit_inner();
  if (!done) {
    // Freed pages may already be back in the allocators while the file
    // still holds the old state: nothing may be written until a reopen
    // repairs the file.
    s.mem->set_needs_recovery();
  }
  // Drops this object's share on success and failure alike, so a later call on the transaction
  // fails in live().
  state_.reset();
  if (!done) return std::unexpected(CommitError::from_storage(done.error()));
  return {};
}

// Tables may still be open here, unlike in commit(): their later release finds `completed` set and
// stages nothing.
Result<void> WriteTransaction::abort() {
  WriteTransactionState& s = live();
  s.completed = true;
  auto done = s.abort_inner();
  state_.reset();
  return done;
}

// ---- commit ---------------------------------------------------------------

Result<void> WriteTransactionState::write_system_list(const char* name, std::vector<PageNumber> pages) {
  // The table is created even for an empty list; write_page_chunks then writes nothing.
  auto table = open_system_table(name, tree_store::kTransactionIdWithPaginationType, tree_store::kPageListType);
  if (!table) return std::unexpected(table.error());
  FreedPages list(std::move(pages));
  uint64_t counter = 0;
  auto written = write_page_chunks(*table, list, id, DATA_LIST_CAPACITY, counter);
  close_system_table(name, *table);
  return written;
}

Result<void> WriteTransactionState::purge_allocated_records() {
  auto table = open_system_table(DATA_ALLOCATED, tree_store::kTransactionIdWithPaginationType,
                                 tree_store::kPageListType);
  if (!table) return std::unexpected(table.error());
  auto oldest = tracker->oldest_savepoint();
  // Records from the oldest savepoint's transaction onwards are kept, since restoring it needs to
  // know what was allocated after it. Without a savepoint the bound is the largest id, so the
  // records this commit has just written go too.
  uint64_t bound = oldest ? oldest->second : std::numeric_limits<uint64_t>::max();
  Result<void> result;
  {
    auto extract = table->extract_from_if(below(bound), [](Bytes, Bytes) { return true; });
    if (!extract) {
      result = std::unexpected(extract.error());
    } else {
      // The predicate accepts every entry, so running the iterator to its end removes the whole
      // range. The enclosing block ends the iterator before the table's root is read for staging.
      while (auto item = extract->next()) {
        if (!*item) {
          result = std::unexpected(item->error());
          break;
        }
      }
    }
  }
  close_system_table(DATA_ALLOCATED, *table);
  return result;
}

Result<void> WriteTransactionState::commit_inner() {
  // A change that failed part-way (or pops that could not be written back)
  // left a tree that must not become the file's state.
  if (auto error = failure->error()) return std::unexpected(*error);
  // The store may ask for its allocators to be saved at commits that reach the disk; a NoSync
  // commit does not take this path.
  if (durability != CommitDurability::NoSync && mem->save_allocator_state_at_commit()) {
    save_allocator_state = true;
  }
  // A saved allocator state is committed with two phases, whatever the caller chose.
  if (save_allocator_state) two_phase_commit = true;
  // Must come first: it yields the final user root and the complete lists of replaced and
  // allocated user pages, which the steps below record.
  auto flushed = tables->flush_and_close();
  if (!flushed) return std::unexpected(flushed.error());
  if (format3()) {
    // Format 3 lists replaced user pages in a system table. Format 2 collects them for the freed
    // tree, which store_freed_pages writes later.
    if (auto r = write_system_list(DATA_UNREACHABLE, std::move(flushed->freed)); !r) return r;
  } else {
    std::lock_guard lock(legacy_freed_pages->mutex);
    auto& legacy = legacy_freed_pages->pages;
    legacy.insert(legacy.end(), flushed->freed.begin(), flushed->freed.end());
  }
  std::vector<PageNumber> allocated(flushed->allocated.begin(), flushed->allocated.end());
  if (auto r = write_system_list(DATA_ALLOCATED, std::move(allocated)); !r) return r;
  // Runs after the new records are written, so that they are dropped at once when no savepoint
  // exists.
  if (auto r = purge_allocated_records(); !r) return r;

  // set_durability turns FullSyncTwoPhase into FullSync, so the default case is the full sync.
  switch (durability) {
    case CommitDurability::NoSync:
      if (auto r = non_durable_commit(flushed->root); !r) return r;
      break;
    case CommitDurability::BarrierSync:
      if (auto r = durable_commit(flushed->root, true); !r) return r;
      break;
    default:
      if (auto r = durable_commit(flushed->root, false); !r) return r;
      break;
  }
  // Reached after a successful commit only: had the commit failed, the savepoints would still be
  // in the file and must stay registered.
  for (auto [savepoint, transaction] : deleted_persistent_savepoints) {
    tracker->deallocate_savepoint(savepoint, transaction);
  }
  deleted_persistent_savepoints.clear();
  // A page left in one of these lists would be neither free nor recorded in the file, and so lost
  // for reuse. The checks prove that each replaced page went one of the two ways.
  check_invariant(is_empty(*legacy_freed_pages), "self.legacy_freed_pages.lock().unwrap().is_empty()");
  check_invariant(is_empty(*system->parts().freed), "system_freed_pages.is_empty()");
  check_invariant(is_empty(*tables->parts().freed), "freed_pages.is_empty()");
  check_invariant(is_empty(*post_commit_frees), "self.post_commit_frees.lock().unwrap().is_empty()");
  return {};
}

Result<void> WriteTransactionState::release_from(const char* name, uint64_t bound) {
  auto table = open_system_table(name, tree_store::kTransactionIdWithPaginationType, tree_store::kPageListType);
  if (!table) return std::unexpected(table.error());
  Result<void> result;
  {
    auto extract = table->extract_from_if(below(bound), [](Bytes, Bytes) { return true; });
    if (!extract) {
      result = std::unexpected(extract.error());
    } else {
      while (auto item = extract->next()) {
        if (!*item) {
          result = std::unexpected(item->error());
          break;
        }
        // The pages are given back while the entry is at hand, before the iterator moves on. Entry
        // removal and page release thus belong to the same commit.
        if (auto r = free_listed(*mem, (*item)->value); !r) {
          result = r;
          break;
        }
      }
    }
  }
  close_system_table(name, *table);
  return result;
}

Result<void> WriteTransactionState::release_freed_pages() {
  auto oldest = tracker->oldest_live_read_transaction();
  // A reader at transaction 7 sees the state 7 left, so pages that 7 replaced are already outside
  // its view: the bound is 8 and entries up to (7, n) are released. Without readers the bound is
  // this transaction's id, which spares its own entries, because the last committed state still
  // uses those pages.
  uint64_t bound = oldest ? *oldest + 1 : id;
  // The legacy freed tree: free the listed pages, then drop the entries.
  std::vector<ByteVec> released;
  {
    auto entries = freed_tree->range(below(bound));
    if (!entries) return std::unexpected(entries.error());
    while (auto entry = entries->next()) {
      if (!*entry) return std::unexpected(entry->error());
      if (auto r = free_listed(*mem, (*entry)->value); !r) return r;
      released.emplace_back((*entry)->key.begin(), (*entry)->key.end());
    }
  }
  // The keys were copied while walking the tree, because removing entries changes the tree the
  // range is reading. The removals replace freed-tree pages, which land in post_commit_frees.
  for (const ByteVec& key : released) {
    auto removed = freed_tree->remove(key);
    if (!removed) return std::unexpected(removed.error());
  }
  if (auto r = release_from(DATA_UNREACHABLE, bound); !r) return r;
  return release_from(SYSTEM_UNREACHABLE, bound);
}

// Places the replaced system and freed-tree pages. With `keep_freed` they are recorded in the file
// and wait for a later release; without it, format 3 system pages and freed-tree pages go to
// post_commit_frees and are freed once the commit is done. In format 2, system pages are recorded
// either way.
Result<void> WriteTransactionState::store_freed_pages(bool keep_freed, uint64_t& legacy_counter,
                                                      uint64_t& system_counter) {
  FreedPages& system_freed = *system->parts().freed;
  if (format3()) {
    if (!keep_freed) {
      move_pages(system_freed, *post_commit_frees);
    } else {
      auto written = system->open_table_and_flush_table_root(SYSTEM_UNREACHABLE, [&](BtreeMut& table) {
        // The list passed in is the system tables' own freed list, so writing it can add to it;
        // the loop in write_page_chunks continues until it is empty.
        return write_page_chunks(table, system_freed, id, SYSTEM_LIST_CAPACITY, system_counter);
      });
      if (!written) return written;
    }
  } else {
    move_pages(system_freed, *legacy_freed_pages);
  }
  if (keep_freed) move_pages(*post_commit_frees, *legacy_freed_pages);
  // At 100 pages a value, 250 pages fill three values with 100, 100 and 50. In the keep case each
  // insertion may replace freed-tree pages, which are moved into the list at the end of the round,
  // so the loop may need more rounds. It ends when a round replaces nothing new.
  while (!is_empty(*legacy_freed_pages)) {
    auto reserved = freed_tree->insert_reserve(pagination_key(id, legacy_counter),
                                               uint32_t(tree_store::page_list_bytes(LEGACY_LIST_CAPACITY)));
    if (!reserved) return std::unexpected(reserved.error());
    std::vector<PageNumber> chunk;
    {
      // The chunk is cut after the reservation and under the lock, as in write_page_chunks; here
      // newly replaced pages arrive through post_commit_frees instead of directly.
      std::lock_guard lock(legacy_freed_pages->mutex);
      auto& pages = legacy_freed_pages->pages;
      size_t n = std::min(LEGACY_LIST_CAPACITY, pages.size());
      chunk.assign(pages.end() - n, pages.end());
      pages.resize(pages.size() - n);
    }
    tree_store::write_page_list(reserved->value(), chunk);
    ++legacy_counter;
    if (keep_freed) move_pages(*post_commit_frees, *legacy_freed_pages);
  }
  return {};
}

Result<void> WriteTransactionState::save_allocator_state_step(BtreeMut& table, uint64_t& legacy_counter,
                                                              uint64_t& system_counter) {
  while (true) {
    // The order matters. Entries are reserved first, so saving needs no new pages; then the freed
    // pages are recorded, which may allocate; the allocators are serialized last, when the
    // bookkeeping no longer changes them.
    auto regions = reserve_allocator_state(*mem, table, id);
    if (!regions) return std::unexpected(regions.error());
    // Pages must be kept: freeing them after the commit would change the allocators after their
    // state was saved. The counters carry over between rounds, because a second round starting at
    // (id, 0) again would replace lists from the first.
    if (auto r = store_freed_pages(true, legacy_counter, system_counter); !r) return r;
    auto saved = try_save_allocator_state(*mem, table, *regions);
    if (!saved) return std::unexpected(saved.error());
    if (*saved) return {};
    // The file grew or shrank meanwhile: empty the table and start over.
    while (true) {
      // A changed region count means entries are missing or surplus, so the table is emptied from
      // the end before the next reservation. Pages this replaces are recorded by the next
      // store_freed_pages call.
      auto last = table.last();
      if (!last) return std::unexpected(last.error());
      if (!*last) break;
      ByteVec key((*last)->first.value().begin(), (*last)->first.value().end());
      auto removed = table.remove(key);
      if (!removed) return std::unexpected(removed.error());
    }
  }
}

Result<void> WriteTransactionState::durable_commit(std::optional<BtreeHeader> data_root, bool barrier_only) {
  // Released first, so that the entries removed from the system tables and the pages given back
  // are part of the state committed below.
  if (auto r = release_freed_pages(); !r) return r;
  if (auto r = system->flush_table_root_updates(); !r) return r;
  // A state saved by an earlier commit no longer matches the allocators. Deleting it before
  // store_freed_pages lets the pages it occupied be recorded with the others.
  auto deleted = system->delete_table(ALLOCATOR_STATE, TableType::Normal);
  if (!deleted) return std::unexpected(unexpected_table_error(deleted.error(), "Unexpected TableError"));
  uint64_t legacy_counter = 0, system_counter = 0;
  if (save_allocator_state) {
    auto saved = system->create_table_and_flush_table_root(ALLOCATOR_STATE, [&](BtreeMut& table) {
      return save_allocator_state_step(table, legacy_counter, system_counter);
    });
    if (!saved) return saved;
  } else {
    // While a savepoint exists the replaced pages are recorded instead of being freed right after
    // the commit.
    auto stored = store_freed_pages(tracker->any_savepoint_exists(), legacy_counter, system_counter);
    if (!stored) return stored;
  }
  // Checksums are computed after the last change to each tree; the roots returned here are the
  // ones the page store commits.
  auto system_root = system->finalize_dirty_checksums();
  if (!system_root) return std::unexpected(system_root.error());
  auto freed_root = freed_tree->finalize_dirty_checksums();
  if (!freed_root) return std::unexpected(freed_root.error());
  auto committed = mem->commit(data_root, *system_root, *freed_root, id, barrier_only, two_phase_commit);
  if (!committed) return committed;
  // A durable commit includes the non-durable ones before it, so none of them is pending any
  // longer.
  tracker->clear_pending_non_durable_commits();
  std::vector<PageNumber> frees;
  {
    std::lock_guard lock(post_commit_frees->mutex);
    // These pages belonged to the previous committed state and could not be reused until the new
    // one had replaced it. ReadTransaction starts from the user data root and does not reach
    // system or freed-tree pages.
    frees = std::move(post_commit_frees->pages);
    post_commit_frees->pages.clear();
  }
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  for (PageNumber page : frees) {
    if (auto r = mem->free(page, ignore); !r) return r;
  }
  return {};
}

Result<void> WriteTransactionState::non_durable_commit(std::optional<BtreeHeader> data_root) {
  if (auto r = system->flush_table_root_updates(); !r) return r;
  uint64_t legacy_counter = 0, system_counter = 0;
  // After a non-durable commit the file still holds the last durable state, which may use the
  // replaced pages. So they are recorded rather than freed, and release_freed_pages is not called
  // on this path at all.
  if (auto r = store_freed_pages(true, legacy_counter, system_counter); !r) return r;
  if (auto r = system->flush_table_root_updates(); !r) return r;
  auto system_root = system->finalize_dirty_checksums();
  if (!system_root) return std::unexpected(system_root.error());
  auto freed_root = freed_tree->finalize_dirty_checksums();
  if (!freed_root) return std::unexpected(freed_root.error());
  auto committed = mem->non_durable_commit(data_root, *system_root, *freed_root, id);
  if (!committed) return committed;
  // Registered after the store accepted the commit; the next durable commit clears the
  // registration.
  tracker->register_non_durable_commit(id);
  return {};
}

Result<void> WriteTransactionState::abort_inner() {
  tables->clear_root_updates_and_close();
  for (SavepointId savepoint : created_persistent_savepoints) {
    auto deleted = delete_persistent_savepoint(*this, savepoint);
    // A savepoint that cannot be deleted for another reason does not stop the rollback; a storage
    // error does.
    if (!deleted && deleted.error().kind == tree_store::page_store::PersistentSavepointError::Kind::Storage) {
      return std::unexpected(deleted.error().storage);
    }
  }
  // Last, because deleting savepoints above writes to system tables, and those writes must be
  // undone as well.
  return mem->rollback_uncommitted_writes();
}

// ---- format checks --------------------------------------------------------

Result<void> WriteTransaction::version_asserts() {
  WriteTransactionState& s = live();
  if (s.format3()) return {};
  // One entry is enough to reject the file, so just the first of each table is read. Format 2
  // commits leave these tables empty: replaced pages go to the freed tree and allocations are not
  // tracked.
  for (const char* name : {DATA_ALLOCATED, DATA_UNREACHABLE, SYSTEM_UNREACHABLE}) {
    auto table = s.open_system_table(name, tree_store::kTransactionIdWithPaginationType,
                                     tree_store::kPageListType);
    if (!table) return std::unexpected(table.error());
    auto entries = table->range(KeyRange::all());
    if (!entries) return std::unexpected(entries.error());
    if (auto first = entries->next()) {
      if (!*first) return std::unexpected(first->error());
      return std::unexpected(StorageError::corrupted(std::string(name) + " is not empty in a format 2 file"));
    }
  }
  return {};
}

// ---- ReadTransaction ------------------------------------------------------

std::shared_ptr<tree_store::PageStore> reader_page_store(std::shared_ptr<TransactionalMemory> mem,
                                                         tree_store::page_store::PageRead reads,
                                                         std::shared_ptr<const void> snapshot) {
  auto allocated = std::make_shared<tree_store::AllocatedPages>(PageTrackerPolicy::ignore());
  return std::make_shared<tree_store::TransactionalPages>(std::move(mem), std::move(allocated), reads,
                                                          std::move(snapshot));
}

std::expected<ReadTransaction, TransactionError> ReadTransaction::make(std::shared_ptr<TransactionalMemory> mem,
                                                                       std::shared_ptr<TransactionGuard> guard) {
  // Taken before `mem` is moved into the store. The reader keeps this root for its whole life, so
  // later commits do not change what it sees.
  auto root = mem->get_data_root();
  // Pages the reader holds keep its snapshot registered (see reader_page_store).
  auto store = reader_page_store(std::move(mem), tree_store::page_store::PageRead::Committed, guard);
  auto tree = tree_store::TableTree::make(root, store);
  if (!tree) return std::unexpected(TransactionError::from_storage(tree.error()));
  // The guard is copied into the store above and moved in here; tables opened later receive it as
  // well, so the snapshot stays registered while any of them lives.
  return ReadTransaction(std::move(*tree), std::move(guard), std::move(store));
}

std::expected<ReadOnlyTable, TableError> ReadTransaction::open_table(std::string_view name_view) const {
  std::string name(name_view);
  auto found = tree_.get_table(name, TableType::Normal, kStrType, kBytesType.as_value());
  if (!found) return std::unexpected(found.error());
  // A missing table is an error for a reader, which has no way to create one as the writer does.
  if (!*found) return std::unexpected(TableError::does_not_exist(name));
  auto table = ReadOnlyTable::make(name, (*found)->table_root, store_, guard_);
  if (!table) return std::unexpected(TableError::from_storage(table.error()));
  return std::move(*table);
}

// ---- allocator state ------------------------------------------------------

namespace {

// The region number matters for the Region tag; the tracker and transaction entries exist once and
// use 0.
ByteVec allocator_key(AllocatorStateKey::Tag tag, uint32_t region = 0) {
  return AllocatorStateKey{tag, region}.to_bytes();
}

uint32_t region_count(const tree_store::page_store::DatabaseHeader& header) {
  // A partly filled last region has its own allocator: 2 full regions and 10 trailing pages count
  // as 3.
  return header.full_regions + (header.trailing_partial_region_pages > 0 ? 1 : 0);
}

}  // namespace

Result<uint32_t> reserve_allocator_state(TransactionalMemory& mem, BtreeMut& table, TransactionId id) {
  uint32_t regions = region_count(mem.header_copy());
  auto lengths = mem.allocator_state_lengths();
  // The header and the allocators must agree, because the loop below indexes the lengths by region
  // number.
  check_invariant(lengths.regions.size() == regions, "one allocator per region");
  // One run of zeros serves every entry: each takes the part it needs.
  size_t longest = lengths.tracker;
  // With region lengths 300 and 200 and a tracker length of 80, the buffer holds 300 zeros, and
  // the entries take its first 300, 200 and 80 bytes.
  for (size_t len : lengths.regions) longest = std::max(longest, len);
  const ByteVec zeros(longest, 0);
  for (uint32_t i = 0; i < regions; ++i) {
    Bytes reserved(zeros.data(), lengths.regions[i]);
    if (auto r = table.insert(allocator_key(AllocatorStateKey::Tag::Region, i), reserved); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = table.insert(allocator_key(AllocatorStateKey::Tag::Tracker), Bytes(zeros.data(), lengths.tracker));
      !r) {
    return std::unexpected(r.error());
  }
  ByteVec id_bytes(8);
  // Written with its final value now, since the id is known and try_save_allocator_state fills in
  // just the regions and the tracker. is_valid_allocator_state compares it with the last commit.
  tree_store::page_store::store_u64_le(id_bytes.data(), id);
  if (auto r = table.insert(allocator_key(AllocatorStateKey::Tag::Transaction), id_bytes); !r) {
    return std::unexpected(r.error());
  }
  return regions;
}

namespace {

Result<bool> save_inner(TransactionalMemory& mem, BtreeMut& table, uint32_t regions) {
  // Region allocators in region order, then the region tracker.
  auto saved = mem.serialized_allocator_state();
  check_invariant(saved.size() == size_t(regions) + 1, "one allocator per region");
  for (uint32_t i = 0; i < regions; ++i) {
    if (auto r = table.insert_inplace(allocator_key(AllocatorStateKey::Tag::Region, i), saved[i]); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = table.insert_inplace(allocator_key(AllocatorStateKey::Tag::Tracker), saved.back()); !r) {
    return std::unexpected(r.error());
  }
  return true;
}

}  // namespace

Result<bool> try_save_allocator_state(TransactionalMemory& mem, BtreeMut& table, uint32_t regions) {
  auto header = mem.header_copy();
  // The reservation has one entry for each region counted then; with another count the entries no
  // longer fit, and false tells the caller to reserve again.
  if (region_count(header) != regions) return false;
  if (mem.file_format() == FILE_FORMAT_VERSION3) return save_inner(mem, table, regions);
  // The saved state shows the region tracker page as free; loading places
  // it again.
  PageNumber tracker_page = header.region_tracker;
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  if (auto r = mem.free(tracker_page, ignore); !r) return std::unexpected(r.error());
  auto saved = save_inner(mem, table, regions);
  // The page is marked as allocated again before the result is looked at, so a failed save does
  // not leave the tracker's page free for reuse.
  if (auto r = mem.mark_page_allocated(tracker_page); !r) return std::unexpected(r.error());
  return saved;
}

Result<bool> is_valid_allocator_state(const TransactionalMemory& mem, const BtreeMut& table) {
  auto stored = table.get(allocator_key(AllocatorStateKey::Tag::Transaction));
  if (!stored) return std::unexpected(stored.error());
  // A table without its transaction entry is damaged: not loadable.
  if (!*stored || (*stored)->value().size() != 8) return false;
  auto last = mem.get_last_committed_transaction_id();
  if (!last) return std::unexpected(last.error());
  // A different id means that a later commit changed the allocators without saving them, so the
  // stored state must not be loaded.
  return tree_store::page_store::load_u64_le((*stored)->value().data()) == *last;
}

Result<void> load_allocator_state(TransactionalMemory& mem, const BtreeMut& table) {
  using tree_store::page_store::Allocators;
  using tree_store::page_store::BuddyAllocator;
  using tree_store::page_store::RegionTracker;
  // Built up locally and handed over at the end, so an error on the way leaves the allocators in
  // use untouched.
  Allocators allocators;
  // Each region's entry is read where it lies, by key: a walk in key order
  // would copy the whole leaf, and a saved state runs to a megabyte.
  // Besides the regions the table holds the tracker and the transaction;
  // its entry count shows an entry the loop did not reach.
  auto root = table.get_root();
  uint64_t entries = root ? root->length : 0;
  for (uint32_t region = 0;; ++region) {
    auto entry = table.get(allocator_key(AllocatorStateKey::Tag::Region, region));
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    auto allocator = BuddyAllocator::from_bytes((*entry)->value());
    if (!allocator) return std::unexpected(allocator.error());
    // An allocator of another capacity would map its bits to a different number of pages than the
    // regions of this file have.
    if (allocator->capacity() != mem.header_copy().region_max_data_pages) {
      return std::unexpected(StorageError::corrupted("saved allocator state of another region size"));
    }
    allocators.region_allocators.push_back(std::move(*allocator));
  }
  if (allocators.region_allocators.empty()) {
    return std::unexpected(StorageError::corrupted("saved allocator state has no regions"));
  }
  // Three regions make 5 entries. If region 1 of 3 is missing, the loop stops after region 0 with
  // one allocator, so 3 entries would be expected while the table holds 4, and the state is
  // rejected.
  if (entries != allocators.region_allocators.size() + 2) {
    return std::unexpected(StorageError::corrupted("saved allocator state skips a region"));
  }
  auto tracker_bytes = table.get(allocator_key(AllocatorStateKey::Tag::Tracker));
  if (!tracker_bytes) return std::unexpected(tracker_bytes.error());
  if (!*tracker_bytes) return std::unexpected(StorageError::corrupted("saved allocator state has no region tracker"));
  auto tracker = RegionTracker::from_page((*tracker_bytes)->value());
  if (!tracker) return std::unexpected(tracker.error());
  allocators.region_tracker = std::move(*tracker);
  return mem.load_allocators(std::move(allocators));
}

}  // namespace vorn
