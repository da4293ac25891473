// Strict typed reading of TOML values into plain records, with error texts
// that point into the document.
//
// A record is read from a table (known keys in document order, unknown keys
// skipped, then the first missing required key reported), from an array
// (elements taken as the fields in declaration order) or fails. Values must
// have exactly the field's type; nothing is converted except an integer read
// as a real. Every failure becomes one text: the position line, the source
// excerpt with carets under the faulty span, and the message.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace policy::toml_read {

// One decoding failure: its message and, when known, where it lies.
struct DecodeError {
  std::string message;
  std::optional<toml::source_region> where;
};

using Status = std::expected<void, DecodeError>;

// The complete reader text of a failure: with a position, the line
// "TOML parse error at line L, column C", the excerpt and the message;
// without one, the message alone. Every line ends in a line break.
std::string render(std::string_view document, const DecodeError& error);

// The deepest nesting a document may have: every table and every array
// below the document's own table is one level, however it is written. So
// every part of a table header is one level, and every part of a dotted key
// but its last (which names a value); every inline table and every array is
// one, and an array of tables is one more than its key, for the table it
// holds. One tree has one depth in every form: `[a.b]` then `c = 1`,
// `a.b.c = 1` and `a = { b = { c = 1 } }` are each 2 levels deep, and
// `x = [[1]]` is 2. The same limit as the JSON reader's.
inline constexpr std::size_t kMaxNesting = 128;

// Parses `document`; a syntax error comes back as its rendered text. A
// document nested deeper than kMaxNesting is refused before it is parsed
// ("nesting deeper than 128 levels at line L, column C: ...").
std::expected<toml::table, std::string> parse_document(std::string_view document);

// The members of `table` in the order they appear in the document.
std::vector<std::pair<std::string_view, const toml::node*>> members_in_order(
    const toml::table& table);

// How error texts name a value that was found: its kind and, for a
// scalar, its value ("string \"x\"", "integer `5`", "map", ...).
std::string describe_found(const toml::node& node);

// The failure "invalid type: {found}, expected {expected}" at `node`.
DecodeError invalid_type(const toml::node& node, std::string_view expected);

std::expected<std::string, DecodeError> read_text(const toml::node& node);
std::expected<std::vector<std::string>, DecodeError> read_text_list(const toml::node& node);
std::expected<std::uint32_t, DecodeError> read_u32(const toml::node& node);
// `expected` names the type in errors: "u64" for sizes, "usize" for counts.
std::expected<std::uint64_t, DecodeError> read_u64(const toml::node& node,
                                                   std::string_view expected = "u64");
std::expected<double, DecodeError> read_real(const toml::node& node);
std::expected<bool, DecodeError> read_bool(const toml::node& node);

// One field of a record: its key, whether it must be present, and how its
// value is stored into the record.
template <class Record>
struct Field {
  std::string_view key;
  bool required;
  Status (*read)(const toml::node& value, Record& record);
};

// Stores a read value (or passes its failure on).
template <class T>
Status assign(T& target, std::expected<T, DecodeError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

template <class T>
Status assign(std::optional<T>& target, std::expected<T, DecodeError> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  target = std::move(*value);
  return {};
}

// Reads the members of `table` into `record`. A missing required key is
// reported at `missing_at`, or without a position when that is null.
template <class Record>
Status read_table(const toml::table& table, std::span<const Field<Record>> fields,
                  Record& record, const toml::source_region* missing_at) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : members_in_order(table)) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (Status s = fields[i].read(*value, record); !s) return s;
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i] || !fields[i].required) continue;
    DecodeError error{"missing field `" + std::string(fields[i].key) + "`", std::nullopt};
    if (missing_at) error.where = *missing_at;
    return std::unexpected(std::move(error));
  }
  return {};
}

// Reads a record from a table, an array of its field values, or fails.
// `name` is the record's name in error texts ("struct ModelConfig").
template <class Record>
Status read_record(const toml::node& node, std::span<const Field<Record>> fields,
                   std::string_view name, Record& record) {
  if (const toml::table* table = node.as_table()) {
    return read_table(*table, fields, record, &node.source());
  }
  if (const toml::array* array = node.as_array()) {
    if (array->size() < fields.size()) {
      return std::unexpected(DecodeError{
          "invalid length " + std::to_string(array->size()) + ", expected " +
              std::string(name) + " with " + std::to_string(fields.size()) + " elements",
          node.source()});
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (Status s = fields[i].read(*array->get(i), record); !s) return s;
    }
    return {};
  }
  if (node.is_date() || node.is_time() || node.is_date_time()) {
    // A date-time reads as a table holding none of the record's keys.
    return read_table(toml::table{}, fields, record, &node.source());
  }
  return std::unexpected(invalid_type(node, name));
}

}  // namespace policy::toml_read
