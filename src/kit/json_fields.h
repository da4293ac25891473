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
//                             reading leave it empty (so it may also be
//                             left off the end of the array form);
//   f.path(key, text)         a path held as a std::string: written as a
//                             path (the writer refuses one that is not
//                             UTF-8 rather than alter it); must be present
//                             on reading;
//   f.nullable_path(key, optional)
//                             a path held as a std::optional<std::string>,
//                             written as a path or as null, read as
//                             nullable reads;
//   f.omitted_path(key, text) a path held as a std::string, left out when
//                             empty; missing or null on reading leave it
//                             empty.
//
// The module gathers its lists in a codec: a struct that derives from
// FieldCodec<itself> and declares, as static members,
//   constexpr std::string_view name(std::type_identity<R>)
//       for each record R, its name in reading errors ("struct {name}");
//   template <typename F, OneOf<R...> R> void fields(F& f, R& record)
//       the list of R (one list may serve records that share their members);
//   std::span<const std::string_view> names(E)
//       for each enumeration it holds, the names it is written by, in value
//       order.
// FieldCodec does the rest: records are objects of their members, a vector
// of records an array, an optional null when absent, an enumeration its
// name, and the common values as write_basic, decode and pull_basic have
// them (an optional is a std::optional or a kit::Boxed); unknown keys are
// skipped; the pull reader takes records in object form only, the tree
// reader in object form or as RecordReader's array form. A codec that has
// other rules redeclares what it changes:
//   static constexpr UnknownFields unknown_fields;
//       what a reader does with a key that names no member;
//   template <typename T> static constexpr bool array_form;
//       whether the pull reader also takes the record as an array of its
//       members' values in list order (trailing defaulted or omitted
//       members may be left off);
//   template <typename T> static constexpr bool objects_only;
//       whether the tree reader refuses the array form too;
//   put(w, value), take(v, out), pull(in, out)
//       how a value that is not a record, a list of records or an optional
//       is written, read from a value tree, and read by the pull reader;
//       what they do not treat they hand to FieldCodec's.
// write_value, read_value and pull_record run a codec. `W` is
// kit::json::Writer or any sink with the same begin_object, end_object,
// begin_array, end_array, key and null calls.
//
// Records read by the million are read without a value tree, through the
// pull reader (pull_record, pull_value), which keeps the tree reader's
// rules and wording.
//
// Thread rules: templates without state; a visitor is used on one thread.
// The per-record tables (field_names, the pull reader's) are made once,
// on first use, and only read after.
#pragma once

#include <concepts>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/json_pull.h"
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

// std::optional and kit::Boxed: written null when absent, and null reads
// as absent.
template <typename T>
concept Nullable = requires(T& t) {
  typename T::value_type;
  t.reset();
  { t.has_value() } -> std::same_as<bool>;
};

template <typename Codec, typename T>
inline constexpr bool kIsRecordList = false;
template <typename Codec, typename T>
  requires FieldRecord<Codec, T>
inline constexpr bool kIsRecordList<Codec, std::vector<T>> = true;

// ---- writing ----

// The values every codec writes alike: a text, a list of texts, a time (its
// RFC 3339 text), a boolean, a float, a signed 64-bit or an unsigned
// integer. A codec's put hands what it has no rule of its own for to this.
template <typename W, typename T>
void write_basic(W& w, const T& value) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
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
  } else if constexpr (std::same_as<T, std::int64_t>) {
    w.i64(value);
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
  template <Nullable T>
  void nullable(std::string_view key, const T& value) {
    required(key, value);
  }
  template <Nullable T>
  void omitted(std::string_view key, const T& value) {
    if (value.has_value()) required(key, *value);
  }
  void path(std::string_view key, const std::string& text) {
    w.key(key);
    w.path(text);
  }
  void nullable_path(std::string_view key, const std::optional<std::string>& text) {
    if (!text) {
      w.key(key);
      w.null();
      return;
    }
    path(key, *text);
  }
  void omitted_path(std::string_view key, const std::string& text) {
    if (!text.empty()) path(key, text);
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
  } else if constexpr (Nullable<T>) {
    if (value.has_value()) {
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
  void path(std::string_view key, std::string& out) {
    reader.required(key, [&out](const Value& v) { return decode(v, out); });
  }
  void nullable_path(std::string_view key, std::optional<std::string>& out) {
    reader.optional(key, [&out](const Value& v) { return decode(v, out); });
  }
  void omitted_path(std::string_view key, std::string& out) {
    reader.optional(key, [&out](const Value& v) {
      out.clear();
      return v.is_null() ? Status{} : decode(v, out);
    });
  }
};

// A record starts from a fresh value: members the text leaves out keep the
// record's defaults, never what `out` held before.
template <typename Codec, typename T>
Status read_value(const Value& v, T& out) {
  if constexpr (FieldRecord<Codec, T>) {
    out = T{};
    TreeFieldReader<Codec> f{
        RecordReader(Codec::template record_name<T>, Codec::unknown_fields, !Codec::template objects_only<T>)};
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

// A record's member keys in list order, which of them are required (a
// bit per index: at most 32 members), how many values its array form needs
// at least (up to the last member that is neither defaulted nor omitted),
// and what a value of another type is refused as ("struct {name}").
struct FieldNames {
  std::vector<std::string_view> names;
  std::uint32_t required = 0;
  std::size_t array_min = 0;
  std::string expected;
};

struct FieldNameCollector {
  FieldNames& out;
  void add(std::string_view key, bool required, bool may_trail = false) {
    if (required) out.required |= std::uint32_t{1} << out.names.size();
    out.names.push_back(key);
    if (!may_trail) out.array_min = out.names.size();
  }
  void required(std::string_view key, const auto&) { add(key, true); }
  void defaulted(std::string_view key, const auto&) { add(key, false, true); }
  void nullable(std::string_view key, const auto&) { add(key, false); }
  void omitted(std::string_view key, const auto&) { add(key, false, true); }
  void path(std::string_view key, const auto&) { add(key, true); }
  void nullable_path(std::string_view key, const auto&) { add(key, false); }
  void omitted_path(std::string_view key, const auto&) { add(key, false, true); }
};

// Collected once per record type.
template <typename Codec, typename T>
const FieldNames& field_names() {
  static const FieldNames names = [] {
    FieldNames n;
    FieldNameCollector c{n};
    const T record{};
    Codec::fields(c, record);
    n.expected.append("struct ").append(Codec::template record_name<T>);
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
  void path(std::string_view, auto& member) { one(member); }
  void nullable_path(std::string_view, auto& member) { one(member); }
  void omitted_path(std::string_view, auto& member) { one(member); }
};

// Runs `visit(member)` on the member at `index` of the record's list and
// returns what it returned; false for an index past the end.
template <typename Codec, typename T, typename Visit>
bool visit_field(T& record, std::size_t index, Visit&& visit) {
  FieldAt<std::remove_reference_t<Visit>> f{visit, index};
  Codec::fields(f, record);
  return f.ok;
}

// ---- reading through the pull reader ----

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// A JSON array, each element read by `read_element` and appended.
template <typename T, typename ReadElement>
bool pull_list(PullReader& in, std::vector<T>& out, ReadElement&& read_element) {
  out.clear();
  if (!in.begin_array("a sequence")) return false;
  while (in.next_element()) {
    if (!read_element(in, out.emplace_back())) return false;
  }
  return in.ok();
}

// The values every codec reads alike, with the tree reader's wording: a
// text, an unsigned or signed integer of its width, a boolean, a float (a
// magnitude beyond the 32-bit range becomes an infinity of its sign), a
// time (RFC 3339 text with any offset).
template <typename T>
bool pull_basic(PullReader& in, T& out) {
  if constexpr (std::same_as<T, std::string>) {
    return in.read_string(out);
  } else if constexpr (std::same_as<T, bool>) {
    return in.read_bool(out);
  } else if constexpr (std::same_as<T, double>) {
    return in.read_f64(out);
  } else if constexpr (std::same_as<T, float>) {
    double wide = 0;
    if (!in.read_f64(wide)) return false;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    out = std::abs(wide) > std::numeric_limits<float>::max() ? (wide > 0 ? kInfinity : -kInfinity)
                                                              : static_cast<float>(wide);
    return true;
  } else if constexpr (std::same_as<T, std::int64_t>) {
    return in.read_i64(out);
  } else if constexpr (std::same_as<T, Timestamp>) {
    if (in.peek() != PullKind::String) return in.fail_invalid_type("an RFC 3339 formatted date and time string");
    std::string text;
    if (!in.read_string(text)) return false;
    auto time = parse_rfc3339(text);
    if (!time) return in.fail(time.error().message);
    out = *time;
    return true;
  } else if constexpr (std::same_as<T, std::vector<std::string>>) {
    return pull_list(in, out, [](PullReader& r, std::string& text) { return r.read_string(text); });
  } else {
    static_assert(std::is_unsigned_v<T> && !std::same_as<T, bool>, "no pull reading for this type");
    constexpr std::string_view kWidth = sizeof(T) == 8 ? "u64" : sizeof(T) == 4 ? "u32" : sizeof(T) == 2 ? "u16" : "u8";
    std::uint64_t value = 0;
    if (!in.read_unsigned(value, std::numeric_limits<T>::max(), kWidth)) return false;
    out = static_cast<T>(value);
    return true;
  }
}

// An enumeration written as its name, or as an object with the name as its
// one key and null as its value; `index` receives the name's position.
// Unknown names fail with "unknown variant `x`, expected one of ...".
bool pull_variant(PullReader& in, std::span<const std::string_view> names, std::size_t& index);

template <typename Enum>
bool pull_enum(PullReader& in, std::span<const std::string_view> names, Enum& out) {
  std::size_t index = 0;
  if (!pull_variant(in, names, index)) return false;
  out = static_cast<Enum>(index);
  return true;
}

// The messages of the pull reader's record rules.
bool fail_duplicate_field(PullReader& in, std::string_view key);
bool fail_missing_field(PullReader& in, std::string_view key);
bool fail_unknown_field(PullReader& in, std::string_view key, std::span<const std::string_view> names);
bool fail_array_length(PullReader& in, std::size_t found, const FieldNames& shape);

template <typename Codec, typename T>
bool pull_record(PullReader& in, T& out);

template <typename Codec, typename T>
bool pull_value(PullReader& in, T& out) {
  if constexpr (FieldRecord<Codec, T>) {
    return pull_record<Codec>(in, out);
  } else if constexpr (kIsVector<T>) {
    return pull_list(in, out, [](PullReader& r, typename T::value_type& item) { return pull_value<Codec>(r, item); });
  } else if constexpr (Nullable<T>) {
    if (in.take_null()) {
      out.reset();
      return true;
    }
    if (!in.ok()) return false;
    typename T::value_type value{};
    if (!pull_value<Codec>(in, value)) return false;
    out = std::move(value);
    return true;
  } else {
    return Codec::pull(in, out);
  }
}

// Where each member of a record lies and how it reads: made once per
// record type by running its list over one record.
struct PullSlot {
  std::ptrdiff_t offset = 0;
  bool (*read)(PullReader& in, void* member) = nullptr;
};

template <typename Codec, typename T>
struct PullSlotCollector {
  T& record;
  std::vector<PullSlot>& out;
  template <typename M>
  void one(M& member) {
    const auto offset = reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&record);
    out.push_back({offset, [](PullReader& in, void* at) { return pull_value<Codec>(in, *static_cast<M*>(at)); }});
  }
  void required(std::string_view, auto& member) { one(member); }
  void defaulted(std::string_view, auto& member) { one(member); }
  void nullable(std::string_view, auto& member) { one(member); }
  void omitted(std::string_view, auto& member) { one(member); }
  void path(std::string_view, auto& member) { one(member); }
  void nullable_path(std::string_view, auto& member) { one(member); }
  void omitted_path(std::string_view, std::string& member) {
    // null reads as empty, as the tree reader has it.
    const auto offset = reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&record);
    out.push_back({offset, [](PullReader& in, void* at) {
                     auto& text = *static_cast<std::string*>(at);
                     text.clear();
                     return in.take_null() || (in.ok() && in.read_string(text));
                   }});
  }
};

template <typename Codec, typename T>
const std::vector<PullSlot>& pull_slots() {
  static const std::vector<PullSlot> slots = [] {
    std::vector<PullSlot> made;
    T record{};
    PullSlotCollector<Codec, T> c{record, made};
    Codec::fields(c, record);
    return made;
  }();
  return slots;
}

// Reads a record in object form (unknown keys skipped or refused as the
// codec says, a key named twice refused, the first missing required member
// in list order named) or, where the codec allows it, in array form. What
// the text does not name stays as a fresh record has it.
template <typename Codec, typename T>
bool pull_record(PullReader& in, T& out) {
  out = T{};
  if (!in.ok()) return false;
  const FieldNames& shape = field_names<Codec, T>();
  const std::vector<PullSlot>& slots = pull_slots<Codec, T>();
  const std::size_t n = slots.size();
  auto read_at = [&](std::size_t k) {
    return slots[k].read(in, reinterpret_cast<char*>(&out) + slots[k].offset);
  };
  if constexpr (Codec::template array_form<T>) {
    if (in.peek() == PullKind::Array) {
      in.begin_array(shape.expected);
      for (std::size_t i = 0; i < n; ++i) {
        if (!in.next_element()) {
          if (!in.ok()) return false;
          if (i >= shape.array_min) return true;
          return fail_array_length(in, i, shape);
        }
        if (!read_at(i)) return false;
      }
      if (in.next_element()) return in.fail("trailing characters");
      return in.ok();
    }
  }
  if (!in.begin_object(shape.expected)) return false;
  std::uint32_t seen = 0;
  std::size_t next = 0;  // members usually come in list order
  std::string_view key;
  while (in.next_key(key)) {
    std::size_t k = next;
    if (k >= n || shape.names[k] != key) {
      k = 0;
      while (k < n && shape.names[k] != key) ++k;
    }
    if (k == n) {
      if (Codec::unknown_fields == UnknownFields::Refuse) return fail_unknown_field(in, key, shape.names);
      if (!in.skip_value()) return false;
      continue;
    }
    if ((seen >> k & 1u) != 0) return fail_duplicate_field(in, shape.names[k]);
    seen |= std::uint32_t{1} << k;
    next = k + 1;
    if (!read_at(k)) return false;
  }
  if (!in.ok()) return false;
  if ((seen & shape.required) != shape.required) {
    for (std::size_t k = 0; k < n; ++k) {
      if ((shape.required >> k & 1u) != 0 && (seen >> k & 1u) == 0) return fail_missing_field(in, shape.names[k]);
    }
  }
  return true;
}

// ---- the shared codec ----

// The name the codec gives T, or empty when T is not one of its records.
template <typename Codec, typename T>
consteval std::string_view name_of() {
  if constexpr (requires { Codec::name(std::type_identity<T>{}); }) {
    return Codec::name(std::type_identity<T>{});
  } else {
    return {};
  }
}

template <typename Derived>
struct FieldCodec {
  template <typename T>
  static constexpr std::string_view record_name = name_of<Derived, T>();
  template <typename T>
  static constexpr bool array_form = false;
  template <typename T>
  static constexpr bool objects_only = false;
  static constexpr UnknownFields unknown_fields = UnknownFields::Skip;

  template <typename W, typename T>
  static void put(W& w, const T& value) {
    if constexpr (std::is_enum_v<T>) {
      w.string(Derived::names(value)[static_cast<std::size_t>(value)]);
    } else {
      write_basic(w, value);
    }
  }

  template <typename T>
  static Status take(const Value& v, T& out) {
    if constexpr (std::is_enum_v<T>) {
      std::size_t index = 0;
      if (auto s = decode_enum(v, Derived::names(out), index); !s) return s;
      out = static_cast<T>(index);
      return {};
    } else {
      return decode(v, out);
    }
  }

  template <typename T>
  static bool pull(PullReader& in, T& out) {
    if constexpr (std::is_enum_v<T>) {
      return pull_enum(in, Derived::names(out), out);
    } else {
      return pull_basic(in, out);
    }
  }
};

}  // namespace kit::json
