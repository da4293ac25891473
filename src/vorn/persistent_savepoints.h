// The persistent-savepoint operations of a write transaction, over the two
// system tables that hold savepoint data: "persistent_savepoints"
// (savepoint id -> stored record) and "next_savepoint_id" (a single entry
// under the unit key: the savepoint counter). Also the step of the open
// sequence that registers every stored savepoint with the tracker, and the
// hooks into the write transaction's state that these operations use.
//
// Threads: these run in the single write transaction, like the rest of it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "vorn/error.h"
#include "vorn/transaction_tracker.h"
#include "vorn/transactions.h"
#include "vorn/tree_store/btree.h"
#include "vorn/tree_store/page_store/savepoint.h"

namespace vorn {

inline constexpr const char* PERSISTENT_SAVEPOINTS = "persistent_savepoints";
inline constexpr const char* NEXT_SAVEPOINT_ID = "next_savepoint_id";

// Open sequence: restores the stored savepoint counter in the tracker, then
// loads every stored savepoint in id order and registers its snapshot.
Result<void> register_persistent_savepoints(WriteTransaction& transaction, TransactionTracker& tracker);

// The delete operation on the transaction's state (also run by abort for
// savepoints the transaction created).
std::expected<bool, tree_store::page_store::PersistentSavepointError> delete_persistent_savepoint(
    WriteTransactionState& state, SavepointId id);

// Hooks into the write transaction's state (defined with it).
// A system table's tree, created when absent; release it with
// close_system_table_in, which stages its root in the system directory.
Result<tree_store::BtreeMut> open_system_table_in(WriteTransactionState& state, const std::string& name,
                                                  const KeyType& key, const ValueType& value);
void close_system_table_in(WriteTransactionState& state, const std::string& name,
                           const tree_store::BtreeMut& table);
CommitDurability durability_of(const WriteTransactionState& state);
const std::shared_ptr<TransactionTracker>& tracker_of(const WriteTransactionState& state);
// Remembers a deleted savepoint, released in the tracker after the commit.
void record_deleted_savepoint(WriteTransactionState& state, SavepointId savepoint, TransactionId transaction);

}  // namespace vorn
