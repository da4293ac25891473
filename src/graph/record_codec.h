// How the graph's records read through the kit's field lists
// (kit/json_fields.h): each module lists its records' members once and
// hands the lists to Codec, which adds what every graph record holds
// alike: paths, enumerations by name (the module's `names` for each of its
// enumerations), and the records of other modules (through their
// read_json). Records come in object form, and in array form where the
// module says so; unknown keys are skipped.
//
// Thread rules: templates without state; see kit/json_fields.h.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/json_fields.h"
#include "kit/json_pull.h"

namespace graph::json {

// `Lists` has, for each record of its module, `record_name<T>`,
// `array_form<T>` and a `fields(f, record)` overload, and a
// `names(E)` overload per enumeration giving its names in value order.
template <typename Lists>
struct Codec {
  template <typename T>
  static constexpr std::string_view record_name = Lists::template record_name<T>;
  template <typename T>
  static constexpr bool array_form = Lists::template array_form<T>;
  static constexpr kit::json::UnknownFields unknown_fields = kit::json::UnknownFields::Skip;

  template <typename F, typename R>
  static void fields(F& f, R& record) {
    Lists::fields(f, record);
  }

  template <typename T>
  static bool pull(kit::json::PullReader& in, T& out) {
    if constexpr (std::is_enum_v<T>) {
      return kit::json::pull_enum(in, Lists::names(out), out);
    } else if constexpr (std::same_as<T, std::filesystem::path>) {
      std::string text;
      if (!in.read_string(text)) return false;
      out = std::move(text);
      return true;
    } else if constexpr (requires { read_json(in, out); }) {
      return read_json(in, out);
    } else {
      return kit::json::pull_basic(in, out);
    }
  }
};

// Reads one record of `Lists` with its codec.
template <typename Lists, typename T>
bool read_record(kit::json::PullReader& in, T& out) {
  return kit::json::pull_record<Codec<Lists>>(in, out);
}

// Reads exactly one record from `text` through its read_json; only white
// space may surround it.
template <typename Record>
std::expected<Record, kit::json::ReadError> read_whole(std::string_view text) {
  kit::json::PullReader in(text);
  Record value{};
  if (read_json(in, value) && in.finish()) return value;
  return std::unexpected(in.error());
}

}  // namespace graph::json
