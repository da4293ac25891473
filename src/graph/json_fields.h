// Helpers shared by the record readers and writers: which fields of a record
// an object named (duplicates and missing required fields), enumeration
// values, optional values and times. Used on one thread at a time with the
// reader they are given.
#pragma once

#include <array>
#include <expected>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_pull.h"
#include "graph/json_text.h"

namespace graph::json {

// The fields of one record in declaration order, and which of them an
// object has named so far.
class FieldSet {
 public:
  explicit FieldSet(std::span<const std::string_view> names) : names_(names) {}

  // The index of `key`, or -1 for a key that names no field.
  int index_of(std::string_view key) const;
  // Marks the field seen; a second time is "duplicate field `{}`".
  bool mark(kit::json::PullReader& in, int index);
  bool seen(int index) const { return (seen_ >> index) & 1; }
  // "missing field `{}`" for the first field of `required` (indices in
  // declaration order) that the object did not name.
  bool require(kit::json::PullReader& in, std::span<const int> required) const;

 private:
  std::span<const std::string_view> names_;
  std::uint64_t seen_ = 0;
};

// How a record reads: its display name for messages ("struct FileNode"),
// its fields in declaration order, the indices of the required ones, and
// whether it may also come as an array of its field values in declaration
// order, of which the first `array_min` must be there.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  std::span<const int> required;
  bool array_form = false;
  std::size_t array_min = 0;
};

// "invalid length {found}, expected {name} with {N} elements"
bool fail_array_length(kit::json::PullReader& in, const RecordShape& shape, std::size_t found);

// Reads one field, by its index, into the record.
template <typename Record>
using FieldReader = bool (*)(kit::json::PullReader& in, Record& out, int index);

// The array form: the field values in declaration order.
template <typename Record>
bool read_record_array(kit::json::PullReader& in, const RecordShape& shape, Record& out,
                       FieldReader<Record> read_field) {
  in.begin_array(shape.name);
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!in.next_element()) {
      if (!in.ok()) return false;
      if (i >= shape.array_min) return true;
      return fail_array_length(in, shape, i);
    }
    if (!read_field(in, out, static_cast<int>(i))) return false;
  }
  if (in.next_element()) return in.fail("trailing characters");
  return in.ok();
}

// Reads a record in object form (unknown keys skipped, duplicates refused,
// required fields checked in declaration order) or, where the shape allows
// it, in array form. Fields not named stay as a fresh record has them.
template <typename Record>
bool read_record(kit::json::PullReader& in, const RecordShape& shape, Record& out, FieldReader<Record> read_field) {
  out = Record{};
  if (!in.ok()) return false;
  if (shape.array_form && in.peek() == kit::json::PullKind::Array) {
    return read_record_array(in, shape, out, read_field);
  }
  if (!in.begin_object(shape.name)) return false;
  FieldSet fields(shape.fields);
  std::string_view key;
  while (in.next_key(key)) {
    int index = fields.index_of(key);
    if (index < 0) {
      if (!in.skip_value()) return false;
      continue;
    }
    if (!fields.mark(in, index) || !read_field(in, out, index)) return false;
  }
  return in.ok() && fields.require(in, shape.required);
}

// Reads exactly one record from `text`; only white space may surround it.
template <typename Record>
std::expected<Record, kit::json::ReadError> read_whole(std::string_view text) {
  kit::json::PullReader in(text);
  Record value{};
  if (read_json(in, value) && in.finish()) return value;
  return std::unexpected(in.error());
}

// Reads an enumeration value written as its name, or as an object with the
// name as its one key and null as its value. Unknown names fail with
// "unknown variant `{}`, expected one of `a`, `b`, `c`" (or "`a` or `b`").
bool read_variant(kit::json::PullReader& in, std::span<const std::string_view> names, std::size_t& index);

template <typename Enum, std::size_t N>
bool read_enum(kit::json::PullReader& in, const std::array<std::string_view, N>& names, Enum& out) {
  std::size_t index = 0;
  if (!read_variant(in, names, index)) return false;
  out = static_cast<Enum>(index);
  return true;
}

// A JSON array, each element read by `read_element` and appended.
template <typename T, typename ReadFn>
bool read_list(kit::json::PullReader& in, std::vector<T>& out, ReadFn read_element) {
  out.clear();
  if (!in.begin_array("a sequence")) return false;
  while (in.next_element()) {
    if (!read_element(in, out.emplace_back())) return false;
  }
  return in.ok();
}

bool read_time(kit::json::PullReader& in, kit::Timestamp& out);
bool read_u32(kit::json::PullReader& in, std::uint32_t& out);
bool read_u64(kit::json::PullReader& in, std::uint64_t& out);
bool read_string_list(kit::json::PullReader& in, std::vector<std::string>& out);

// Null reads as absent; anything else is read by `read` into a fresh value.
// `Optional` is std::optional or kit::Boxed.
template <typename Optional, typename ReadFn>
bool read_optional(kit::json::PullReader& in, Optional& out, ReadFn read) {
  if (in.take_null()) {
    out.reset();
    return true;
  }
  if (!in.ok()) return false;
  typename Optional::value_type value{};
  if (!read(in, value)) return false;
  out = std::move(value);
  return true;
}

bool read_optional_string(kit::json::PullReader& in, std::optional<std::string>& out);

// Writing: null for an absent text.
bool append_optional_string(std::string& out, const std::optional<std::string>& text);
bool append_string_list(std::string& out, const std::vector<std::string>& texts);
bool append_string_list(std::string& out, std::span<const std::string_view> texts);
// The list of `count` texts, text i being `text(i)`.
bool append_string_list(std::string& out, std::size_t count, const std::function<std::string_view(std::size_t)>& text);

}  // namespace graph::json
