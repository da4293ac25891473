// Strict JSON reader for records.
//
// parse() turns one JSON text into a Value tree that remembers where every
// value and key stands (line and column, counted from 1, columns in bytes).
// It refuses malformed text, invalid UTF-8 inside strings, nesting deeper than
// 128 levels and anything but white space after the value ("trailing
// characters"). Objects keep every member in text order, repeated keys
// included, so that each record decides what a repeated key means. (The
// generic tree for documents built member by member is json_tree.h's.)
//
// RecordReader reads one record from a Value: the record declares its fields
// in declaration order, then read() walks the members in text order, refuses
// a declared key given twice ("duplicate field `x`"), skips or refuses
// unknown keys ("unknown field `x`, expected one of `a`, `b`, `c`"), decodes
// each value, and finally names the first missing required field in
// declaration order ("missing field `x`"). A record may also be given as a
// JSON array of its field values in declaration order ("invalid length 5,
// expected struct X with 6 elements" when short, "trailing characters" when
// long). Wrong JSON types read "invalid type: string \"x\", expected u64",
// negative or too large integers "invalid value: integer `-1`, expected u64".
//
// Errors carry the position where reading stopped; ReadError::to_string()
// shows it as "{message} at line {L} column {C}". Values converted from a
// tree (json_tree.h) have no position and their errors show none.
//
// Thread rules: parse() may run on any number of threads at once (its
// scratch space is per thread); Values are plain data; a RecordReader is used
// on one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/time.h"

namespace kit::json {

// The generic value trees (kit/json_tree.h): objects in ascending key order,
// and in the order members were added.
using Tree = nlohmann::json;
using OrderedTree = nlohmann::ordered_json;

// Line and column, both from 1; line 0 means unknown.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

struct ReadError {
  std::string message;
  Position position;
  // "{message} at line {L} column {C}", or the bare message without position.
  std::string to_string() const;
};

using Status = std::expected<void, ReadError>;

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;   // Kind::UInt: a non-negative integer
  std::int64_t sint = 0;    // Kind::Int: a negative integer
  double real = 0.0;        // Kind::Float: a number with fraction or exponent, or out of integer range
  std::string text;         // Kind::String
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, in text order
  Position begin;  // first character of the value
  Position end;    // last character of the value

  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const { return kind == Kind::UInt || kind == Kind::Int || kind == Kind::Float; }
  // Any number as a 64-bit float.
  double number() const;
  // The last member with this key, or null.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position key_end;  // last character of the key string
  Value value;
};

struct ParseOptions {
  // Refuse any key given twice in one object ("duplicate field `x`").
  bool reject_duplicate_keys = false;
  std::uint32_t max_depth = 128;
};

std::expected<Value, ReadError> parse(std::string_view text, ParseOptions options = {});

// Why a string could not be decoded, and the byte index of the character
// the error is about (the text's size when it ended too early).
struct StringFault {
  std::string_view message;  // e.g. "lone trailing surrogate in hex escape"
  std::size_t at = 0;
};

// The one decoder of JSON string literals, used by parse() and PullReader.
// `at` is the index of the opening quotation mark; on success it moves past
// the closing one and `value` holds the decoded text: a view into `text`
// when the string has no escape, else into `scratch`. Refuses control
// characters, invalid UTF-8 ("invalid unicode code point"), unknown escapes
// and unpaired surrogates: a lone U+DC00-U+DFFF is "lone trailing surrogate
// in hex escape", a U+D800-U+DBFF without a trailing one after it "lone
// leading surrogate in hex escape".
std::optional<StringFault> decode_string(std::string_view text, std::size_t& at, std::string& scratch,
                                         std::string_view& value);

// Parses `text` and hands the value to `read` (for example a function that
// runs a RecordReader); the error of either step.
Status parse_and_read(std::string_view text, const std::function<Status(const Value&)>& read,
                      ParseOptions options = {});

// Error builders with the reader's wording, positioned at `at`.
ReadError invalid_type(const Value& at, std::string_view expected);
ReadError invalid_value(const Value& at, std::string_view expected);
ReadError error_at(const Value& at, std::string message);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Decoders of the basic field types. The texts after "expected" are "a
// string", "a boolean", "u64", "u32", "u16", "u8", "i64", "i32", "f64",
// "f32", "a sequence", "a map".
Status decode(const Value& v, std::string& out);
Status decode(const Value& v, bool& out);
Status decode(const Value& v, std::uint64_t& out);
Status decode(const Value& v, std::uint32_t& out);
Status decode(const Value& v, std::uint16_t& out);
Status decode(const Value& v, std::uint8_t& out);
Status decode(const Value& v, std::int64_t& out);
Status decode(const Value& v, std::int32_t& out);
Status decode(const Value& v, double& out);
Status decode(const Value& v, float& out);
// RFC 3339 text with any offset, held in UTC; expects "an RFC 3339 formatted
// date and time string"; unreadable text fails with the time parser's report.
Status decode(const Value& v, Timestamp& out);

// null reads as absent, anything else as T.
template <typename T>
Status decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto s = decode(v, inner); !s) return s;
  out = std::move(inner);
  return {};
}

// A JSON array, each element read as T.
template <typename T>
Status decode(const Value& v, std::vector<T>& out) {
  if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    T element{};
    if (auto s = decode(item, element); !s) return s;
    out.push_back(std::move(element));
  }
  return {};
}

// A JSON object with text keys, each value read as T; a repeated key keeps
// its last value.
template <typename T>
Status decode(const Value& v, std::map<std::string, T>& out) {
  if (v.kind != Kind::Object) return std::unexpected(invalid_type(v, "a map"));
  out.clear();
  for (const Member& m : v.members) {
    T element{};
    if (auto s = decode(m.value, element); !s) return s;
    out[m.key] = std::move(element);
  }
  return {};
}

// An enumeration written as the variant name ("Move") or as a one-member
// object whose value is null ({"Move":null}); `index` receives the position
// of the name in `names`. Errors: "unknown variant `x`, expected one of ...",
// "expected value" for other JSON values.
Status decode_enum(const Value& v, std::span<const std::string_view> names, std::size_t& index);

enum class UnknownFields { Skip, Refuse };

class RecordReader {
 public:
  using Decode = std::function<Status(const Value&)>;

  // `name` is the record's type name: errors expect "struct {name}".
  explicit RecordReader(std::string_view name, UnknownFields unknown = UnknownFields::Skip,
                        bool accept_array_form = true);

  // A field that must be present.
  RecordReader& required(std::string_view key, Decode decode);
  // A field that may be missing from an object (it then stays as the caller
  // set it); in the array form it still takes its place. A decoder given
  // here receives null like any other value; the typed form below reads null
  // as absent.
  RecordReader& optional(std::string_view key, Decode decode);
  // A field that may be missing in both forms (it keeps the caller's
  // default); in the array form it may be left off at the end.
  RecordReader& defaulted(std::string_view key, Decode decode);

  template <typename T>
  RecordReader& required(std::string_view key, T& out) {
    return required(key, [&out](const Value& v) { return decode(v, out); });
  }
  template <typename T>
  RecordReader& optional(std::string_view key, std::optional<T>& out) {
    return optional(key, [&out](const Value& v) { return decode(v, out); });
  }
  template <typename T>
  RecordReader& defaulted(std::string_view key, T& out) {
    return defaulted(key, [&out](const Value& v) { return decode(v, out); });
  }

  Status read(const Value& v) const;

 private:
  enum class Presence { Required, Optional, Defaulted };
  struct Field {
    std::string_view key;
    Presence presence;
    Decode decode;
  };
  RecordReader& add(std::string_view key, Presence presence, Decode decode);
  Status read_object(const Value& v) const;
  Status read_array(const Value& v) const;

  std::string_view name_;
  UnknownFields unknown_;
  bool accept_array_form_;
  std::vector<Field> fields_;
};

}  // namespace kit::json
