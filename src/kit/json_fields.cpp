/*
 * Matches enumeration names and words the errors of record reading. Failures go through
 * PullReader::fail, which keeps the first error and returns false, so callers can return its
 * result directly. pull_variant takes the name from a string or from an object's single key, and
 * find_variant turns it into an index.
 */
#include "kit/json_fields.h"

namespace kit::json {

namespace {

bool find_variant(PullReader& in, std::span<const std::string_view> names, std::string_view name,
                  std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return in.fail("unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

}  // namespace

bool pull_variant(PullReader& in, std::span<const std::string_view> names, std::size_t& index) {
  if (!in.ok()) return false;
  if (in.peek() == PullKind::String) {
    std::string name;
    return in.read_string(name) && find_variant(in, names, name, index);
  }
  if (in.peek() != PullKind::Object) return in.fail_invalid_type("variant identifier");
  in.begin_object("variant identifier");
  std::string_view key;
  if (!in.next_key(key)) {
    // next_key returns false for `{}` and for broken text alike; ok() keeps this message for the
    // first.
    return in.ok() && in.fail("invalid type: map, expected variant identifier");
  }
  // The key may lie in the reader's scratch text, so it is matched before another string is read.
  if (!find_variant(in, names, key, index)) return false;
  if (in.peek() != PullKind::Null) return in.fail_invalid_type("unit variant");
  in.take_null();
  if (in.next_key(key)) return in.fail("invalid length 2, expected map with a single key");
  // A misspelt null or a missing closing brace also ends up here with next_key false, so ok()
  // decides.
  return in.ok();
}

bool fail_duplicate_field(PullReader& in, std::string_view key) {
  return in.fail("duplicate field `" + std::string(key) + "`");
}

bool fail_missing_field(PullReader& in, std::string_view key) {
  return in.fail("missing field `" + std::string(key) + "`");
}

bool fail_unknown_field(PullReader& in, std::string_view key, std::span<const std::string_view> names) {
  std::string message = "unknown field `" + std::string(key) + "`, ";
  message += names.empty() ? "there are no fields" : "expected " + one_of(names);
  return in.fail(std::move(message));
}

bool fail_array_length(PullReader& in, std::size_t found, const FieldNames& shape) {
  return in.fail("invalid length " + std::to_string(found) + ", expected " + shape.expected + " with " +
                 std::to_string(shape.names.size()) + " elements");
}

}  // namespace kit::json
