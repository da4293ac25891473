// Persistent savepoints: stored records of an earlier snapshot whose pages
// must not be reused while the record exists. This engine never creates
// one; it decodes those a file holds (SerializedSavepoint::to_savepoint),
// keeps their snapshots registered with the transaction tracker, and can
// delete them inside a write transaction.
//
// Stored record (little-endian): version (2 or 3), savepoint id u64,
// transaction id u64, then for the first root a presence byte (0 or 1) and
// 32 root bytes. Version 2 adds two more such roots, a state count u32, a
// state length u32 and count strings of that length. A version-3 record is
// exactly 50 bytes, a version-2 record exactly 124 + count x length.
//
// Plain values; a Savepoint may be moved between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/error.h"
#include "vorn/transaction_tracker.h"
#include "vorn/tree_store/page_store/header.h"
#include "vorn/types.h"

namespace vorn::tree_store::page_store {

// A decoded savepoint. Decoded savepoints do not release their tracker
// registration when destroyed (releases_on_drop is false).
class Savepoint {
 public:
  Savepoint() = default;
  ~Savepoint();
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&& other) noexcept;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  std::optional<BtreeHeader> first_root;
  std::optional<BtreeHeader> second_root;  // version 2 only
  std::optional<BtreeHeader> third_root;   // version 2 only
  std::vector<ByteVec> opaque_states;      // version 2 only; never read here
  std::shared_ptr<TransactionTracker> tracker;
  SavepointId id = 0;
  TransactionId transaction_id = 0;
  bool releases_on_drop = false;
  uint8_t version = FILE_FORMAT_VERSION3;
};

struct SerializedSavepoint {
  // A record of another version, a presence byte other than 0 or 1, a
  // record shorter than its layout or with bytes after its last field is
  // reported as corruption.
  static Result<Savepoint> to_savepoint(Bytes record, std::shared_ptr<TransactionTracker> tracker);
};

// "vorn::SerializedSavepoint", variable width.
extern const ValueType kSerializedSavepointType;

// The answer of the lookup and delete operations: no such savepoint (or a
// durability that does not allow the change), or a storage failure.
struct PersistentSavepointError {
  enum class Kind { Unavailable, Storage };
  Kind kind = Kind::Unavailable;
  StorageError storage;  // Storage

  static PersistentSavepointError unavailable() { return {}; }
  static PersistentSavepointError from_storage(StorageError error) {
    return {Kind::Storage, std::move(error)};
  }
};

}  // namespace vorn::tree_store::page_store
