/*
 * Encodes, decodes and checks the records behind the table directories and system tables. A
 * definition is a 64-byte fixed part followed by the key type record and the value type record;
 * to_bytes and from_bytes must agree on each offset. make fills a definition from the caller's
 * types, and the check_match functions later compare a decoded one with the types a caller asks
 * for. The system table keys pair a fixed-width encoding with a comparison that reads the same
 * fields as numbers.
 */
#include "vorn/tree_store/table_tree_base.h"

#include <algorithm>

#include "vorn/multimap_table.h"

namespace vorn::tree_store {

using page_store::load_u16_le;
using page_store::load_u32_le;
using page_store::load_u64_le;
using page_store::store_u16_le;
using page_store::store_u32_le;
using page_store::store_u64_le;

namespace {

// Layout: kind at 0, length at 1, root flag at 9 and root at 10, key width flag at 42 and width at
// 43, value width flag at 47 and width at 48, alignments at 52 and 56, key record length at 60.
// The type records start at 64.
constexpr size_t DEFINITION_FIXED_BYTES = 64;

StorageError damaged_definition(const std::string& what) {
  return StorageError::corrupted("damaged table definition: " + what);
}

// Fixed-width little-endian keys of two u64 fields, compared as numbers.
// A stored key of another length cannot come from this engine; such keys
// are ordered bytewise so that the order stays total.
std::strong_ordering compare_pagination(Bytes a, Bytes b) {
  if (a.size() != 16 || b.size() != 16) return compare_bytes(a, b);
  // The bytes are little-endian, so plain byte order would be wrong: 256 is stored as 00 01 and 2
  // as 02 00, which would put 256 first. The second field decides only between equal first fields.
  auto first = load_u64_le(a.data()) <=> load_u64_le(b.data());
  if (first != 0) return first;
  return load_u64_le(a.data() + 8) <=> load_u64_le(b.data() + 8);
}

std::strong_ordering compare_allocator_key(Bytes a, Bytes b) {
  if (a.size() != 5 || b.size() != 5) return compare_bytes(a, b);
  // Keys group by tag first, then run by region number within a tag, so all keys of tag 0 come
  // before those of tag 1.
  if (a[0] != b[0]) return a[0] <=> b[0];
  return load_u32_le(a.data() + 1) <=> load_u32_le(b.data() + 1);
}

std::strong_ordering compare_u64(Bytes a, Bytes b) {
  if (a.size() != 8 || b.size() != 8) return compare_bytes(a, b);
  return load_u64_le(a.data()) <=> load_u64_le(b.data());
}

}  // namespace

const ValueType kTableDefinitionType{std::nullopt, "vorn::InternalTableDefinition"};
// A table's definition stores the names and widths of its key and value types, and check_match
// compares them. Changing either here makes typed lookups refuse tables stored with the old ones.
const KeyType kTransactionIdWithPaginationType{16, "vorn::TransactionIdWithPagination",
                                               compare_pagination};
const ValueType kPageListType{std::nullopt, "vorn::PageList"};
const KeyType kAllocatorStateKeyType{5, "vorn::AllocatorStateKey", compare_allocator_key};
const KeyType kSavepointIdType{8, "vorn::SavepointId", compare_u64};

// ---- InternalTableDefinition ----------------------------------------------

InternalTableDefinition InternalTableDefinition::make(TableType type, std::optional<BtreeHeader> root,
                                                      uint64_t length, const KeyType& key,
                                                      const ValueType& value) {
  // Both alignments keep their default of 1, the one value check_match_untyped accepts.
  InternalTableDefinition d;
  d.table_type = type;
  d.table_length = length;
  d.key_type = key.type_name();
  d.value_type = value.type_name();
  d.fixed_key_size = key.fixed_width;
  d.fixed_value_size = value.fixed_width;
  d.table_root = root;
  return d;
}

ByteVec InternalTableDefinition::to_bytes() const {
  ByteVec key_record = key_type.to_bytes();
  ByteVec value_record = value_type.to_bytes();
  check_invariant(key_record.size() <= UINT32_MAX, "type name fits its length field");
  // The fixed part starts zeroed, so an absent root or width leaves its flag and its slot at zero,
  // and the later offsets do not depend on which fields are present.
  ByteVec out(DEFINITION_FIXED_BYTES, 0);
  // The stored kinds are 3 and 4, not the enum's own 0 and 1, so the enum value must not be
  // written directly.
  out[0] = table_type == TableType::Normal ? 3 : 4;
  store_u64_le(&out[1], table_length);
  if (table_root) {
    out[9] = 1;
    table_root->to_le_bytes(&out[10]);
  }
  if (fixed_key_size) {
    out[42] = 1;
    store_u32_le(&out[43], *fixed_key_size);
  }
  if (fixed_value_size) {
    out[47] = 1;
    store_u32_le(&out[48], *fixed_value_size);
  }
  store_u32_le(&out[52], key_alignment);
  store_u32_le(&out[56], value_alignment);
  // Only the key record's length is stored; the value record takes all the bytes that remain, so
  // nothing can be appended after it.
  store_u32_le(&out[60], uint32_t(key_record.size()));
  out.insert(out.end(), key_record.begin(), key_record.end());
  out.insert(out.end(), value_record.begin(), value_record.end());
  return out;
}

Result<InternalTableDefinition> InternalTableDefinition::from_bytes(Bytes bytes) {
  if (bytes.size() < DEFINITION_FIXED_BYTES) return std::unexpected(damaged_definition("too short"));
  InternalTableDefinition d;
  if (bytes[0] == 3) {
    d.table_type = TableType::Normal;
  } else if (bytes[0] == 4) {
    d.table_type = TableType::Multimap;
  } else {
    return std::unexpected(damaged_definition("unknown table kind " + std::to_string(bytes[0])));
  }
  d.table_length = load_u64_le(&bytes[1]);
  // The root and the two widths are read only when their flag is 1; otherwise the optional stays
  // empty and the slot is ignored.
  if (bytes[9] == 1) d.table_root = BtreeHeader::from_le_bytes(&bytes[10]);
  if (bytes[42] == 1) d.fixed_key_size = load_u32_le(&bytes[43]);
  if (bytes[47] == 1) d.fixed_value_size = load_u32_le(&bytes[48]);
  d.key_alignment = load_u32_le(&bytes[52]);
  d.value_alignment = load_u32_le(&bytes[56]);
  uint64_t n = load_u32_le(&bytes[60]);
  // The size check at the top keeps this subtraction from wrapping. In an 80-byte entry 16 bytes
  // follow the fixed part: a key length of 20 is rejected, while 10 gives the key bytes 64 to 73
  // and the value bytes 74 to 79.
  if (n > bytes.size() - DEFINITION_FIXED_BYTES) {
    return std::unexpected(damaged_definition("type name longer than the entry"));
  }
  auto key = TypeName::from_bytes(bytes.subspan(DEFINITION_FIXED_BYTES, n));
  if (!key) return std::unexpected(key.error());
  auto value = TypeName::from_bytes(bytes.subspan(DEFINITION_FIXED_BYTES + n));
  if (!value) return std::unexpected(value.error());
  d.key_type = std::move(*key);
  d.value_type = std::move(*value);
  return d;
}

// The kind is compared first, and the error names the kind the table really has. An empty result
// means a match.
std::optional<TableError> InternalTableDefinition::check_match_untyped(TableType expected,
                                                                       const std::string& name) const {
  if (table_type != expected) {
    if (table_type == TableType::Multimap) return TableError::is_multimap(name);
    return TableError::not_multimap(name);
  }
  if (key_alignment != 1) {
    return TableError::definition_changed(key_type.name, fixed_key_size, key_alignment);
  }
  if (value_alignment != 1) {
    return TableError::definition_changed(value_type.name, fixed_value_size, value_alignment);
  }
  return std::nullopt;
}

std::optional<TableError> InternalTableDefinition::check_match(TableType expected, const std::string& name,
                                                               const KeyType& key,
                                                               const ValueType& value) const {
  if (auto error = check_match_untyped(expected, name)) return error;
  // Names are compared before widths, so a different type is reported as a type mismatch, and a
  // type of the same name with another width as a changed definition.
  if (key_type != key.type_name() || value_type != value.type_name()) {
    return TableError::type_mismatch(name, key_type.name, value_type.name);
  }
  // Both sides are optional, so a fixed width against a variable one also counts as a change.
  if (fixed_key_size != key.fixed_width) {
    return TableError::definition_changed(std::string(key.name), fixed_key_size, key_alignment);
  }
  if (fixed_value_size != value.fixed_width) {
    return TableError::definition_changed(std::string(value.name), fixed_value_size, value_alignment);
  }
  return std::nullopt;
}

Result<void> InternalTableDefinition::visit_all_pages(std::shared_ptr<PageStore> store,
                                                      const UntypedBtree::Visitor& visitor) const {
  // A multimap needs its own walker to reach the trees below its main one as well. delete_table
  // relies on this to free the whole table.
  if (table_type == TableType::Multimap) {
    return UntypedMultiBtree{table_root, fixed_key_size, fixed_value_size, std::move(store)}.visit_all_pages(visitor);
  }
  UntypedBtree tree{table_root, fixed_key_size, fixed_value_size, std::move(store)};
  return tree.visit_all_pages(visitor);
}

// ---- system table records -------------------------------------------------

ByteVec TransactionIdWithPagination::to_bytes() const {
  ByteVec out(16);
  store_u64_le(out.data(), transaction_id);
  store_u64_le(out.data() + 8, pagination_id);
  return out;
}

Result<TransactionIdWithPagination> TransactionIdWithPagination::from_bytes(Bytes bytes) {
  if (bytes.size() != 16) {
    return std::unexpected(StorageError::corrupted("page list key of " + std::to_string(bytes.size()) +
                                                   " bytes"));
  }
  return TransactionIdWithPagination{load_u64_le(bytes.data()), load_u64_le(bytes.data() + 8)};
}

Result<std::vector<PageNumber>> read_page_list(Bytes value) {
  // The two count bytes must be present before they can be read.
  if (value.size() < 2) return std::unexpected(StorageError::corrupted("page list too short"));
  size_t count = load_u16_le(value.data());
  // Three pages need 2 + 8 x 3 = 26 bytes. A longer value is accepted, because values are reserved
  // at a fixed capacity and may be partly filled.
  if (2 + 8 * count > value.size()) {
    return std::unexpected(StorageError::corrupted("page list of " + std::to_string(count) +
                                                   " pages in " + std::to_string(value.size()) +
                                                   " bytes"));
  }
  std::vector<PageNumber> pages;
  pages.reserve(count);
  for (size_t i = 0; i < count; ++i) pages.push_back(PageNumber::from_le_bytes(value.data() + 2 + 8 * i));
  return pages;
}

void write_page_list(std::span<uint8_t> value, const std::vector<PageNumber>& pages) {
  // The value must have room for the pages, and their number must fit the u16 count, at most
  // 65535; a larger one would be cut off by the cast below. Bytes after the last page are left as
  // they were.
  check_invariant(value.size() >= page_list_bytes(pages.size()) && pages.size() <= UINT16_MAX,
                  "page list fits its reserved value");
  store_u16_le(value.data(), uint16_t(pages.size()));
  for (size_t i = 0; i < pages.size(); ++i) pages[i].to_le_bytes(value.data() + 2 + 8 * i);
}

ByteVec AllocatorStateKey::to_bytes() const {
  ByteVec out(5, 0);
  out[0] = uint8_t(tag);
  store_u32_le(out.data() + 1, region);
  return out;
}

Result<AllocatorStateKey> AllocatorStateKey::from_bytes(Bytes bytes) {
  // The tag is checked before the cast, so the result always holds one of the three named tags.
  if (bytes.size() != 5 || bytes[0] > 2) {
    return std::unexpected(StorageError::corrupted("damaged allocator state key"));
  }
  return AllocatorStateKey{Tag(bytes[0]), load_u32_le(bytes.data() + 1)};
}

}  // namespace vorn::tree_store
