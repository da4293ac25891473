// The base of the graph's record codecs (kit/json_fields.h): each module
// lists its records' members once in a codec derived from RecordCodec, which
// adds what every graph record reads alike: paths, and the records of other
// modules (through their read_json). Records come in object form, and in
// array form where the module says so; unknown keys are skipped.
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

template <typename Derived>
struct RecordCodec : kit::json::FieldCodec<Derived> {
  template <typename T>
  static bool pull(kit::json::PullReader& in, T& out) {
    if constexpr (std::same_as<T, std::filesystem::path>) {
      std::string text;
      if (!in.read_string(text)) return false;
      out = std::move(text);
      return true;
    } else if constexpr (!std::is_enum_v<T> && requires { read_json(in, out); }) {
      return read_json(in, out);
    } else {
      return kit::json::FieldCodec<Derived>::pull(in, out);
    }
  }
};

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
