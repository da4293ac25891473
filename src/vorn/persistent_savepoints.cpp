/*
 * Keeps savepoint records and the savepoint counter in two system tables of the write transaction.
 * Table access goes through one helper that opens the table, runs a callback and closes it again,
 * so the callbacks copy out what the caller needs. Deletion takes a record out and notes its ids
 * in the transaction's state, leaving the tracker's own entry alone. The open sequence uses the
 * same reads to fill an empty tracker from what is stored.
 */
#include "vorn/persistent_savepoints.h"

#include <string>
#include <utility>
#include <vector>

#include "vorn/tree_store/table_tree_base.h"

namespace vorn {

using tree_store::BtreeMut;
using tree_store::KeyRange;
using tree_store::kSavepointIdType;
using tree_store::page_store::PersistentSavepointError;
using tree_store::page_store::Savepoint;
using tree_store::page_store::SerializedSavepoint;
using tree_store::page_store::kSerializedSavepointType;
using tree_store::page_store::load_u64_le;
using tree_store::page_store::store_u64_le;

namespace {

using SavepointResult = std::expected<Savepoint, PersistentSavepointError>;

// The key is the id as 8 little-endian bytes, the form id_from reads back: id 258 (0x0102) becomes
// 02 01 00 00 00 00 00 00.
ByteVec id_key(SavepointId id) {
  ByteVec key(8);
  store_u64_le(key.data(), id);
  return key;
}

Result<SavepointId> id_from(Bytes stored, const char* what) {
  // The load below reads 8 bytes, so a value of any other length must be refused before it.
  if (stored.size() != 8) {
    return std::unexpected(StorageError::corrupted(std::string("damaged ") + what + ": " +
                                                   std::to_string(stored.size()) + " bytes"));
  }
  return load_u64_le(stored.data());
}

// Runs `body` on an open system table and stages its root afterwards.
template <class T, class Body>
Result<T> with_table(WriteTransactionState& state, const char* name, const KeyType& key, const ValueType& value,
                     Body body) {
  auto table = open_system_table_in(state, name, key, value);
  if (!table) return std::unexpected(table.error());
  Result<T> result = body(*table);
  // Runs after a failed body as well, so each successful open is matched by a close. The result
  // outlives the table, so a body must return values that own their data, not views into pages.
  close_system_table_in(state, name, *table);
  return result;
}

Result<std::optional<Savepoint>> load(WriteTransactionState& state, SavepointId id) {
  return with_table<std::optional<Savepoint>>(
      state, PERSISTENT_SAVEPOINTS, kSavepointIdType, kSerializedSavepointType,
      [&](BtreeMut& table) -> Result<std::optional<Savepoint>> {
        auto found = table.get(id_key(id));
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<Savepoint>{};
        auto savepoint = SerializedSavepoint::to_savepoint((*found)->value(), tracker_of(state));
        if (!savepoint) return std::unexpected(savepoint.error());
        return std::optional<Savepoint>{std::move(*savepoint)};
      });
}

}  // namespace

std::expected<bool, PersistentSavepointError> delete_persistent_savepoint(WriteTransactionState& state,
                                                                          SavepointId id) {
  // Tested before the table is opened, so a transaction with any other durability is refused with
  // the stored record still in place.
  if (durability_of(state) != CommitDurability::FullSync) {
    return std::unexpected(PersistentSavepointError::unavailable());
  }
  auto removed = with_table<std::optional<std::pair<SavepointId, TransactionId>>>(
      state, PERSISTENT_SAVEPOINTS, kSavepointIdType, kSerializedSavepointType,
      [&](BtreeMut& table) -> Result<std::optional<std::pair<SavepointId, TransactionId>>> {
        auto old = table.remove(id_key(id));
        if (!old) return std::unexpected(old.error());
        if (!*old) return std::nullopt;
        // The removed record is decoded because it holds the transaction id, which the caller does
        // not pass and the tracker needs to release the right snapshot.
        auto savepoint = SerializedSavepoint::to_savepoint((*old)->value(), tracker_of(state));
        if (!savepoint) return std::unexpected(savepoint.error());
        return std::pair{savepoint->id, savepoint->transaction_id};
      });
  if (!removed) return std::unexpected(PersistentSavepointError::from_storage(removed.error()));
  if (!*removed) return false;
  // The tracker registered the savepoint under its own record's ids.
  record_deleted_savepoint(state, (*removed)->first, (*removed)->second);
  return true;
}

std::expected<Savepoint, PersistentSavepointError> WriteTransaction::get_persistent_savepoint(SavepointId id) {
  auto found = load(live(), id);
  if (!found) return std::unexpected(PersistentSavepointError::from_storage(found.error()));
  if (!*found) return std::unexpected(PersistentSavepointError::unavailable());
  return std::move(**found);
}

Result<std::vector<SavepointId>> WriteTransaction::list_persistent_savepoints() {
  return with_table<std::vector<SavepointId>>(
      live(), PERSISTENT_SAVEPOINTS, kSavepointIdType, kSerializedSavepointType,
      [](BtreeMut& table) -> Result<std::vector<SavepointId>> {
        std::vector<SavepointId> ids;
        auto entries = table.range(KeyRange::all());
        if (!entries) return std::unexpected(entries.error());
        // next() gives none at the end, but a read error arrives as a filled item, so each item is
        // tested before its key is used.
        while (auto entry = entries->next()) {
          if (!*entry) return std::unexpected(entry->error());
          auto id = id_from((*entry)->key, "savepoint id");
          if (!id) return std::unexpected(id.error());
          ids.push_back(*id);
        }
        return ids;
      });
}

std::expected<bool, PersistentSavepointError> WriteTransaction::delete_persistent_savepoint(SavepointId id) {
  // The qualification is needed: inside the class the plain name finds this one-argument member,
  // which hides the namespace's two-argument function.
  return vorn::delete_persistent_savepoint(live(), id);
}

Result<std::optional<SavepointId>> WriteTransaction::next_persistent_savepoint_id() {
  return with_table<std::optional<SavepointId>>(
      live(), NEXT_SAVEPOINT_ID, kUnitType, kSavepointIdType.as_value(),
      [](BtreeMut& table) -> Result<std::optional<SavepointId>> {
        auto found = table.get({});
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<SavepointId>{};
        auto id = id_from((*found)->value(), "savepoint counter");
        if (!id) return std::unexpected(id.error());
        return std::optional<SavepointId>{*id};
      });
}

Result<void> register_persistent_savepoints(WriteTransaction& transaction, TransactionTracker& tracker) {
  auto next = transaction.next_persistent_savepoint_id();
  if (!next) return std::unexpected(next.error());
  // Must come before the registrations below, because the tracker requires its savepoint map to be
  // empty when the counter is set.
  if (*next) tracker.restore_savepoint_counter_state(**next);
  // The ids are collected in full and the table is closed before the loop, since each load opens
  // the same table again.
  auto ids = transaction.list_persistent_savepoints();
  if (!ids) return std::unexpected(ids.error());
  for (SavepointId id : *ids) {
    auto savepoint = transaction.get_persistent_savepoint(id);
    if (!savepoint) {
      // A storage failure passes through as it is. The other kind means an id just listed has no
      // record, which is reported as corruption.
      if (savepoint.error().kind == PersistentSavepointError::Kind::Storage) {
        return std::unexpected(savepoint.error().storage);
      }
      return std::unexpected(StorageError::corrupted("listed persistent savepoint " + std::to_string(id) +
                                                     " cannot be found"));
    }
    tracker.register_persistent_savepoint(savepoint->id, savepoint->transaction_id);
  }
  return {};
}

}  // namespace vorn
