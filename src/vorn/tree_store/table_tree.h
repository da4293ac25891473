// The table directories: a B-tree from table name to stored definition.
// TableTree is the read-only view of one committed directory; TableTreeMut
// is the writable directory of one write transaction. It creates, finds and
// deletes tables, keeps the roots of tables released in the transaction
// until commit, and at commit writes them in with finished checksums.
//
// Threads: TableTree only reads and may serve readers beside the writer;
// TableTreeMut belongs to the single write transaction.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/error.h"
#include "vorn/tree_store/btree.h"
#include "vorn/tree_store/table_tree_base.h"
#include "vorn/tree_store/transactional_pages.h"

namespace vorn::tree_store {

using TableLookup = std::expected<std::optional<InternalTableDefinition>, TableError>;

class TableTree {
 public:
  static Result<TableTree> make(std::optional<BtreeHeader> root, std::shared_ptr<PageStore> store);

  TableLookup get_table_untyped(const std::string& name, TableType type) const;
  TableLookup get_table(const std::string& name, TableType type, const KeyType& key,
                        const ValueType& value) const;

 private:
  explicit TableTree(Btree tree) : tree_(std::move(tree)) {}
  Btree tree_;
};

// The shared parts of one namespace of a write transaction: its page store
// (with the namespace's allocation tracker), its list of freed pages and
// the transaction's failure record.
struct NamespaceParts {
  std::shared_ptr<page_store::TransactionalMemory> mem;
  std::shared_ptr<AllocatedPages> allocated;
  std::shared_ptr<PageStore> store;
  std::shared_ptr<FreedPages> freed;
  std::shared_ptr<WriteFailure> failure;

  static NamespaceParts make(std::shared_ptr<page_store::TransactionalMemory> mem,
                             page_store::PageTrackerPolicy policy,
                             std::shared_ptr<WriteFailure> failure);
  BtreeMut tree(std::optional<BtreeHeader> root, TreeTypes types) const {
    return BtreeMut(root, store, freed, failure, types);
  }
};

struct FlushResult {
  std::optional<BtreeHeader> root;
  std::set<PageNumber> allocated;
  std::vector<PageNumber> freed;
};

class TableTreeMut {
 public:
  // The update step run inside the last two flush operations.
  using UpdateStep = std::function<Result<void>(BtreeMut& table)>;

  TableTreeMut(std::optional<BtreeHeader> root, NamespaceParts parts);
  // An internal error when tracking still holds pages nobody recorded.
  ~TableTreeMut();
  TableTreeMut(const TableTreeMut&) = delete;
  TableTreeMut& operator=(const TableTreeMut&) = delete;

  const NamespaceParts& parts() const { return parts_; }
  std::optional<BtreeHeader> root() const { return tree_.get_root(); }

  TableLookup get_table_untyped(const std::string& name, TableType type) const;
  TableLookup get_table(const std::string& name, TableType type, const KeyType& key,
                        const ValueType& value) const;
  std::expected<std::pair<std::optional<BtreeHeader>, uint64_t>, TableError> get_or_create_table(
      const std::string& name, TableType type, const KeyType& key, const ValueType& value);
  std::expected<bool, TableError> delete_table(const std::string& name, TableType type);
  void stage_update_table_root(const std::string& name, std::optional<BtreeHeader> root,
                               uint64_t length);

  Result<void> flush_table_root_updates();
  Result<FlushResult> flush_and_close();
  void clear_root_updates_and_close();
  Result<bool> verify_checksums() const;
  // Finishes the directory's own dirty pages; gives its final root.
  Result<std::optional<BtreeHeader>> finalize_dirty_checksums() { return tree_.finalize_dirty_checksums(); }
  // For "system_pages_unreachable": page-list keys and values.
  Result<void> open_table_and_flush_table_root(const std::string& name, const UpdateStep& step);
  // For "allocator_state", which must not exist.
  Result<void> create_table_and_flush_table_root(const std::string& name, const UpdateStep& step);

 private:
  Result<void> finish_and_store(const std::string& name, BtreeMut& table, const KeyType& key,
                                const ValueType& value);
  void close_tracker();

  BtreeMut tree_;
  std::unordered_map<std::string, std::pair<std::optional<BtreeHeader>, uint64_t>> pending_;
  NamespaceParts parts_;
};

}  // namespace vorn::tree_store
