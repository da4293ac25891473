#pragma once
// Key and value types of the engine's B-trees: how a type's values are
// stored, how stored keys are ordered and how a type names itself in a table
// definition. The tree code only sees stored bytes and reaches a type through
// the plain descriptor records below (a width and a compare function).
//
// Thread rules: every function here is pure; descriptors are immutable.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/error.h"

namespace vorn {

using Bytes = std::span<const uint8_t>;
using ByteVec = std::vector<uint8_t>;

// A type's self-description as written into a table definition.
struct TypeName {
  std::string name;
  uint8_t classification = 0;  // 0 for every name the engine creates

  // Byte 0 is classification + 1, the name follows without terminator.
  ByteVec to_bytes() const;
  // Byte 0 must be 1 or 2 and the name valid UTF-8; else Corrupted.
  static Result<TypeName> from_bytes(Bytes bytes);

  bool operator==(const TypeName&) const = default;
};

// Three-way order of two stored keys.
using KeyCompare = std::strong_ordering (*)(Bytes a, Bytes b);

// The stored shape of a value type.
struct ValueType {
  std::optional<uint32_t> fixed_width;  // absent for variable-width types
  std::string_view name;                // the type name text, e.g. "&[u8]"

  TypeName type_name() const { return TypeName{std::string(name), 0}; }
};

// A type that can order a tree: its stored shape plus its order.
struct KeyType {
  std::optional<uint32_t> fixed_width;
  std::string_view name;
  KeyCompare compare;

  TypeName type_name() const { return TypeName{std::string(name), 0}; }
  ValueType as_value() const { return ValueType{fixed_width, name}; }
};

// Text: the UTF-8 bytes, ordered bytewise (the code-point order of valid
// UTF-8); the empty text is the smallest key.
extern const KeyType kStrType;
// Byte strings, stored as they are; also ordered bytewise when used as keys.
extern const KeyType kBytesType;
// The unit type: zero bytes, every two values equal.
extern const KeyType kUnitType;

// Bytewise order, a shorter key before its extensions. Inline so that the
// tree's key searches compile it in place; its address still names it.
inline std::strong_ordering compare_bytes(Bytes a, Bytes b) {
  size_t common = std::min(a.size(), b.size());
  int r = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (r != 0) return r < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

bool is_valid_utf8(Bytes bytes);

// The text viewed over stored bytes; damaged (non UTF-8) bytes are Corrupted.
Result<std::string_view> str_from_bytes(Bytes bytes);

inline Bytes as_bytes(std::string_view text) {
  return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

inline std::string_view as_text(Bytes bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace vorn
