// Field lists: each record's JSON members listed once, run by its writer and
// by its readers.
//
// A module lists the members of each record in the order they are written,
// in a `fields(f, record)` function whose record may be const (writing) or
// not (reading). Per member it calls one of
//   f.required(key, member)   always written; must be present on reading;
//   f.defaulted(key, member)  always written; keeps the record's default when
//                             missing on reading;
//   f.nullable(key, optional) written as null when absent; missing or null on
//                             reading leave it empty;
//   f.omitted(key, optional)  left out when absent; missing or null on
//                             reading leave it empty.
//
// The module gathers its lists in a codec, a struct with
//   template <typename T> static constexpr std::string_view record_name;
//       the record's name in reading errors ("struct {name}"), and empty for
//       every type that is not a record;
//   template <typename F, typename R> static void fields(F& f, R& record);
//       runs the record's list;
//   template <typename W, typename T> static void put(W& w, const T& value);
//       writes a value that is not a record, a list of records or an optional
//       (write_basic writes the common ones);
//   template <typename T> static Status take(const Value& v, T& out);
//       reads one;
//   static constexpr UnknownFields unknown_fields;
//       what the tree reader does with a key that names no member.
// write_value and read_value do the rest: a record is an object of its
// members, a vector of records an array, an optional null when absent.
// `W` is kit::json::Writer or any sink with the same begin_object,
// end_object, begin_array, end_array, key and null calls.
//
// Thread rules: templates without state; a visitor is used on one thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/json_read.h"

namespace kit::json {

// True when R, const or not, is one of T...: the constraint of a field
// list (`template <typename F, OneOf<Record> R> void fields(F&, R&)`).
template <typename R, typename... T>
concept OneOf = (std::same_as<std::remove_const_t<R>, T> || ...);

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// T has a field list in Codec.
template <typename Codec, typename T>
concept FieldRecord = !Codec::template record_name<T>.empty();

template <typename Codec, typename T>
inline constexpr bool kIsRecordList = false;
template <typename Codec, typename T>
  requires FieldRecord<Codec, T>
inline constexpr bool kIsRecordList<Codec, std::vector<T>> = true;

// ---- writing ----

// The values every codec writes alike: a text, a list of texts, a time (its
// RFC 3339 text), a boolean, a float, an unsigned integer. A codec's put
// hands what it has no rule of its own for to this.
template <typename W, typename T>
void write_basic(W& w, const T& value) {
  if constexpr (std::same_as<T, std::string>) {
    w.string(value);
  } else if constexpr (std::same_as<T, std::vector<std::string>>) {
    w.strings(value);
  } else if constexpr (std::same_as<T, Timestamp>) {
    w.time(value);
  } else if constexpr (std::same_as<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::same_as<T, double>) {
    w.f64(value);
  } else if constexpr (std::same_as<T, float>) {
    w.f32(value);
  } else {
    static_assert(std::is_unsigned_v<T>, "no JSON form for this field type");
    w.u64(value);
  }
}

template <typename Codec, typename W, typename T>
void write_value(W& w, const T& value);

template <typename Codec, typename W>
struct FieldWriter {
  W& w;
  template <typename T>
  void required(std::string_view key, const T& value) {
    w.key(key);
    write_value<Codec>(w, value);
  }
  template <typename T>
  void defaulted(std::string_view key, const T& value) {
    required(key, value);
  }
  template <typename T>
  void nullable(std::string_view key, const std::optional<T>& value) {
    required(key, value);
  }
  template <typename T>
  void omitted(std::string_view key, const std::optional<T>& value) {
    if (value) required(key, *value);
  }
};

template <typename Codec, typename W, typename T>
void write_value(W& w, const T& value) {
  if constexpr (FieldRecord<Codec, T>) {
    w.begin_object();
    FieldWriter<Codec, W> f{w};
    Codec::fields(f, value);
    w.end_object();
  } else if constexpr (kIsRecordList<Codec, T>) {
    w.begin_array();
    for (const auto& item : value) write_value<Codec>(w, item);
    w.end_array();
  } else if constexpr (kIsOptional<T>) {
    if (value) {
      write_value<Codec>(w, *value);
    } else {
      w.null();
    }
  } else {
    Codec::put(w, value);
  }
}

// ---- reading through the value tree ----

template <typename Codec, typename T>
Status read_value(const Value& v, T& out);

template <typename Codec>
struct TreeFieldReader {
  RecordReader reader;
  template <typename T>
  static RecordReader::Decode into(T& out) {
    return [&out](const Value& v) { return read_value<Codec>(v, out); };
  }
  template <typename T>
  void required(std::string_view key, T& out) {
    reader.required(key, into(out));
  }
  template <typename T>
  void defaulted(std::string_view key, T& out) {
    reader.defaulted(key, into(out));
  }
  template <typename T>
  void nullable(std::string_view key, std::optional<T>& out) {
    reader.optional(key, into(out));
  }
  template <typename T>
  void omitted(std::string_view key, std::optional<T>& out) {
    reader.optional(key, into(out));
  }
};

// A record starts from a fresh value: members the text leaves out keep the
// record's defaults, never what `out` held before.
template <typename Codec, typename T>
Status read_value(const Value& v, T& out) {
  if constexpr (FieldRecord<Codec, T>) {
    out = T{};
    TreeFieldReader<Codec> f{RecordReader(Codec::template record_name<T>, Codec::unknown_fields)};
    Codec::fields(f, out);
    return f.reader.read(v);
  } else if constexpr (kIsRecordList<Codec, T>) {
    if (v.kind != Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      if (auto s = read_value<Codec>(item, out.emplace_back()); !s) return s;
    }
    return {};
  } else if constexpr (kIsOptional<T>) {
    // null reads as absent.
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto s = read_value<Codec>(v, inner); !s) return s;
    out = std::move(inner);
    return {};
  } else {
    return Codec::take(v, out);
  }
}

// ---- other visitors ----

// A record's member keys in list order, and which of them are required (a
// bit per index: at most 32 members).
struct FieldNames {
  std::vector<std::string_view> names;
  std::uint32_t required = 0;
};

struct FieldNameCollector {
  FieldNames& out;
  void add(std::string_view key, bool required) {
    if (required) out.required |= std::uint32_t{1} << out.names.size();
    out.names.push_back(key);
  }
  void required(std::string_view key, const auto&) { add(key, true); }
  void defaulted(std::string_view key, const auto&) { add(key, false); }
  void nullable(std::string_view key, const auto&) { add(key, false); }
  void omitted(std::string_view key, const auto&) { add(key, false); }
};

// Collected once per record type.
template <typename Codec, typename T>
const FieldNames& field_names() {
  static const FieldNames names = [] {
    FieldNames n;
    FieldNameCollector c{n};
    const T record{};
    Codec::fields(c, record);
    return n;
  }();
  return names;
}

template <typename Visit>
struct FieldAt {
  Visit& visit;
  std::size_t index;
  std::size_t at = 0;
  bool ok = false;
  void one(auto& member) {
    if (at++ == index) ok = visit(member);
  }
  void required(std::string_view, auto& member) { one(member); }
  void defaulted(std::string_view, auto& member) { one(member); }
  void nullable(std::string_view, auto& member) { one(member); }
  void omitted(std::string_view, auto& member) { one(member); }
};

// Runs `visit(member)` on the member at `index` of the record's list and
// returns what it returned; false for an index past the end.
template <typename Codec, typename T, typename Visit>
bool visit_field(T& record, std::size_t index, Visit&& visit) {
  FieldAt<std::remove_reference_t<Visit>> f{visit, index};
  Codec::fields(f, record);
  return f.ok;
}

}  // namespace kit::json
