/*
 * Parses a JSON text with nlohmann and picks out the wanted texts, turning the library's
 * exceptions into error strings. A parser callback watches the keys while the text is read,
 * because the finished document no longer shows that a key was repeated. Shape and types are
 * checked afterwards, on the whole document.
 */
#include "exec/receipts/json_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace exec::receipts {
namespace {

using nlohmann::json;

// nlohmann prefixes its messages with "[json.exception.NAME.ID] ".
std::string strip_exception_id(const std::string& what) {
  if (!what.starts_with("[json.exception.")) return what;
  auto close = what.find("] ");
  return close == std::string::npos ? what : what.substr(close + 2);
}

// Not a json::exception, so it gets its own catch and message.
struct DuplicateKey {
  std::string key;
};

}  // namespace

std::expected<std::vector<std::string>, std::string> read_string_fields(
    std::string_view text, std::span<const std::string_view> keys) {
  // One key set per open object, so a key repeated at any depth is refused.
  std::vector<std::set<std::string>> open_objects;
  json::parser_callback_t watch_keys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == json::parse_event_t::key) {
      // Only the innermost open object counts: {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2}
      // throws at the second key.
      if (!open_objects.back().insert(parsed.get<std::string>()).second) {
        throw DuplicateKey{parsed.get<std::string>()};
      }
    }
    // Returning false would drop the value from the document.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch_keys);
  } catch (const DuplicateKey& dup) {
    return std::unexpected(fmt::format("duplicate field `{}`", dup.key));
  } catch (const json::exception& e) {
    return std::unexpected(strip_exception_id(e.what()));
  }
  if (!doc.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a JSON object", doc.type_name()));
  }
  std::vector<std::string> values;
  values.reserve(keys.size());
  for (std::string_view key : keys) {
    auto it = doc.find(key);
    if (it == doc.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) {
      return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", key, it->type_name()));
    }
    // Moves the text out of the document, so a name must not be listed twice in keys.
    values.push_back(std::move(it->get_ref<std::string&>()));
  }
  return values;
}

}  // namespace exec::receipts
