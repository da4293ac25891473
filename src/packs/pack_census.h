// What every pack census shares around its record: the JSON form, written
// from one list of fields (the totals in record order, then "items", each
// item from its own field list).
//
// Thread rules: pure functions over values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/json_write.h"
#include "packs/pack_text.h"

namespace packs {

// One field of a census record: its key and a value of one of the kinds
// censuses hold. It refers to the value: a field lives within the statement
// that lists it.
class CensusField {
 public:
  CensusField(std::string_view key, std::uint64_t value) : key_(key), value_(value) {}
  CensusField(std::string_view key, double value) : key_(key), value_(value) {}
  CensusField(std::string_view key, bool value) : key_(key), value_(value) {}
  CensusField(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  CensusField(std::string_view key, const std::string& value) : key_(key), value_(std::string_view(value)) {}
  // Written with the writer's path rule (not UTF-8: the take() fails).
  CensusField(std::string_view key, const std::filesystem::path& value) : key_(key), value_(&value) {}
  CensusField(std::string_view key, const std::vector<std::filesystem::path>& value) : key_(key), value_(&value) {}
  CensusField(std::string_view key, const CountMap& value) : key_(key), value_(&value) {}
  // Any other kind is refused: a literal or an int would otherwise pick a
  // kind by conversion.
  template <class Other>
  CensusField(std::string_view key, const Other& value) = delete;

  void write(kit::json::Writer& writer) const;

 private:
  std::string_view key_;
  std::variant<std::uint64_t, double, bool, std::string_view, const std::filesystem::path*,
               const std::vector<std::filesystem::path>*, const CountMap*>
      value_;
};

// Writes the fields as one JSON object, in the order given.
void write_fields(kit::json::Writer& writer, std::initializer_list<CensusField> fields);

// Opens a census record: "{", the totals, then the "items" array.
void begin_census(kit::json::Writer& writer, std::initializer_list<CensusField> totals);

// Closes the items and the record and hands over the text; a path that is
// not valid UTF-8 fails with "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> end_census(kit::json::Writer& writer);

// A census as JSON (pretty when asked): the totals, then one object per item
// written by `write_item(writer, item)` (usually one write_fields call).
template <class Item, class WriteItem>
std::expected<std::string, std::string> census_json(bool pretty, std::initializer_list<CensusField> totals,
                                                    const std::vector<Item>& items, WriteItem write_item) {
  kit::json::Writer writer(pretty ? kit::json::Style::Pretty : kit::json::Style::Compact);
  begin_census(writer, totals);
  for (const Item& item : items) write_item(writer, item);
  return end_census(writer);
}

}  // namespace packs
