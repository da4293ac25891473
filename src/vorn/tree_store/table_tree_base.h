// Stored records of the table directories: the table definition that a
// directory holds for each table (kind, key and value types, entry count,
// root), and the key and value types of the engine's own system tables
// (freed and allocated page lists, the saved allocator state).
//
// Plain values and pure functions; no thread rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/error.h"
#include "vorn/tree_store/btree.h"
#include "vorn/types.h"

namespace vorn::tree_store {

enum class TableType : uint8_t { Normal = 0, Multimap = 1 };

// The entry of one table in a table directory.
struct InternalTableDefinition {
  TableType table_type = TableType::Normal;
  uint64_t table_length = 0;
  uint32_t key_alignment = 1;
  uint32_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;
  std::optional<uint32_t> fixed_key_size;
  std::optional<uint32_t> fixed_value_size;
  std::optional<BtreeHeader> table_root;

  static InternalTableDefinition make(TableType type, std::optional<BtreeHeader> root,
                                      uint64_t length, const KeyType& key, const ValueType& value);

  ByteVec to_bytes() const;
  // A value too short for its fields, or of another kind than 3 or 4, is
  // reported as corruption.
  static Result<InternalTableDefinition> from_bytes(Bytes bytes);

  std::optional<TableError> check_match_untyped(TableType expected, const std::string& name) const;
  std::optional<TableError> check_match(TableType expected, const std::string& name,
                                        const KeyType& key, const ValueType& value) const;

  TreeTypes tree_types(KeyCompare compare) const {
    return TreeTypes{compare, fixed_key_size, fixed_value_size};
  }
  // Every page of the table's tree, each before its children.
  Result<void> visit_all_pages(std::shared_ptr<PageStore> store,
                               const UntypedBtree::Visitor& visitor) const;
};

// The directory's own value type.
extern const ValueType kTableDefinitionType;

// (transaction id, chunk number), 16 bytes little-endian: the key of the
// freed and allocated page tables and of the legacy freed tree.
struct TransactionIdWithPagination {
  uint64_t transaction_id = 0;
  uint64_t pagination_id = 0;

  ByteVec to_bytes() const;
  static Result<TransactionIdWithPagination> from_bytes(Bytes bytes);
};
extern const KeyType kTransactionIdWithPaginationType;

// A u16 count and that many 8-byte page numbers; values are reserved at a
// fixed capacity and the bytes after the last page are zero.
extern const ValueType kPageListType;
inline constexpr size_t page_list_bytes(size_t capacity) { return 2 + 8 * capacity; }
// The listed pages; a count beyond the value's length is corruption.
Result<std::vector<PageNumber>> read_page_list(Bytes value);
// Writes the pages into a reserved value of enough capacity.
void write_page_list(std::span<uint8_t> value, const std::vector<PageNumber>& pages);

// Key of the "allocator_state" table: tag (0 region, 1 tracker,
// 2 transaction) and region number, 5 bytes.
struct AllocatorStateKey {
  enum class Tag : uint8_t { Region = 0, Tracker = 1, Transaction = 2 };
  Tag tag = Tag::Region;
  uint32_t region = 0;

  ByteVec to_bytes() const;
  static Result<AllocatorStateKey> from_bytes(Bytes bytes);
};
extern const KeyType kAllocatorStateKeyType;

extern const KeyType kSavepointIdType;

}  // namespace vorn::tree_store
