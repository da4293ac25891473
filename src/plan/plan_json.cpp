#include "plan/plan_json.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "kit/file_read.h"
#include "kit/json_fields.h"
#include "kit/json_pull.h"
#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/parallel.h"
#include "kit/time.h"

namespace plan {
namespace {

namespace fs = std::filesystem;
using kit::json::PullKind;
using kit::json::PullReader;
using kit::json::Status;
using kit::json::Value;
using kit::json::Writer;

// An action as its text holds it, paths kept as text: what reading an
// action's text is compared with (see reads_back_as).
struct InverseText {
  ActionType action_type = ActionType::Move;
  std::string source;
  std::optional<std::string> target;
};

struct ActionText {
  std::string action_id;
  ActionType action_type = ActionType::Move;
  std::string source_path;
  std::optional<std::string> target_path;
  std::optional<InverseText> inverse;
  double confidence = 0.0;
  std::vector<std::string> evidence_refs;
  std::string rationale;
  RiskLevel risk_level = RiskLevel::Low;
  bool requires_approval = false;
  bool filesystem_compatible = false;
  std::vector<std::string> preconditions;
  std::optional<std::string> category;
  std::optional<std::uint64_t> source_allocated_bytes;
  std::optional<double> stale_score;
};

using TypeCounts = std::map<ActionType, std::uint64_t>;

void put_counts(Writer& w, const TypeCounts& counts) {
  w.begin_object();
  for (const auto& [type, count] : counts) {
    w.key(action_type_name(type));
    w.u64(count);
  }
  w.end_object();
}

template <typename P>
Status decode_path(const Value& v, P& out) {
  std::string text;
  if (auto s = kit::json::decode(v, text); !s) return s;
  out = P(std::move(text));
  return {};
}

// The per-type counts: an object keyed by action type names; a repeated
// key keeps its last value.
Status decode_by_type(const Value& v, TypeCounts& out) {
  if (v.kind != kit::json::Kind::Object) {
    return std::unexpected(kit::json::invalid_type(v, "a map"));
  }
  out.clear();
  for (const kit::json::Member& m : v.members) {
    std::optional<ActionType> type = action_type_from_name(m.key);
    if (!type) {
      return std::unexpected(kit::json::ReadError{
          fmt::format("unknown variant `{}`, expected {}", m.key, kit::json::one_of(kActionTypeNames)),
          m.key_end});
    }
    if (auto s = kit::json::decode(m.value, out[*type]); !s) return s;
  }
  return {};
}

using kit::json::OneOf;

// The plan's records: each record's members listed once, in the order they
// are written (kit/json_fields.h), run by the writer, the tree reader and
// the plain reader below. The texts an action is compared with read under
// the names of the records they stand for.
struct Codec : kit::json::FieldCodec<Codec> {
  static constexpr std::string_view name(std::type_identity<InverseAction>) { return "InverseAction"; }
  static constexpr std::string_view name(std::type_identity<InverseText>) { return "InverseAction"; }
  template <typename F, OneOf<InverseAction, InverseText> R>
  static void fields(F& f, R& x) {
    f.required("action_type", x.action_type);
    f.required("source", x.source);
    f.nullable("target", x.target);
  }

  static constexpr std::string_view name(std::type_identity<PlannedAction>) { return "PlannedAction"; }
  static constexpr std::string_view name(std::type_identity<ActionText>) { return "PlannedAction"; }
  template <typename F, OneOf<PlannedAction, ActionText> R>
  static void fields(F& f, R& a) {
    f.required("action_id", a.action_id);
    f.required("action_type", a.action_type);
    f.required("source_path", a.source_path);
    f.nullable("target_path", a.target_path);
    f.nullable("inverse", a.inverse);
    f.required("confidence", a.confidence);
    f.required("evidence_refs", a.evidence_refs);
    f.required("rationale", a.rationale);
    f.required("risk_level", a.risk_level);
    f.required("requires_approval", a.requires_approval);
    f.required("filesystem_compatible", a.filesystem_compatible);
    f.required("preconditions", a.preconditions);
    f.omitted("category", a.category);
    f.omitted("source_allocated_bytes", a.source_allocated_bytes);
    f.omitted("stale_score", a.stale_score);
  }

  static constexpr std::string_view name(std::type_identity<PlanSummary>) { return "PlanSummary"; }
  template <typename F, OneOf<PlanSummary> R>
  static void fields(F& f, R& s) {
    f.required("total_actions", s.total_actions);
    f.required("by_type", s.by_type);
    f.required("total_space_recoverable", s.total_space_recoverable);
    f.required("review_items_count", s.review_items_count);
    f.required("sacred_nodes_protected", s.sacred_nodes_protected);
    f.required("abstentions", s.abstentions);
  }

  static constexpr std::string_view name(std::type_identity<ReviewSampling>) { return "ReviewSampling"; }
  template <typename F, OneOf<ReviewSampling> R>
  static void fields(F& f, R& s) {
    f.required("sampled", s.sampled);
    f.required("review_total", s.review_total);
  }

  static constexpr std::string_view name(std::type_identity<ActionPlan>) { return "ActionPlan"; }
  template <typename F, OneOf<ActionPlan> R>
  static void fields(F& f, R& p) {
    f.required("plan_id", p.plan_id);
    f.required("schema_version", p.schema_version);
    f.required("created_at", p.created_at);
    f.required("source_run_id", p.source_run_id);
    f.required("engine_version", p.engine_version);
    f.required("bundle_id", p.bundle_id);
    f.required("bundle_version", p.bundle_version);
    f.nullable("model_id", p.model_id);
    f.nullable("model_version", p.model_version);
    f.required("volume_root", p.volume_root);
    f.required("volume_id", p.volume_id);
    f.required("filesystem_type", p.filesystem_type);
    f.required("actions", p.actions);
    f.required("review_items", p.review_items);
    f.required("summary", p.summary);
    f.omitted("review_sampling", p.review_sampling);
    f.required("requires_human_approval", p.requires_human_approval);
    f.required("risk_level", p.risk_level);
    f.required("checksum", p.checksum);
    f.nullable("signature", p.signature);
    f.omitted("parent_plan_id", p.parent_plan_id);
    f.omitted("parent_checksum", p.parent_checksum);
  }

  static std::span<const std::string_view> names(ActionType) { return kActionTypeNames; }
  static std::span<const std::string_view> names(RiskLevel) { return kRiskLevelNames; }

  // Paths, and the per-type counts keyed by type names.
  template <typename T>
  static void put(Writer& w, const T& value) {
    if constexpr (std::same_as<T, fs::path> || std::same_as<T, PlanPath>) {
      w.path(value.native());
    } else if constexpr (std::same_as<T, TypeCounts>) {
      put_counts(w, value);
    } else {
      FieldCodec::put(w, value);
    }
  }

  template <typename T>
  static Status take(const Value& v, T& out) {
    if constexpr (std::same_as<T, fs::path> || std::same_as<T, PlanPath>) {
      return decode_path(v, out);
    } else if constexpr (std::same_as<T, TypeCounts>) {
      return decode_by_type(v, out);
    } else {
      return FieldCodec::take(v, out);
    }
  }
};

template <typename T>
concept Record = kit::json::FieldRecord<Codec, T>;

template <typename T>
void put(Writer& w, const T& value) {
  kit::json::write_value<Codec>(w, value);
}

template <typename T>
Status take(const Value& v, T& out) {
  return kit::json::read_value<Codec>(v, out);
}

std::expected<std::string, std::string> finish(Writer& w) {
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// ---- The plain-form reader ----
//
// Plans of a million actions are read without a value tree: a pull reader
// takes the form the writer above produces (objects with the declared
// members, in any order and with any white space; variants by name; null
// for absent values) straight into the records. Anything else (an unknown
// or repeated member, the array form of a record, a variant as an object, a
// number the tree reader reads otherwise, any error) makes it give up, and
// the tree reader reads the text again: it alone decides what such a text
// means and words every refusal. What the plain reader accepts it reads to
// the same values as the tree reader.

class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : in_(text), text_(text) {}

  PullReader& in() { return in_; }

  bool string(std::string& out) { return in_.peek() == PullKind::String && in_.read_string(out); }

  bool path(fs::path& out) {
    if (!string(scratch_)) return false;
    out = scratch_;
    return true;
  }

  bool path(std::string& out) { return string(out); }

  bool path(PlanPath& out) {
    std::string text;
    if (!string(text)) return false;
    out = PlanPath(std::move(text));
    return true;
  }

  bool optional_path(std::optional<std::string>& out) { return optional_string(out); }

  template <typename P>
  bool optional_path(std::optional<P>& out) {
    if (in_.peek() == PullKind::Null) {
      out.reset();
      return in_.take_null();
    }
    P p;
    if (!path(p)) return false;
    out = std::move(p);
    return true;
  }

  bool optional_string(std::optional<std::string>& out) {
    if (in_.peek() == PullKind::Null) {
      out.reset();
      return in_.take_null();
    }
    std::string text;
    if (!string(text)) return false;
    out = std::move(text);
    return true;
  }

  bool boolean(bool& out) { return in_.peek() == PullKind::Bool && in_.read_bool(out); }

  // Any number. A text whose digits are not all zero but that reads as zero
  // (too small, or too large where the conversion leaves zero) is left to
  // the tree reader, which has its own rule for those.
  bool f64(double& out) {
    if (in_.peek() != PullKind::Number) return false;
    const std::size_t start = in_.position();
    if (!in_.read_f64(out)) return false;
    if (out == 0.0) {
      const std::string_view token = text_.substr(start, in_.position() - start);
      for (char c : token) {
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') return false;
      }
    }
    return true;
  }

  bool optional_f64(std::optional<double>& out) {
    if (in_.peek() == PullKind::Null) {
      out.reset();
      return in_.take_null();
    }
    double value = 0;
    if (!f64(value)) return false;
    out = value;
    return true;
  }

  // A non-negative integer without a sign (the tree reader refuses "-0").
  bool u64(std::uint64_t& out) {
    if (in_.peek() != PullKind::Number || text_[in_.position()] == '-') return false;
    return in_.read_unsigned(out, UINT64_MAX, "u64");
  }

  bool optional_u64(std::optional<std::uint64_t>& out) {
    if (in_.peek() == PullKind::Null) {
      out.reset();
      return in_.take_null();
    }
    std::uint64_t value = 0;
    if (!u64(value)) return false;
    out = value;
    return true;
  }

  bool strings(std::vector<std::string>& out) {
    if (in_.peek() != PullKind::Array || !in_.begin_array("")) return false;
    std::size_t count = 0;
    while (in_.next_element()) {
      if (count == out.size()) out.emplace_back();
      if (!string(out[count++])) return false;
    }
    out.resize(count);
    return in_.ok();
  }

  template <typename Enum>
  bool variant(std::span<const std::string_view> names, Enum& out) {
    if (!string(scratch_)) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == scratch_) {
        out = static_cast<Enum>(i);
        return true;
      }
    }
    return false;
  }

  bool time(kit::Timestamp& out) {
    if (!string(scratch_)) return false;
    auto t = kit::parse_rfc3339(scratch_);
    if (!t) return false;
    out = *t;
    return true;
  }

  // Reads the members of one object: `member(index)` reads the value of the
  // member whose key is names[index]. Fails on a key that names no member or
  // names one again, and when a member in `required` (a bit per index) is
  // missing.
  template <typename ReadMember>
  bool object(std::span<const std::string_view> names, std::uint32_t required, ReadMember&& member) {
    const std::size_t N = names.size();
    if (in_.peek() != PullKind::Object || !in_.begin_object("")) return false;
    std::uint32_t seen = 0;
    std::size_t next = 0;
    std::string_view key;
    while (in_.next_key(key)) {
      std::size_t k = next < N && names[next] == key ? next : N;
      for (std::size_t i = 0; k == N && i < N; ++i) {
        if (names[i] == key) k = i;
      }
      if (k == N || (seen >> k & 1u) != 0) return false;
      seen |= 1u << k;
      next = k + 1;
      if (!member(k)) return false;
    }
    return in_.ok() && (seen & required) == required;
  }

  // Every element of an array through `element`.
  template <typename T, typename ReadElement>
  bool array(std::vector<T>& out, ReadElement&& element) {
    if (in_.peek() != PullKind::Array || !in_.begin_array("")) return false;
    out.clear();
    while (in_.next_element()) {
      if (!element(out.emplace_back())) return false;
    }
    return in_.ok();
  }

  bool finish() { return in_.finish(); }

  // When set, an actions array is not read: the texts of its elements are
  // put here instead (see plan_shell_from_json).
  std::vector<std::string_view>* action_texts = nullptr;

 private:
  PullReader in_;
  std::string_view text_;
  std::string scratch_;
};

template <typename T>
bool read_plain(PlainReader& r, T& out);
bool read_plain_actions(PlainReader& r, std::vector<PlannedAction>& out);

template <typename T>
bool read_plain(PlainReader& r, T& out) {
  if constexpr (Record<T>) {
    const kit::json::FieldNames& shape = kit::json::field_names<Codec, T>();
    return r.object(shape.names, shape.required, [&](std::size_t k) {
      return kit::json::visit_field<Codec>(out, k, [&](auto& member) { return read_plain(r, member); });
    });
  } else if constexpr (std::same_as<T, std::vector<PlannedAction>>) {
    return read_plain_actions(r, out);
  } else if constexpr (kit::json::kIsRecordList<Codec, T>) {
    return r.array(out, [&](typename T::value_type& item) { return read_plain(r, item); });
  } else if constexpr (requires { out.has_value(); }) {
    if (r.in().peek() == PullKind::Null) {
      out.reset();
      return r.in().take_null();
    }
    if constexpr (Record<typename T::value_type>) {
      return read_plain(r, out.emplace());
    } else {
      typename T::value_type inner{};
      if (!read_plain(r, inner)) return false;
      out = std::move(inner);
      return true;
    }
  } else if constexpr (std::is_enum_v<T>) {
    return r.variant(Codec::names(out), out);
  } else if constexpr (std::same_as<T, TypeCounts>) {
    // A repeated type keeps its last count, as the tree reader has it.
    if (r.in().peek() != PullKind::Object || !r.in().begin_object("")) return false;
    out.clear();
    std::string_view key;
    while (r.in().next_key(key)) {
      std::optional<ActionType> type = action_type_from_name(key);
      if (!type || !r.u64(out[*type])) return false;
    }
    return r.in().ok();
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, fs::path> || std::same_as<T, PlanPath>) {
    return r.path(out);
  } else if constexpr (std::same_as<T, std::vector<std::string>>) {
    return r.strings(out);
  } else if constexpr (std::same_as<T, kit::Timestamp>) {
    return r.time(out);
  } else if constexpr (std::same_as<T, bool>) {
    return r.boolean(out);
  } else if constexpr (std::same_as<T, double>) {
    return r.f64(out);
  } else {
    static_assert(std::same_as<T, std::uint64_t>, "no plain reading for this member type");
    return r.u64(out);
  }
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_path(const std::optional<std::string>& text, const std::optional<PlanPath>& path) {
  return text.has_value() == path.has_value() && (!text || *text == path->native());
}

// True when the text holds exactly the action's values: then reading the
// text gives a copy of the action, bit for bit.
bool holds(const ActionText& t, const PlannedAction& a) {
  if (t.inverse.has_value() != a.inverse.has_value()) return false;
  if (t.inverse && (t.inverse->action_type != a.inverse->action_type || t.inverse->source != a.inverse->source.native() ||
                    !same_path(t.inverse->target, a.inverse->target))) {
    return false;
  }
  if (t.stale_score.has_value() != a.stale_score.has_value() || (t.stale_score && !same_bits(*t.stale_score, *a.stale_score))) {
    return false;
  }
  return t.action_id == a.action_id && t.action_type == a.action_type && t.source_path == a.source_path.native() &&
         same_path(t.target_path, a.target_path) && same_bits(t.confidence, a.confidence) &&
         t.evidence_refs == a.evidence_refs && t.rationale == a.rationale && t.risk_level == a.risk_level &&
         t.requires_approval == a.requires_approval && t.filesystem_compatible == a.filesystem_compatible &&
         t.preconditions == a.preconditions && t.category == a.category &&
         t.source_allocated_bytes == a.source_allocated_bytes;
}

// The actions are found first and then read side by side, each by a reader
// of its own: a plan of a million actions is read on every core.
bool read_plain_actions(PlainReader& r, std::vector<PlannedAction>& out) {
  if (r.action_texts) {
    out.clear();
    return r.in().peek() == PullKind::Array && r.in().element_texts(*r.action_texts);
  }
  std::vector<std::string_view> texts;
  if (r.in().peek() != PullKind::Array || !r.in().element_texts(texts)) return false;
  out.clear();
  out.resize(texts.size());
  std::atomic<bool> read{true};
  kit::parallel_ranges(texts.size(), 2048, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end && read.load(std::memory_order_relaxed); ++k) {
      PlainReader one(texts[k]);
      if (!read_plain(one, out[k]) || !one.finish()) read.store(false, std::memory_order_relaxed);
    }
  });
  return read.load();
}

// One T from the whole text in the plain form, or nothing.
template <typename T>
std::optional<T> read_plain_text(std::string_view text) {
  PlainReader r(text);
  T out{};
  if (!read_plain(r, out) || !r.finish()) return std::nullopt;
  return out;
}

// Parses the text and reads one T from it, or the reader's report.
template <typename T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto tree = kit::json::parse(text);
  if (!tree) return std::unexpected(tree.error().to_string());
  T out{};
  if (auto s = take(*tree, out); !s) return std::unexpected(s.error().to_string());
  return out;
}

}  // namespace

Status decode(const Value& v, InverseAction& out) { return take(v, out); }
Status decode(const Value& v, PlannedAction& out) { return take(v, out); }
Status decode(const Value& v, PlanSummary& out) { return take(v, out); }
Status decode(const Value& v, ReviewSampling& out) { return take(v, out); }
Status decode(const Value& v, ActionPlan& out) { return take(v, out); }

std::expected<std::string, std::string> canonical_actions_text(const std::vector<PlannedAction>& actions) {
  Writer w(kit::json::Style::Compact);
  put(w, actions);
  return finish(w);
}

std::expected<std::string, std::string> canonical_action_text(const PlannedAction& action) {
  Writer w(kit::json::Style::Compact);
  put(w, action);
  return finish(w);
}

bool reads_back_as(std::string_view text, std::span<const PlannedAction> actions) {
  PlainReader r(text);
  if (r.in().peek() != PullKind::Array || !r.in().begin_array("")) return false;
  ActionText read;
  for (const PlannedAction& action : actions) {
    // Members a text may leave out must not keep the last action's values.
    read.target_path.reset();
    read.inverse.reset();
    read.category.reset();
    read.source_allocated_bytes.reset();
    read.stale_score.reset();
    if (!r.in().next_element() || !read_plain(r, read) || !holds(read, action)) return false;
  }
  return !r.in().next_element() && r.finish();
}

std::expected<std::string, std::string> canonical_actions_text(std::span<const PlannedAction> actions) {
  Writer w(kit::json::Style::Compact);
  w.begin_array();
  for (const PlannedAction& action : actions) put(w, action);
  w.end_array();
  return finish(w);
}

std::expected<PlannedAction, std::string> action_from_json(std::string_view text) {
  if (auto plain = read_plain_text<PlannedAction>(text)) return std::move(*plain);
  return read_text<PlannedAction>(text);
}

std::expected<std::string, std::string> plan_to_json(const ActionPlan& p) {
  Writer w(kit::json::Style::Pretty);
  put(w, p);
  return finish(w);
}

std::optional<PlanShellText> plan_shell_from_json(std::string_view text) {
  PlainReader r(text);
  PlanShellText out;
  r.action_texts = &out.action_texts;
  if (!read_plain(r, out.shell) || !r.finish()) return std::nullopt;
  return out;
}

void PlanOutline::close_element() {
  if (!element_open_) {
    bad_ = true;  // an empty element
    return;
  }
  const std::uint64_t length = element_last_ + 1 - element_start_;
  if (length > UINT32_MAX) bad_ = true;
  elements_.push_back(Span{element_start_, static_cast<std::uint32_t>(length)});
  element_open_ = false;
}

void PlanOutline::feed(std::string_view piece) {
  // The part of the piece from here on goes to the shell text (none while
  // inside the actions array).
  std::size_t copied_from = in_actions_ ? std::string_view::npos : 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t i = 0; i < piece.size() && !bad_; ++i) {
    const char c = piece[i];
    const std::uint64_t at = offset_ + i;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        if (depth_ == 1 && key_.size() <= 8) key_ += c;
        continue;
      }
      if (c == '"') {
        in_string_ = false;
        if (depth_ == 1) key_is_actions_ = key_ == "actions";
        if (in_actions_) element_last_ = at;
        continue;
      }
      if (c == '\\') {
        escaped_ = true;
        if (depth_ == 1) key_ += "\\";  // a key written with an escape is not taken as "actions"
        continue;
      }
      // Up to the next quotation mark or backslash at once.
      const char* from = piece.data() + i;
      const std::size_t rest = piece.size() - i;
      const void* quote = std::memchr(from, '"', rest);
      const std::size_t until = quote ? static_cast<std::size_t>(static_cast<const char*>(quote) - from) : rest;
      const void* slash = std::memchr(from, '\\', until);
      const std::size_t next = i + (slash ? static_cast<std::size_t>(static_cast<const char*>(slash) - from) : until);
      if (depth_ == 1 && key_.size() <= 8) key_.append(piece.substr(i, std::min<std::size_t>(next - i, 9)));
      i = next - 1;
      continue;
    }
    if (space(c)) continue;
    if (in_actions_ && depth_ == 2) {
      if (c == ',' || c == ']') {
        if (c == ',' || element_open_ || expect_element_) close_element();
        if (c == ']') {
          in_actions_ = false;
          --depth_;
          copied_from = i;  // the closing bracket goes to the shell
        } else {
          expect_element_ = true;
        }
        continue;
      }
      if (!element_open_) {
        element_open_ = true;
        expect_element_ = false;
        element_start_ = at;
      }
    }
    if (in_actions_) element_last_ = at;
    switch (c) {
      case '"':
        in_string_ = true;
        if (depth_ == 1) key_.clear();
        continue;
      case ':':
        if (depth_ == 1) actions_next_ = key_is_actions_;
        continue;
      case '{':
      case '[':
        if (depth_ == 1 && actions_next_ && c == '[') {
          ++arrays_;
          in_actions_ = true;
          expect_element_ = false;
          element_open_ = false;
          shell_.append(piece.substr(copied_from, i + 1 - copied_from));
          copied_from = std::string_view::npos;
        }
        ++depth_;
        break;
      case '}':
      case ']':
        if (depth_ == 0) {
          bad_ = true;
          continue;
        }
        --depth_;
        break;
      default:
        break;
    }
    if (depth_ <= 1) {
      actions_next_ = false;
      key_is_actions_ = false;
    }
  }
  if (copied_from != std::string_view::npos) shell_.append(piece.substr(copied_from));
  offset_ += piece.size();
}

std::optional<std::string> PlanOutline::finish() {
  if (bad_ || depth_ != 0 || in_string_ || arrays_ != 1) return std::nullopt;
  return std::move(shell_);
}

bool read_plain_action(std::string_view text, PlannedAction& out) {
  PlainReader r(text);
  return read_plain(r, out) && r.finish();
}

std::expected<PlanFileFrame, std::string> plan_file_frame(const ActionPlan& shell) {
  // The shell is written with no actions; its file text holds them at one
  // place, the member "actions" of the top object, which alone stands at the
  // start of a line with two spaces before it (a line break inside a text is
  // always escaped).
  static constexpr std::string_view kEmpty = "\n  \"actions\": []";
  if (!shell.actions.empty()) return std::unexpected(std::string("the frame of a plan is made from it without its actions"));
  auto written = plan_to_json(shell);
  if (!written) return std::unexpected(written.error());
  const std::string& text = *written;
  const std::size_t at = text.find(kEmpty);
  if (at == std::string::npos) return std::unexpected(std::string("the plan text holds no actions member"));
  PlanFileFrame frame;
  frame.head = text.substr(0, at + kEmpty.size() - 1);
  frame.tail = "\n  ]" + text.substr(at + kEmpty.size());
  return frame;
}

std::expected<void, std::string> append_filed_action(std::string& out, const PlannedAction& action) {
  Writer w(kit::json::Style::Pretty);
  put(w, action);
  auto written = finish(w);
  if (!written) return std::unexpected(written.error());
  const std::string& text = *written;
  out += "\n    ";
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.append(text, from, nl + 1 - from);
    out += "    ";
    from = nl + 1;
  }
  out.append(text, from);
  return {};
}

std::expected<void, std::string> plan_to_json_chunks(const ActionPlan& p, const kit::json::Writer::Sink& sink) {
  Writer w(kit::json::Style::Pretty, sink);
  put(w, p);
  auto rest = w.take();
  if (!rest) return std::unexpected(rest.error().message);
  return {};
}

std::expected<ActionPlan, std::string> plan_from_json(std::string_view text) {
  if (auto plain = read_plain_text<ActionPlan>(text)) return std::move(*plain);
  return read_text<ActionPlan>(text);
}

std::expected<std::vector<PlannedAction>, std::string> actions_from_json(std::string_view text) {
  if (auto plain = read_plain_text<std::vector<PlannedAction>>(text)) return std::move(*plain);
  return read_text<std::vector<PlannedAction>>(text);
}

std::expected<std::string, std::string> read_plan_text(const std::string& path) {
  auto content = kit::read_file(path);
  if (!content) {
    return std::unexpected(
        fmt::format("failed to read plan {}: {}", path, std::strerror(content.error().error_number)));
  }
  return std::move(*content);
}

std::expected<ActionPlan, std::string> load_plan_file(const std::string& path) {
  auto content = read_plan_text(path);
  if (!content) return std::unexpected(std::move(content.error()));
  auto plan = plan_from_json(*content);
  if (!plan) return std::unexpected("invalid plan JSON: " + plan.error());
  return std::move(*plan);
}

}  // namespace plan
