/*
 * Directory entries are InternalTableDefinition records keyed by table name, and lookups go from
 * name to bytes to decoded definition to type check. Creating or deleting a table changes the
 * directory at once, while the new root of a changed table waits in pending_, which lookups lay
 * over the stored entry. flush_and_close works bottom up: table trees get their checksums, their
 * roots go into the directory, then the directory is finished and the allocation tracker closed.
 * The directory tree and the table trees built from parts_ share one page store and one freed
 * list. verify_checksums and the two system-table operations require pending_ to be empty.
 */
#include "vorn/tree_store/table_tree.h"

#include "vorn/multimap_table.h"

namespace vorn::tree_store {

namespace {

// Three outcomes are kept apart: an error, an empty optional for an absent name, and a definition.
// A table of the other kind is an error, not an absence.
TableLookup lookup(const Btree& tree, const std::string& name, TableType type) {
  auto found = tree.get(as_bytes(name));
  if (!found) return std::unexpected(TableError::from_storage(found.error()));
  if (!*found) return std::optional<InternalTableDefinition>{};
  auto definition = InternalTableDefinition::from_bytes((*found)->value());
  if (!definition) return std::unexpected(TableError::from_storage(definition.error()));
  if (auto error = definition->check_match_untyped(type, name)) return std::unexpected(*error);
  return std::optional<InternalTableDefinition>{std::move(*definition)};
}

TableLookup typed(TableLookup found, const std::string& name, TableType type, const KeyType& key,
                  const ValueType& value) {
  // Errors and absent tables pass through unchanged; the key and value types are checked only
  // against a definition that exists.
  if (!found || !*found) return found;
  if (auto error = (*found)->check_match(type, name, key, value)) return std::unexpected(*error);
  return found;
}

const TreeTypes kDirectoryTypes = TreeTypes::of(kStrType, kTableDefinitionType);

}  // namespace

// ---- TableTree ------------------------------------------------------------

Result<TableTree> TableTree::make(std::optional<BtreeHeader> root, std::shared_ptr<PageStore> store) {
  auto tree = Btree::make(root, std::move(store), kDirectoryTypes);
  if (!tree) return std::unexpected(tree.error());
  return TableTree(std::move(*tree));
}

TableLookup TableTree::get_table_untyped(const std::string& name, TableType type) const {
  // A directory without a root holds no tables, so every name is simply absent.
  if (!tree_.root()) return std::optional<InternalTableDefinition>{};
  return lookup(tree_, name, type);
}

TableLookup TableTree::get_table(const std::string& name, TableType type, const KeyType& key,
                                 const ValueType& value) const {
  return typed(get_table_untyped(name, type), name, type, key, value);
}

// ---- NamespaceParts -------------------------------------------------------

NamespaceParts NamespaceParts::make(std::shared_ptr<page_store::TransactionalMemory> mem,
                                    page_store::PageTrackerPolicy policy,
                                    std::shared_ptr<WriteFailure> failure) {
  NamespaceParts parts;
  // mem is copied here because the store takes it by move below.
  parts.mem = mem;
  parts.allocated = std::make_shared<AllocatedPages>(std::move(policy));
  // The store gets the same tracker object that parts keeps, so closing the policy through
  // parts.allocated also acts on the tracker the store holds.
  parts.store = std::make_shared<TransactionalPages>(std::move(mem), parts.allocated);
  parts.freed = std::make_shared<FreedPages>();
  parts.failure = std::move(failure);
  return parts;
}

// ---- TableTreeMut: lookups ------------------------------------------------

TableTreeMut::TableTreeMut(std::optional<BtreeHeader> root, NamespaceParts parts)
    : tree_(parts.tree(root, kDirectoryTypes)), parts_(std::move(parts)) {}

TableTreeMut::~TableTreeMut() = default;

TableLookup TableTreeMut::get_table_untyped(const std::string& name, TableType type) const {
  // The view is built over the directory's current root and the transaction's own store, so tables
  // created earlier in this transaction are found too.
  auto view = TableTree::make(tree_.get_root(), parts_.store);
  if (!view) return std::unexpected(TableError::from_storage(view.error()));
  auto found = view->get_table_untyped(name, type);
  if (!found || !*found) return found;
  // The stored entry keeps its old root and length until the flush. A staged update is newer and
  // replaces both, while kind, types and widths still come from the entry. With a stored length of
  // 3 and a staged length of 5, the caller sees 5.
  if (auto it = pending_.find(name); it != pending_.end()) {
    (*found)->table_root = it->second.first;
    (*found)->table_length = it->second.second;
  }
  return found;
}

TableLookup TableTreeMut::get_table(const std::string& name, TableType type, const KeyType& key,
                                    const ValueType& value) const {
  return typed(get_table_untyped(name, type), name, type, key, value);
}

std::expected<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError>
TableTreeMut::get_or_create_table(const std::string& name, TableType type, const KeyType& key,
                                  const ValueType& value) {
  // An existing table must match in kind, types and widths; a mismatch returns here, before
  // anything is written.
  auto found = get_table(name, type, key, value);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::pair{(*found)->table_root, (*found)->table_length};
  auto definition = InternalTableDefinition::make(type, std::nullopt, 0, key, value);
  // The empty entry goes into the directory right away, not into pending_, because
  // flush_table_root_updates treats a staged name without an entry as corruption.
  auto inserted = tree_.insert(as_bytes(name), definition.to_bytes());
  if (!inserted) return std::unexpected(TableError::from_storage(inserted.error()));
  return std::pair{std::optional<BtreeHeader>{}, uint64_t(0)};
}

std::expected<bool, TableError> TableTreeMut::delete_table(const std::string& name, TableType type) {
  // The definition found here already carries a staged root, so the walk below covers the tree as
  // this transaction left it, not the one last written to the directory.
  auto found = get_table_untyped(name, type);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  {
    // The lock spans the whole walk and ends with this block. tree_ was built with the same freed
    // list, so the lock is given up before tree_.remove runs.
    std::lock_guard lock(parts_.freed->mutex);
    auto& freed = parts_.freed->pages;
    // The walk calls back inside this lock, which the analysis cannot see.
    auto walked = (*found)->visit_all_pages(parts_.store, [&](const std::vector<PageNumber>& path)
                                                              VD_NO_THREAD_SAFETY_ANALYSIS {
      // The last element of the path is the page being visited; the pages above it had their own
      // visit, so pushing the whole path would list them repeatedly.
      freed.push_back(path.back());
      return Result<void>{};
    });
    if (!walked) return std::unexpected(TableError::from_storage(walked.error()));
  }
  // A staged root must go together with the entry, or the next flush would look for the deleted
  // name and report corruption.
  pending_.erase(name);
  auto removed = tree_.remove(as_bytes(name));
  if (!removed) return std::unexpected(TableError::from_storage(removed.error()));
  return true;
}

// Staging again under the same name replaces the earlier update: after lengths 3 and then 5, the
// flush writes only 5. The directory itself is not touched here.
void TableTreeMut::stage_update_table_root(const std::string& name, std::optional<BtreeHeader> root,
                                           uint64_t length) {
  pending_[name] = {root, length};
}

// ---- TableTreeMut: flush and close ----------------------------------------

Result<void> TableTreeMut::flush_table_root_updates() {
  // The updates move to a local map, so pending_ is empty afterwards even when the loop returns
  // early with an error. The clear gives the moved-from map a definite state.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [name, update] : pending) {
    auto& [new_root, new_length] = update;
    auto stored = tree_.get(as_bytes(name));
    if (!stored) return std::unexpected(stored.error());
    // Every staged table was found or created in the directory; only a
    // directory whose keys are out of order (damaged) can lose it.
    if (!stored->has_value()) {
      return std::unexpected(StorageError::corrupted("table " + name + " is missing from its directory"));
    }
    auto definition = InternalTableDefinition::from_bytes((**stored).value());
    if (!definition) return std::unexpected(definition.error());
    // An unchanged root needs no new checksums and no rewrite of the directory entry.
    if (definition->table_root == new_root) continue;
    std::optional<BtreeHeader> finished = new_root;
    if (definition->table_type == TableType::Multimap) {
      // A multimap can hold further trees below its main one, so both levels are finished, and the
      // root returned covers them.
      auto root = finalize_tree_and_subtree_checksums(new_root, definition->fixed_key_size,
                                                      definition->fixed_value_size, parts_.store);
      if (!root) return std::unexpected(root.error());
      finished = *root;
    } else if (new_root) {
      // The stored widths are enough to finish a plain table; its key order is not needed. A table
      // without a root skips this and is stored without one.
      UntypedBtreeMut table{new_root, definition->fixed_key_size, definition->fixed_value_size,
                            parts_.store};
      auto root = table.finalize_dirty_checksums();
      if (!root) return std::unexpected(root.error());
      finished = *root;
    }
    // The finished root is stored, not the staged one, because finishing the checksums can change
    // the header.
    definition->table_root = finished;
    definition->table_length = new_length;
    auto inserted = tree_.insert(as_bytes(name), definition->to_bytes());
    if (!inserted) return std::unexpected(inserted.error());
  }
  return {};
}

void TableTreeMut::close_tracker() {
  std::lock_guard lock(parts_.allocated->mutex);
  // This is the failure path, so the set of pages that close returns is dropped. A policy that is
  // already closed is left alone.
  if (parts_.allocated->policy.kind != page_store::PageTrackerPolicy::Kind::Closed) {
    parts_.allocated->policy.close();
  }
}

// Table roots must be flushed before the directory is finished, since each one written changes
// directory pages. The tracker closes last, so that pages allocated by both steps are in its set.
// On failure the tracker is closed as well, before the error is returned.
Result<FlushResult> TableTreeMut::flush_and_close() {
  auto flushed = flush_table_root_updates();
  Result<std::optional<BtreeHeader>> root = flushed ? tree_.finalize_dirty_checksums()
                                                    : Result<std::optional<BtreeHeader>>(
                                                          std::unexpected(flushed.error()));
  if (!root) {
    close_tracker();
    return std::unexpected(root.error());
  }
  FlushResult result;
  result.root = *root;
  {
    std::lock_guard lock(parts_.allocated->mutex);
    result.allocated = parts_.allocated->policy.close();
  }
  {
    std::lock_guard lock(parts_.freed->mutex);
    // The list is shared through parts_, so it is emptied after the move and these pages cannot be
    // handed out a second time.
    result.freed = std::move(parts_.freed->pages);
    parts_.freed->pages.clear();
  }
  return result;
}

// Drops the staged roots without writing them, so directory entries keep the roots they had. The
// tracker's page set is discarded, and the freed list stays as it is.
void TableTreeMut::clear_root_updates_and_close() {
  pending_.clear();
  std::lock_guard lock(parts_.allocated->mutex);
  parts_.allocated->policy.close();
}

Result<bool> TableTreeMut::verify_checksums() const {
  // Only roots stored in the directory are checked, so a staged root would go unverified.
  check_invariant(pending_.empty(), "self.pending_table_updates.is_empty()");
  // The directory is verified first because its entries supply the roots and checksums for the
  // checks that follow. The first false or error ends the run.
  auto own = tree_.verify_checksum();
  if (!own || !*own) return own;
  auto entries = tree_.range(KeyRange::all());
  if (!entries) return verification_failure(entries.error());
  while (auto entry = entries->next()) {
    if (!*entry) return verification_failure(entry->error());
    auto definition = InternalTableDefinition::from_bytes((*entry)->value);
    if (!definition) return verification_failure(definition.error());
    if (definition->table_type == TableType::Multimap) {
      auto ok = verify_tree_and_subtree_checksums(definition->table_root, definition->fixed_key_size,
                                                  definition->fixed_value_size, parts_.store);
      if (!ok || !*ok) return ok;
      continue;
    }
    // An empty table has no pages to check.
    if (!definition->table_root) continue;
    RawBtree table{definition->table_root, definition->fixed_key_size, definition->fixed_value_size,
                   parts_.store};
    auto ok = table.verify_checksum_helper(definition->table_root->root,
                                           definition->table_root->checksum);
    if (!ok || !*ok) return ok;
  }
  return true;
}

Result<void> TableTreeMut::finish_and_store(const std::string& name, BtreeMut& table,
                                            const KeyType& key, const ValueType& value) {
  auto root = table.finalize_dirty_checksums();
  if (!root) return std::unexpected(root.error());
  auto definition =
      InternalTableDefinition::make(TableType::Normal, *root, *root ? (*root)->length : 0, key, value);
  // Both callers have put an entry under this name beforehand. With the same types the new record
  // has the same length, since the root's 32 bytes are reserved even when absent: type records of
  // 40 bytes in total give 104 bytes either way.
  return tree_.insert_inplace(as_bytes(name), definition.to_bytes());
}

Result<void> TableTreeMut::open_table_and_flush_table_root(const std::string& name,
                                                           const UpdateStep& step) {
  check_invariant(pending_.empty(), "self.pending_table_updates.is_empty()");
  const KeyType& key = kTransactionIdWithPaginationType;
  const ValueType& value = kPageListType;
  auto empty = InternalTableDefinition::make(TableType::Normal, std::nullopt, 0, key, value);
  // Inserting a placeholder and putting back any old value leaves the table's root as it was, but
  // ensures that the entry exists and was written by this transaction before the step runs.
  // finish_and_store builds on that.
  auto old = tree_.insert(as_bytes(name), empty.to_bytes());
  if (!old) return std::unexpected(old.error());
  if (*old) {
    auto restored = tree_.insert(as_bytes(name), (**old).value());
    if (!restored) return std::unexpected(restored.error());
  }
  auto stored = tree_.get(as_bytes(name));
  if (!stored) return std::unexpected(stored.error());
  // The entry was just written; a damaged directory may still lose it or
  // hold a multimap definition under the name.
  if (!stored->has_value()) {
    return std::unexpected(StorageError::corrupted("table " + name + " is missing from its directory"));
  }
  auto definition = InternalTableDefinition::from_bytes((**stored).value());
  if (!definition) return std::unexpected(definition.error());
  if (definition->table_type != TableType::Normal) {
    return std::unexpected(StorageError::corrupted("system table " + name + " is stored as a multimap table"));
  }
  // The step's table uses the same store and freed list as the directory, so its page changes are
  // recorded with the rest. If the step fails, the entry is not updated.
  BtreeMut table = parts_.tree(definition->table_root, TreeTypes::of(key, value));
  if (auto r = step(table); !r) return r;
  return finish_and_store(name, table, key, value);
}

Result<void> TableTreeMut::create_table_and_flush_table_root(const std::string& name,
                                                             const UpdateStep& step) {
  check_invariant(pending_.empty(), "self.pending_table_updates.is_empty()");
  const KeyType& key = kAllocatorStateKeyType;
  const ValueType& value = kBytesType.as_value();
  auto stored = tree_.get(as_bytes(name));
  if (!stored) return std::unexpected(stored.error());
  // Inserting an empty definition over an existing one would lose the old root without listing its
  // pages as freed.
  check_invariant(!stored->has_value(), "the table is deleted before it is created");
  auto empty = InternalTableDefinition::make(TableType::Normal, std::nullopt, 0, key, value);
  auto inserted = tree_.insert(as_bytes(name), empty.to_bytes());
  if (!inserted) return std::unexpected(inserted.error());
  BtreeMut table = parts_.tree(std::nullopt, TreeTypes::of(key, value));
  if (auto r = step(table); !r) return r;
  return finish_and_store(name, table, key, value);
}

}  // namespace vorn::tree_store
