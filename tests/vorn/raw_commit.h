#pragma once
// Writes into an open database what the engine itself never writes
// (persistent savepoint records, the savepoint counter, multimap tables),
// for tests and fuzz targets. A RawCommit holds the write slot through a
// write transaction, builds the new trees beside it with the engine's own
// tree code and commits them straight through the page store; the write
// transaction is then aborted with nothing left to undo.
//
// Savepoint records are assembled byte by byte here, independently of the
// engine's decoder.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/db.h"
#include "vorn/multimap_table.h"
#include "vorn/persistent_savepoints.h"
#include "vorn/tree_store/table_tree.h"

namespace vorn::testing {

using tree_store::BtreeHeader;

// A version-3 savepoint record: 50 bytes.
inline ByteVec savepoint_record_v3(uint64_t id, uint64_t transaction_id, std::optional<BtreeHeader> root) {
  ByteVec out(50, 0);
  out[0] = 3;
  tree_store::page_store::store_u64_le(&out[1], id);
  tree_store::page_store::store_u64_le(&out[9], transaction_id);
  if (root) {
    out[17] = 1;
    root->to_le_bytes(&out[18]);
  }
  return out;
}

// A version-2 record with three absent roots and `count` states of
// `length` bytes each (filled with the state's number).
inline ByteVec savepoint_record_v2(uint64_t id, uint64_t transaction_id, uint32_t count, uint32_t length) {
  ByteVec out(124 + size_t(count) * length, 0);
  out[0] = 2;
  tree_store::page_store::store_u64_le(&out[1], id);
  tree_store::page_store::store_u64_le(&out[9], transaction_id);
  tree_store::page_store::store_u32_le(&out[116], count);
  tree_store::page_store::store_u32_le(&out[120], length);
  for (uint32_t i = 0; i < count; ++i) std::fill_n(out.begin() + 124 + size_t(i) * length, length, uint8_t(i));
  return out;
}

// One collection of a multimap key: inline bytes, or a subtree of values.
struct Collection {
  bool subtree = true;
  std::vector<ByteVec> values;  // subtree: the subtree's keys; inline: one value, stored after kind 1
};

class RawCommit {
 public:
  explicit RawCommit(const Database& db)
      : mem_(db.mem()),
        transaction_(db.begin_write().value()),
        failure_(std::make_shared<tree_store::WriteFailure>()),
        system_parts_(make_parts()),
        data_parts_(make_parts()),
        system_(mem_->get_system_root(), system_parts_),
        data_(mem_->get_data_root(), data_parts_) {}

  // Adds (or replaces) a stored savepoint record.
  Result<void> put_savepoint(uint64_t id, Bytes record) {
    return put_entries(system_, PERSISTENT_SAVEPOINTS, tree_store::kSavepointIdType,
                       tree_store::page_store::kSerializedSavepointType, {{u64_key(id), ByteVec(record.begin(), record.end())}});
  }
  Result<void> put_savepoint_counter(uint64_t next) {
    return put_entries(system_, NEXT_SAVEPOINT_ID, kUnitType, tree_store::kSavepointIdType.as_value(),
                       {{ByteVec{}, u64_key(next)}});
  }

  // A multimap table with keys and values of the given widths (absent:
  // variable), ordered bytewise. Subtree checksums are left for the
  // directory's flush to finish.
  Result<void> put_multimap(const std::string& name, tree_store::Width key_width, tree_store::Width value_width,
                            const std::map<ByteVec, Collection>& entries) {
    KeyType key{key_width, "fixture::Key", compare_bytes};
    ValueType value{value_width, "fixture::Value"};
    auto found = data_.get_or_create_table(name, tree_store::TableType::Multimap, key, value);
    if (!found) return std::unexpected(StorageError::corrupted(found.error().text()));
    tree_store::BtreeMut outer = data_parts_.tree(found->first, tree_store::TreeTypes{compare_bytes, key_width, std::nullopt});
    for (const auto& [k, collection] : entries) {
      ByteVec stored;
      if (collection.subtree) {
        tree_store::BtreeMut sub = data_parts_.tree(std::nullopt, tree_store::TreeTypes{compare_bytes, value_width, 0});
        for (const ByteVec& v : collection.values) {
          if (auto r = sub.insert(v, {}); !r) return std::unexpected(r.error());
        }
        if (!sub.get_root()) return std::unexpected(StorageError::corrupted("empty subtree"));
        stored = DynamicCollection::make_subtree_data(*sub.get_root());
      } else {
        stored.push_back(INLINE_COLLECTION);
        for (const ByteVec& v : collection.values) stored.insert(stored.end(), v.begin(), v.end());
      }
      if (auto r = outer.insert(k, stored); !r) return std::unexpected(r.error());
    }
    auto root = outer.get_root();
    data_.stage_update_table_root(name, root, root ? root->length : 0);
    return {};
  }

  // Commits the new roots durably under the write transaction's id, gives
  // the replaced pages back and ends the write transaction.
  Result<void> commit() {
    if (auto r = system_.flush_table_root_updates(); !r) return r;
    if (auto r = data_.flush_table_root_updates(); !r) return r;
    auto system_root = system_.finalize_dirty_checksums();
    if (!system_root) return std::unexpected(system_root.error());
    auto data_root = data_.finalize_dirty_checksums();
    if (!data_root) return std::unexpected(data_root.error());
    auto done = mem_->commit(*data_root, *system_root, mem_->get_freed_root(), transaction_.id(), false, false);
    if (!done) return done;
    auto ignore = tree_store::page_store::PageTrackerPolicy::ignore();
    for (auto* parts : {&system_parts_, &data_parts_}) {
      std::lock_guard lock(parts->freed->mutex);
      for (auto page : parts->freed->pages) {
        if (auto r = mem_->free(page, ignore); !r) return r;
      }
      parts->freed->pages.clear();
    }
    return transaction_.abort();
  }

 private:
  static ByteVec u64_key(uint64_t v) {
    ByteVec out(8);
    tree_store::page_store::store_u64_le(out.data(), v);
    return out;
  }

  tree_store::NamespaceParts make_parts() const {
    return tree_store::NamespaceParts::make(mem_, tree_store::page_store::PageTrackerPolicy::ignore(), failure_);
  }

  Result<void> put_entries(tree_store::TableTreeMut& directory, const std::string& name, const KeyType& key,
                           const ValueType& value, const std::vector<std::pair<ByteVec, ByteVec>>& entries) {
    auto found = directory.get_or_create_table(name, tree_store::TableType::Normal, key, value);
    if (!found) return std::unexpected(StorageError::corrupted(found.error().text()));
    tree_store::BtreeMut table = directory.parts().tree(found->first, tree_store::TreeTypes::of(key, value));
    for (const auto& [k, v] : entries) {
      if (auto r = table.insert(k, v); !r) return std::unexpected(r.error());
    }
    auto root = table.get_root();
    directory.stage_update_table_root(name, root, root ? root->length : 0);
    return {};
  }

  std::shared_ptr<tree_store::page_store::TransactionalMemory> mem_;
  WriteTransaction transaction_;
  std::shared_ptr<tree_store::WriteFailure> failure_;
  tree_store::NamespaceParts system_parts_, data_parts_;
  tree_store::TableTreeMut system_;
  tree_store::TableTreeMut data_;
};

}  // namespace vorn::testing
