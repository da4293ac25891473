#include "vorn/db.h"

#include "kit/dir_sync.h"
#include "vorn/multimap_table.h"
#include "vorn/persistent_savepoints.h"
#include "vorn/tree_store/btree_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

namespace vorn {

namespace {

DatabaseError io_error(int code) {
  return DatabaseError::from_storage(StorageError::from_io(IoError::from_errno(code)));
}

int open_retrying(int dir_fd, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<tree_store::page_store::file_backend::FileBackend>, DatabaseError>
open_database_file(const std::filesystem::path& path) {
  return open_database_file_at(AT_FDCWD, path, false, false);
}

std::expected<std::unique_ptr<tree_store::page_store::file_backend::FileBackend>, DatabaseError>
open_database_file_read_only(const std::filesystem::path& path) {
  return open_database_file_at(AT_FDCWD, path, true, false);
}

std::expected<std::unique_ptr<tree_store::page_store::file_backend::FileBackend>, DatabaseError>
open_database_file_at(int dir_fd, const std::filesystem::path& name, bool read_only, bool refuse_link) {
  const int nofollow = refuse_link ? O_NOFOLLOW : 0;
  if (read_only) {
    const int fd = open_retrying(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | nofollow);
    if (fd < 0) return std::unexpected(io_error(errno));
    return tree_store::page_store::file_backend::FileBackend::make(fd);
  }
  bool created = false;
  int fd = open_retrying(dir_fd, name.c_str(), O_RDWR | O_CLOEXEC | nofollow);
  if (fd < 0 && errno == ENOENT) {
    fd = open_retrying(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | nofollow, 0666);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {  // created by someone else meanwhile
      fd = open_retrying(dir_fd, name.c_str(), O_RDWR | O_CLOEXEC | nofollow);
    }
  }
  if (fd < 0) return std::unexpected(io_error(errno));
  auto backend = tree_store::page_store::file_backend::FileBackend::make(fd);
  if (!backend) return std::unexpected(backend.error());
  if (created) {  // the new name made durable
    if (dir_fd == AT_FDCWD) {
      kit::sync_dir(name.parent_path().string());
    } else {
      kit::sync_dir_at(dir_fd);
    }
  }
  return backend;
}

std::expected<Database, DatabaseError> Database::create(const std::filesystem::path& path) {
  return create_with(path, Database::builder());
}

std::expected<Database, DatabaseError> Database::create_with(const std::filesystem::path& path,
                                                             const Builder& builder) {
  return create_in(AT_FDCWD, path, builder);
}

std::expected<Database, DatabaseError> Database::create_in(int dir_fd, const std::filesystem::path& name,
                                                           const Builder& builder) {
  auto backend = open_database_file_at(dir_fd, name, builder.read_only, builder.refuse_link);
  if (!backend) return std::unexpected(backend.error());
  return open_storage(std::move(*backend), !builder.read_only, builder);
}

// ---- recovery -------------------------------------------------------------

namespace {

using tree_store::Btree;
using tree_store::BtreeHeader;
using tree_store::KeyRange;
using tree_store::NamespaceParts;
using tree_store::PageNumber;
using tree_store::PageStore;
using tree_store::TableTreeMut;
using tree_store::TableType;
using tree_store::TreeTypes;
using tree_store::page_store::PageTrackerPolicy;
using tree_store::page_store::TransactionalMemory;

using MemPtr = std::shared_ptr<TransactionalMemory>;

const TreeTypes kDirectoryTypes = TreeTypes::of(kStrType, tree_store::kTableDefinitionType);
const TreeTypes kPageListTypes =
    TreeTypes::of(tree_store::kTransactionIdWithPaginationType, tree_store::kPageListType);

NamespaceParts throwaway_parts(const MemPtr& mem) {
  return NamespaceParts::make(mem, PageTrackerPolicy::ignore(), std::make_shared<tree_store::WriteFailure>());
}

// The pages of a repair walk, which reads every page of the file once: not
// kept in the read cache.
std::shared_ptr<PageStore> walk_page_store(const MemPtr& mem) {
  return reader_page_store(mem, tree_store::page_store::PageRead::Once);
}

NamespaceParts walk_parts(const MemPtr& mem) {
  NamespaceParts parts = throwaway_parts(mem);
  parts.store = walk_page_store(mem);
  return parts;
}

bool io_failed(const TransactionalMemory& mem) { return mem.storage().checked_backend().io_failed(); }

using PageVisitor = std::function<Result<void>(PageNumber)>;

// Hands every page listed in the page-list values of a tree to `visit`.
Result<void> visit_listed_pages(const MemPtr& mem, std::optional<BtreeHeader> root, const PageVisitor& visit) {
  auto tree = Btree::make(root, walk_page_store(mem), kPageListTypes);
  if (!tree) return std::unexpected(tree.error());
  auto entries = tree->range(KeyRange::all());
  if (!entries) return std::unexpected(entries.error());
  while (auto entry = entries->next()) {
    if (!*entry) return std::unexpected(entry->error());
    auto pages = tree_store::read_page_list((*entry)->value);
    if (!pages) return std::unexpected(pages.error());
    for (PageNumber page : *pages) {
      if (auto r = visit(page); !r) return r;
    }
  }
  return {};
}

// The same for the freed-page table of that name among the system tables;
// nothing when there is none.
Result<void> visit_system_list(const MemPtr& mem, std::optional<BtreeHeader> system_root, const std::string& name,
                               const PageVisitor& visit) {
  auto directory = tree_store::TableTree::make(system_root, walk_page_store(mem));
  if (!directory) return std::unexpected(directory.error());
  auto found = directory->get_table(name, TableType::Normal, tree_store::kTransactionIdWithPaginationType,
                                    tree_store::kPageListType);
  if (!found) {
    if (found.error().kind == TableError::Kind::Storage) return std::unexpected(found.error().storage);
    return std::unexpected(StorageError::corrupted("Unable to open " + name));
  }
  if (!*found) return {};
  return visit_listed_pages(mem, (*found)->table_root, visit);
}

const char* const kUnreachableLists[] = {"data_pages_unreachable", "system_pages_unreachable"};

// Marks every page listed in the page-list values of a tree.
Result<void> mark_listed_pages(const MemPtr& mem, std::optional<BtreeHeader> root) {
  return visit_listed_pages(mem, root, [&](PageNumber page) { return mem->mark_page_allocated(page); });
}

Result<void> mark_freed_tree_v2(const MemPtr& mem, std::optional<BtreeHeader> system_root,
                                const std::string& name) {
  return visit_system_list(mem, system_root, name, [&](PageNumber page) { return mem->mark_page_allocated(page); });
}

// One walk over a tree that checks every page against the checksum stored
// for it (in its parent, or in the root's header) and marks it allocated,
// so that a repair reads each page once. Leaves are handed to `on_leaf`.
// Damage (a wrong checksum, a page that does not decode or lies outside the
// file) is a false result; read failures and a page reachable twice are
// errors.
using LeafVisitor = std::function<Result<bool>(const tree_store::PageRef& leaf)>;

Result<bool> verify_and_mark(TransactionalMemory& mem, PageStore& store, PageNumber number,
                             tree_store::page_store::Checksum expected, tree_store::Width key_width,
                             tree_store::Width value_width, const LeafVisitor* on_leaf, size_t depth = 0) {
  if (depth > tree_store::MAX_TREE_DEPTH) return false;
  auto page = store.get_page(number);
  if (!page) return tree_store::verification_failure(page.error());
  if (page->bytes.empty()) return false;
  uint8_t type = page->bytes[0];
  if (type == tree_store::LEAF) {
    auto sum = tree_store::leaf_checksum(page->bytes, number, key_width, value_width);
    if (!sum || *sum != expected) return false;
    if (auto r = mem.mark_page_allocated(number); !r) return std::unexpected(r.error());
    return on_leaf ? (*on_leaf)(*page) : true;
  }
  if (type != tree_store::BRANCH) return false;
  auto sum = tree_store::branch_checksum(page->bytes, number, key_width);
  if (!sum || *sum != expected) return false;
  auto branch = tree_store::BranchAccessor::open(page->bytes, number, key_width);
  if (!branch) return false;
  if (auto r = mem.mark_page_allocated(number); !r) return std::unexpected(r.error());
  for (size_t i = 0; i <= branch->num_keys(); ++i) {
    auto ok = verify_and_mark(mem, store, branch->child_page(i), branch->child_checksum(i), key_width,
                              value_width, on_leaf, depth + 1);
    if (!ok || !*ok) return ok;
  }
  return true;
}

// A table directory and every table it lists, verified and marked in one
// walk. Multimap tables, whose value subtrees hang off their leaves, are
// verified and then marked in two.
Result<bool> verify_and_mark_tables(const MemPtr& mem, PageStore& store, const std::shared_ptr<PageStore>& shared,
                                    BtreeHeader root) {
  LeafVisitor tables = [&](const tree_store::PageRef& leaf_page) -> Result<bool> {
    auto leaf = tree_store::LeafAccessor::open(leaf_page.bytes, leaf_page.number, std::nullopt, std::nullopt);
    if (!leaf) return tree_store::verification_failure(leaf.error());
    for (size_t i = 0; i < leaf->num_pairs(); ++i) {
      auto definition = tree_store::InternalTableDefinition::from_bytes(leaf->value(i));
      if (!definition) return tree_store::verification_failure(definition.error());
      if (!definition->table_root) continue;
      if (definition->table_type == TableType::Multimap) {
        auto ok = verify_tree_and_subtree_checksums(definition->table_root, definition->fixed_key_size,
                                                    definition->fixed_value_size, shared);
        if (!ok || !*ok) return ok;
        auto marked = definition->visit_all_pages(shared, [&](const std::vector<PageNumber>& path) {
          return mem->mark_page_allocated(path.back());
        });
        if (!marked) return std::unexpected(marked.error());
        continue;
      }
      auto ok = verify_and_mark(*mem, store, definition->table_root->root, definition->table_root->checksum,
                                definition->fixed_key_size, definition->fixed_value_size, nullptr);
      if (!ok || !*ok) return ok;
    }
    return true;
  };
  return verify_and_mark(*mem, store, root.root, root.checksum, std::nullopt, std::nullopt, &tables);
}

// Verifies every tree of the newest committed state and marks its pages,
// starting from empty allocators.
Result<bool> verify_and_mark_primary(const MemPtr& mem) {
  mem->begin_repair();
  auto store = walk_page_store(mem);
  for (auto root : {mem->get_data_root(), mem->get_system_root()}) {
    if (!root) continue;
    auto ok = verify_and_mark_tables(mem, *store, store, *root);
    if (!ok || !*ok) return ok;
  }
  if (auto freed = mem->get_freed_root()) {
    return verify_and_mark(*mem, *store, freed->root, freed->checksum, kPageListTypes.key_width,
                           kPageListTypes.value_width, nullptr);
  }
  return true;
}

bool aborted_at(const std::function<void(RepairSession&)>& callback, double progress) {
  if (!callback) return false;
  RepairSession session{progress, false};
  callback(session);
  return session.aborted;
}

}  // namespace

Result<std::optional<tree_store::BtreeMut>> get_allocator_state_table(const MemPtr& mem) {
  using Found = std::optional<tree_store::BtreeMut>;
  // A state saved by a commit without two-phase commit is never trusted.
  if (!mem->used_two_phase_commit()) return Found{};
  TableTreeMut directory(mem->get_system_root(), throwaway_parts(mem));
  auto found = directory.get_table("allocator_state", TableType::Normal, tree_store::kAllocatorStateKeyType,
                                   kBytesType.as_value());
  if (!found) {
    if (found.error().kind == TableError::Kind::Storage) return std::unexpected(found.error().storage);
    return std::unexpected(StorageError::corrupted("Unexpected TableError: " + found.error().text()));
  }
  if (!*found) return Found{};
  tree_store::BtreeMut table = directory.parts().tree(
      (*found)->table_root, TreeTypes::of(tree_store::kAllocatorStateKeyType, kBytesType.as_value()));
  // The state is loaded without walking the trees, so its own pages are
  // checked first: a damaged table is not trusted.
  auto intact = table.verify_checksum();
  if (!intact) return std::unexpected(intact.error());
  if (!*intact) return Found{};
  auto valid = is_valid_allocator_state(*mem, table);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return Found{};
  return Found{std::move(table)};
}

namespace {

// The first commit of a writable open gives every page of the free-page
// records (the freed tree and the system's lists of unreachable pages)
// back to the allocators. Damage there would make that commit fail with
// the file already marked dirty, and the repair of the next open would
// fail on the same records: so they are read as that commit reads them
// before the file is marked, and the open fails naming the damage while
// the file is as it was. Each listed page must lie in the file, be in use
// and be listed once. (Damage that the commit does not trip over, such as
// a wrong checksum, is left to it: it rewrites these records.)
Result<void> check_free_page_records(const MemPtr& mem) {
  auto damaged = [](const std::string& what) -> Result<void> {
    return std::unexpected(StorageError::corrupted("the free-page records are damaged: " + what));
  };
  // Read failures are passed on as they are.
  auto pass_on = [&](const StorageError& error) -> Result<void> {
    if (error.kind != StorageError::Kind::Corrupted) return std::unexpected(error);
    return damaged(error.message);
  };
  std::vector<PageNumber> listed;
  auto collect = [&](PageNumber page) -> Result<void> {
    listed.push_back(page);
    return {};
  };
  if (auto r = visit_listed_pages(mem, mem->get_freed_root(), collect); !r) return pass_on(r.error());
  for (const char* name : kUnreachableLists) {
    if (auto r = visit_system_list(mem, mem->get_system_root(), name, collect); !r) return pass_on(r.error());
  }
  std::sort(listed.begin(), listed.end());
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && listed[i] == listed[i - 1]) return damaged("page " + listed[i].text() + " is listed twice");
    if (auto r = mem->check_freeable(listed[i]); !r) return pass_on(r.error());
  }
  return {};
}

}  // namespace

Result<bool> verify_primary_checksums(const MemPtr& mem) {
  for (auto root : {mem->get_data_root(), mem->get_system_root()}) {
    TableTreeMut directory(root, walk_parts(mem));
    auto ok = directory.verify_checksums();
    if (!ok || !*ok) return ok;
    {
      std::lock_guard lock(directory.parts().freed->mutex);
      check_invariant(directory.parts().freed->pages.empty(), "verification frees nothing");
    }
  }
  if (auto freed = mem->get_freed_root()) {
    tree_store::RawBtree tree{freed, kPageListTypes.key_width, kPageListTypes.value_width, walk_page_store(mem)};
    return tree.verify_checksum_helper(freed->root, freed->checksum);
  }
  return true;
}

std::expected<RepairedRoots, DatabaseError> do_repair(const MemPtr& mem,
                                                      const std::function<void(RepairSession&)>& callback) {
  auto storage = [](StorageError e) { return std::unexpected(DatabaseError::from_storage(std::move(e))); };
  // The walks below visit pages in key order, all over the file: one
  // sequential read-ahead of the file spares a random disk read per page.
  mem->prefetch_file();
  // Verification and marking are one walk; the marks of a state that fails
  // to verify are dropped with it.
  auto verified = verify_and_mark_primary(mem);
  if (!verified) return storage(verified.error());
  if (!*verified) {
    if (mem->used_two_phase_commit()) {
      return storage(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    if (aborted_at(callback, 0.3)) return std::unexpected(DatabaseError::repair_aborted());
    mem->repair_primary_corrupted();
    verified = verify_and_mark_primary(mem);
    if (!verified) return storage(verified.error());
    if (!*verified) return storage(StorageError::corrupted("Failed to repair database. All roots are corrupted"));
  }
  if (aborted_at(callback, 0.6)) return std::unexpected(DatabaseError::repair_aborted());
  RepairedRoots roots{mem->get_data_root(), mem->get_system_root(), mem->get_freed_root()};
  // Pages listed as freed but still kept by a committed state: only once
  // every tree verified.
  if (roots.freed_root) {
    if (auto listed = mark_listed_pages(mem, roots.freed_root); !listed) return storage(listed.error());
  }
  if (aborted_at(callback, 0.9)) return std::unexpected(DatabaseError::repair_aborted());
  for (const char* name : kUnreachableLists) {
    if (auto r = mark_freed_tree_v2(mem, roots.system_root, name); !r) return storage(r.error());
  }
  if (auto r = mem->end_repair(); !r) return storage(r.error());
  return roots;
}

// ---- open sequence --------------------------------------------------------

namespace {

// Loads the saved allocator state, or repairs the file and commits the
// repaired state durably.
std::optional<DatabaseError> recover(const MemPtr& mem, const Builder& builder) {
  auto saved = get_allocator_state_table(mem);
  // A saved state that cannot be read for damage is not trusted: the trees
  // are walked, and their verification decides.
  if (!saved && saved.error().kind != StorageError::Kind::Corrupted) {
    return DatabaseError::from_storage(saved.error());
  }
  if (saved && *saved) {
    auto loaded = load_allocator_state(*mem, **saved);
    if (loaded) return std::nullopt;
    // A damaged saved state is not trusted: the trees are walked instead.
    if (loaded.error().kind != StorageError::Kind::Corrupted) return DatabaseError::from_storage(loaded.error());
  }
  if (aborted_at(builder.repair_callback, 0.0)) return DatabaseError::repair_aborted();
  auto roots = do_repair(mem, builder.repair_callback);
  if (!roots) return roots.error();
  auto last = mem->get_last_committed_transaction_id();
  if (!last) return DatabaseError::from_storage(last.error());
  auto committed = mem->commit(roots->data_root, roots->system_root, roots->freed_root, *last + 1, false, true);
  if (!committed) return DatabaseError::from_storage(committed.error());
  return std::nullopt;
}

}  // namespace

std::expected<Database, DatabaseError> Database::open_storage(
    std::unique_ptr<tree_store::page_store::StorageBackend> storage, bool may_initialize,
    const Builder& builder) {
  auto opened = TransactionalMemory::make(std::move(storage), may_initialize, uint32_t(builder.page_size),
                                          builder.region_size, builder.read_cache_bytes,
                                          builder.write_cache_bytes, builder.use_file_format_v3, builder.read_only);
  if (!opened) return std::unexpected(opened.error());
  MemPtr mem = std::move(*opened);
  mem->set_save_allocator_state_at_commit(builder.save_allocator_state_at_commit);
  // A transaction's leaves go to the file as it runs; its branches wait for
  // the commit, which rewrites them with their children's checksums.
  mem->set_settled_filter([](std::span<const uint8_t> page) { return !page.empty() && page[0] == tree_store::LEAF; });
  if (builder.read_only) {
    // Only a write may upgrade a file of the old format.
    if (mem->file_format() == tree_store::page_store::FILE_FORMAT_VERSION3) {
      return std::unexpected(DatabaseError::repair_needed_read_only());
    }
    auto last = mem->get_last_committed_transaction_id();
    if (!last) return std::unexpected(DatabaseError::from_storage(last.error()));
    return Database(mem, std::make_shared<TransactionTracker>(*last));
  }
  if (mem->needs_repair() || mem->file_format() == tree_store::page_store::FILE_FORMAT_VERSION3) {
    if (auto error = recover(mem, builder)) return std::unexpected(*error);
  }
  // Every check runs before the file is marked dirty (begin_writable): an
  // open that fails on damage leaves the file as it found it (or as its
  // repair left it), and neither the half-built handle nor the page store
  // writes anything when they are destroyed.
  if (auto r = check_free_page_records(mem); !r) return std::unexpected(DatabaseError::from_storage(r.error()));
  auto last = mem->get_last_committed_transaction_id();
  if (!last) return std::unexpected(DatabaseError::from_storage(last.error()));
  Database db(mem, std::make_shared<TransactionTracker>(*last));
  if (io_failed(*mem)) return std::unexpected(DatabaseError::from_storage(StorageError::previous_io()));
  {
    auto check = db.begin_write();
    if (!check) return std::unexpected(DatabaseError::from_storage(check.error().into_storage_error()));
    if (auto r = register_persistent_savepoints(*check, *db.tracker_); !r) {
      return std::unexpected(DatabaseError::from_storage(r.error()));
    }
    if (auto r = check->version_asserts(); !r) return std::unexpected(DatabaseError::from_storage(r.error()));
    if (auto r = check->abort(); !r) return std::unexpected(DatabaseError::from_storage(r.error()));
  }
  if (auto r = mem->begin_writable(); !r) return std::unexpected(DatabaseError::from_storage(r.error()));
  return db;
}

Database::~Database() {
  if (!mem_ || !tracker_ || std::uncaught_exceptions() > 0 || mem_->read_only() || !mem_->writable()) return;
  if (mem_->needs_recovery() || io_failed(*mem_)) return;
  auto saved = get_allocator_state_table(mem_);
  if (!saved || *saved) return;
  // A write transaction still alive (on any thread) keeps the slot; the
  // save is skipped rather than waited for.
  auto id = tracker_->try_start_write_transaction();
  if (!id) return;
  auto guard = std::make_shared<TransactionGuard>(tracker_, *id, true);
  auto transaction = WriteTransaction::make(std::move(guard), tracker_, mem_);
  transaction.set_save_allocator_state();
  (void)transaction.commit();
}

std::expected<ReadTransaction, TransactionError> Database::begin_read() const {
  auto id = tracker_->register_read_transaction(*mem_);
  if (!id) return std::unexpected(TransactionError::from_storage(id.error()));
  auto guard = std::make_shared<TransactionGuard>(tracker_, *id, false);
  return ReadTransaction::make(mem_, std::move(guard));
}

std::expected<WriteTransaction, TransactionError> Database::begin_write() const {
  if (io_failed(*mem_) || mem_->needs_recovery()) {
    return std::unexpected(TransactionError::from_storage(StorageError::previous_io()));
  }
  if (mem_->read_only()) {
    return std::unexpected(TransactionError::from_storage(StorageError::from_io(IoError::from_errno(EBADF))));
  }
  auto id = tracker_->start_write_transaction();
  if (!id) return std::unexpected(id.error());
  auto guard = std::make_shared<TransactionGuard>(tracker_, *id, true);
  return WriteTransaction::make(std::move(guard), tracker_, mem_);
}

}  // namespace vorn
