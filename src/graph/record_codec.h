// The base of the graph's record codecs (kit/json_fields.h): each module
// lists its records' members once in a codec derived from RecordCodec, which
// adds what every graph record writes and reads alike: paths, lists, and the
// records of other modules (through their write_json and read_json). Its
// writers append the compact form to a caller's text (kit::json::Appender);
// records are read in object form, and in array form where the module says
// so; unknown keys are skipped.
//
// Thread rules: templates without state; see kit/json_fields.h.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/json_fields.h"
#include "kit/json_pull.h"
#include "kit/json_write.h"

namespace graph::json {

template <typename Derived>
struct RecordCodec : kit::json::FieldCodec<Derived> {
  // W is kit::json::Appender. A record of another module is appended by its
  // own write_json, which returns whether its texts were valid UTF-8.
  template <typename W, typename T>
  static void put(W& w, const T& value) {
    if constexpr (std::same_as<T, std::filesystem::path>) {
      w.string(value.native());
    } else if constexpr (kit::json::kIsVector<T> && !std::same_as<T, std::vector<std::string>>) {
      w.begin_array();
      for (const auto& item : value) kit::json::write_value<Derived>(w, item);
      w.end_array();
    } else if constexpr (!std::is_enum_v<T> && requires(std::string& out) {
                           { write_json(out, value) } -> std::same_as<bool>;
                         }) {
      w.appended([&value](std::string& out) { return write_json(out, value); });
    } else {
      kit::json::FieldCodec<Derived>::put(w, value);
    }
  }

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

// What appending a record found: whether every text in it was valid UTF-8,
// and if not the key of the member that held the first one that was not.
struct Appended {
  bool valid = true;
  std::string_view invalid_member;
};

// Appends `record` in its compact form, members in the order of its field
// list in Codec. A text that is not valid UTF-8 is written all the same
// (as U+FFFD) and reported: the caller refuses the record.
template <typename Codec, typename Record>
Appended append_record(std::string& out, const Record& record) {
  kit::json::Appender w(out);
  kit::json::write_value<Codec>(w, record);
  return {w.valid(), w.invalid_member()};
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
