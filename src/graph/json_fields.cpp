/*
 * Holds the bookkeeping and value forms that record readers share, all working on one PullReader
 * that keeps the error. A helper that refuses its input records the message through the reader and
 * returns false, so callers only pass the false upwards. An object's key goes through index_of,
 * then mark, then the field's own reader, and require runs once the object has ended. The list
 * writers report a bad text in their result but still write the whole list.
 */
#include "graph/json_fields.h"

#include <fmt/format.h>

#include "kit/json_read.h"

namespace graph::json {

int FieldSet::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == key) return static_cast<int>(i);
  }
  return -1;
}

bool FieldSet::mark(kit::json::PullReader& in, int index) {
  if (seen(index)) {
    return in.fail(fmt::format("duplicate field `{}`", names_[static_cast<std::size_t>(index)]));
  }
  // One bit per field: after fields 0 and 2, seen_ is 5. The index must lie in 0 to 63, since a
  // shift outside the word is undefined; read_record skips unknown keys, index -1, before calling
  // this.
  seen_ |= std::uint64_t{1} << index;
  return true;
}

bool FieldSet::require(kit::json::PullReader& in, std::span<const int> required) const {
  for (int index : required) {
    if (!seen(index)) {
      return in.fail(fmt::format("missing field `{}`", names_[static_cast<std::size_t>(index)]));
    }
  }
  return in.ok();
}

bool fail_array_length(kit::json::PullReader& in, const RecordShape& shape, std::size_t found) {
  return in.fail(fmt::format("invalid length {}, expected {} with {} elements", found, shape.name,
                             shape.fields.size()));
}

namespace {

bool find_variant(kit::json::PullReader& in, std::span<const std::string_view> names, std::string_view name,
                  std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return in.fail(fmt::format("unknown variant `{}`, expected {}", name, kit::json::one_of(names)));
}

}  // namespace

bool read_variant(kit::json::PullReader& in, std::span<const std::string_view> names, std::size_t& index) {
  if (!in.ok()) return false;
  if (in.peek() == kit::json::PullKind::String) {
    std::string name;
    return in.read_string(name) && find_variant(in, names, name, index);
  }
  if (in.peek() != kit::json::PullKind::Object) return in.fail_invalid_type("variant identifier");
  in.begin_object("variant identifier");
  std::string_view key;
  // No key means either an empty object or a failed read. Checking ok() first keeps an earlier
  // error from being replaced by this message.
  if (!in.next_key(key)) {
    return in.ok() && in.fail("invalid type: map, expected variant identifier");
  }
  if (!find_variant(in, names, key, index)) return false;
  if (in.peek() != kit::json::PullKind::Null) return in.fail_invalid_type("unit variant");
  in.take_null();
  // The object must end after its one pair, so {"a":null,"b":null} is refused even when both names
  // are known.
  if (in.next_key(key)) return in.fail("invalid length 2, expected map with a single key");
  return in.ok();
}

bool read_time(kit::json::PullReader& in, kit::Timestamp& out) {
  if (in.peek() != kit::json::PullKind::String) {
    return in.fail_invalid_type("an RFC 3339 formatted date and time string");
  }
  std::string text;
  if (!in.read_string(text)) return false;
  auto time = kit::parse_rfc3339(text);
  if (!time) return in.fail(time.error().message);
  out = *time;
  return true;
}

bool read_u32(kit::json::PullReader& in, std::uint32_t& out) {
  std::uint64_t value = 0;
  // The limit is checked before the cast, so 4294967296 fails rather than wrapping to 0, and `out`
  // is left as it was.
  if (!in.read_unsigned(value, UINT32_MAX, "u32")) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool read_u64(kit::json::PullReader& in, std::uint64_t& out) { return in.read_unsigned(out, UINT64_MAX, "u64"); }

bool read_string_list(kit::json::PullReader& in, std::vector<std::string>& out) {
  return read_list(in, out, [](kit::json::PullReader& r, std::string& s) { return r.read_string(s); });
}

bool read_optional_string(kit::json::PullReader& in, std::optional<std::string>& out) {
  return read_optional(in, out, [](kit::json::PullReader& r, std::string& s) { return r.read_string(s); });
}

bool append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out.append("null");
    return true;
  }
  return append_string(out, *text);
}

namespace {

template <typename Text>
bool append_texts(std::string& out, std::span<const Text> texts) {
  bool valid = true;
  out.push_back('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.push_back(',');
    // `&=` does not short-circuit, so texts after an invalid one are still appended and the
    // brackets and commas stay balanced.
    valid &= append_string(out, texts[i]);
  }
  out.push_back(']');
  return valid;
}

}  // namespace

bool append_string_list(std::string& out, const std::vector<std::string>& texts) {
  return append_texts(out, std::span<const std::string>(texts));
}

bool append_string_list(std::string& out, std::span<const std::string_view> texts) {
  return append_texts(out, texts);
}

bool append_string_list(std::string& out, std::size_t count, const std::function<std::string_view(std::size_t)>& text) {
  bool valid = true;
  out.push_back('[');
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.push_back(',');
    // text(i) is called once for each index, in ascending order, and its view is used before the
    // next call.
    valid &= append_string(out, text(i));
  }
  out.push_back(']');
  return valid;
}

}  // namespace graph::json
