/*
 * Turns a census record into JSON by driving one shared writer through a fixed sequence.
 * begin_census leaves an object and its "items" array open, the caller writes the item objects
 * into that array, and end_census closes both and takes the text. No step checks the writer along
 * the way, so a write error surfaces only when end_census takes the text.
 */
#include "packs/pack_census.h"

#include <type_traits>

namespace packs {

void CensusField::write(kit::json::Writer& writer) const {
  writer.key(key_);
  std::visit(
      [&](const auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, std::uint64_t>) {
          writer.u64(value);
        } else if constexpr (std::is_same_v<Value, double>) {
          writer.f64(value);
        } else if constexpr (std::is_same_v<Value, bool>) {
          writer.boolean(value);
        } else if constexpr (std::is_same_v<Value, std::string_view>) {
          writer.string(value);
        } else if constexpr (std::is_same_v<Value, const std::filesystem::path*>) {
          writer.path(value->native());
        } else if constexpr (std::is_same_v<Value, const std::vector<std::filesystem::path>*>) {
          writer.begin_array();
          for (const std::filesystem::path& path : *value) writer.path(path.native());
          writer.end_array();
        } else {
          // What remains is the CountMap pointer; a kind added to the variant without its own
          // branch would land here too and compile only if write_count_map accepts it.
          write_count_map(writer, *value);
        }
      },
      value_);
}

void write_fields(kit::json::Writer& writer, std::initializer_list<CensusField> fields) {
  writer.begin_object();
  for (const CensusField& field : fields) field.write(writer);
  writer.end_object();
}

void begin_census(kit::json::Writer& writer, std::initializer_list<CensusField> totals) {
  writer.begin_object();
  for (const CensusField& field : totals) field.write(writer);
  writer.key("items");
  writer.begin_array();
}

std::expected<std::string, std::string> end_census(kit::json::Writer& writer) {
  writer.end_array();
  writer.end_object();
  auto text = writer.take();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

}  // namespace packs
