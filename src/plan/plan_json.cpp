#include "plan/plan_json.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/file_read.h"
#include "kit/json_pull.h"
#include "kit/json_read.h"
#include "kit/time.h"

namespace plan {
namespace {

namespace fs = std::filesystem;
using kit::json::Writer;

// ---- Writing ----

void write_optional_path(Writer& w, const std::optional<fs::path>& path) {
  if (path) {
    w.path(path->native());
  } else {
    w.null();
  }
}

void write_action(Writer& w, const PlannedAction& a) {
  w.begin_object();
  w.key("action_id");
  w.string(a.action_id);
  w.key("action_type");
  w.string(action_type_name(a.action_type));
  w.key("source_path");
  w.path(a.source_path.native());
  w.key("target_path");
  write_optional_path(w, a.target_path);
  w.key("inverse");
  if (a.inverse) {
    w.begin_object();
    w.key("action_type");
    w.string(action_type_name(a.inverse->action_type));
    w.key("source");
    w.path(a.inverse->source.native());
    w.key("target");
    write_optional_path(w, a.inverse->target);
    w.end_object();
  } else {
    w.null();
  }
  w.key("confidence");
  w.f64(a.confidence);
  w.key("evidence_refs");
  w.strings(a.evidence_refs);
  w.key("rationale");
  w.string(a.rationale);
  w.key("risk_level");
  w.string(risk_level_name(a.risk_level));
  w.key("requires_approval");
  w.boolean(a.requires_approval);
  w.key("filesystem_compatible");
  w.boolean(a.filesystem_compatible);
  w.key("preconditions");
  w.strings(a.preconditions);
  if (a.category) {
    w.key("category");
    w.string(*a.category);
  }
  if (a.source_allocated_bytes) {
    w.key("source_allocated_bytes");
    w.u64(*a.source_allocated_bytes);
  }
  if (a.stale_score) {
    w.key("stale_score");
    w.f64(*a.stale_score);
  }
  w.end_object();
}

void write_actions(Writer& w, const std::vector<PlannedAction>& actions) {
  w.begin_array();
  for (const PlannedAction& action : actions) write_action(w, action);
  w.end_array();
}

std::expected<std::string, std::string> finish(Writer& w) {
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

void write_summary(Writer& w, const PlanSummary& s) {
  w.begin_object();
  w.key("total_actions");
  w.u64(s.total_actions);
  w.key("by_type");
  w.begin_object();
  for (const auto& [type, count] : s.by_type) {
    w.key(action_type_name(type));
    w.u64(count);
  }
  w.end_object();
  w.key("total_space_recoverable");
  w.u64(s.total_space_recoverable);
  w.key("review_items_count");
  w.u64(s.review_items_count);
  w.key("sacred_nodes_protected");
  w.u64(s.sacred_nodes_protected);
  w.key("abstentions");
  w.u64(s.abstentions);
  w.end_object();
}

// ---- Reading ----

using kit::json::RecordReader;
using kit::json::Status;
using kit::json::Value;

Status decode_path(const Value& v, fs::path& out) {
  std::string text;
  if (auto s = kit::json::decode(v, text); !s) return s;
  out = std::move(text);
  return {};
}

Status decode_optional_path(const Value& v, std::optional<fs::path>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  fs::path path;
  if (auto s = decode_path(v, path); !s) return s;
  out = std::move(path);
  return {};
}

template <typename Enum, std::size_t N>
Status decode_variant(const Value& v, const std::array<std::string_view, N>& names, Enum& out) {
  std::size_t index = 0;
  if (auto s = kit::json::decode_enum(v, names, index); !s) return s;
  out = static_cast<Enum>(index);
  return {};
}

// The per-type counts: an object keyed by action type names; a repeated
// key keeps its last value.
Status decode_by_type(const Value& v, std::map<ActionType, std::uint64_t>& out) {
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

}  // namespace

Status decode(const Value& v, InverseAction& out) {
  return RecordReader("InverseAction")
      .required("action_type", [&](const Value& x) { return decode_variant(x, kActionTypeNames, out.action_type); })
      .required("source", [&](const Value& x) { return decode_path(x, out.source); })
      .optional("target", [&](const Value& x) { return decode_optional_path(x, out.target); })
      .read(v);
}

Status decode(const Value& v, PlannedAction& out) {
  return RecordReader("PlannedAction")
      .required("action_id", out.action_id)
      .required("action_type", [&](const Value& x) { return decode_variant(x, kActionTypeNames, out.action_type); })
      .required("source_path", [&](const Value& x) { return decode_path(x, out.source_path); })
      .optional("target_path", [&](const Value& x) { return decode_optional_path(x, out.target_path); })
      .optional("inverse", out.inverse)
      .required("confidence", out.confidence)
      .required("evidence_refs", out.evidence_refs)
      .required("rationale", out.rationale)
      .required("risk_level", [&](const Value& x) { return decode_variant(x, kRiskLevelNames, out.risk_level); })
      .required("requires_approval", out.requires_approval)
      .required("filesystem_compatible", out.filesystem_compatible)
      .required("preconditions", out.preconditions)
      .optional("category", out.category)
      .optional("source_allocated_bytes", out.source_allocated_bytes)
      .optional("stale_score", out.stale_score)
      .read(v);
}

Status decode(const Value& v, PlanSummary& out) {
  return RecordReader("PlanSummary")
      .required("total_actions", out.total_actions)
      .required("by_type", [&](const Value& x) { return decode_by_type(x, out.by_type); })
      .required("total_space_recoverable", out.total_space_recoverable)
      .required("review_items_count", out.review_items_count)
      .required("sacred_nodes_protected", out.sacred_nodes_protected)
      .required("abstentions", out.abstentions)
      .read(v);
}

Status decode(const Value& v, ReviewSampling& out) {
  return RecordReader("ReviewSampling")
      .required("sampled", out.sampled)
      .required("review_total", out.review_total)
      .read(v);
}

Status decode(const Value& v, ActionPlan& out) {
  return RecordReader("ActionPlan")
      .required("plan_id", out.plan_id)
      .required("schema_version", out.schema_version)
      .required("created_at", out.created_at)
      .required("source_run_id", out.source_run_id)
      .required("engine_version", out.engine_version)
      .required("bundle_id", out.bundle_id)
      .required("bundle_version", out.bundle_version)
      .optional("model_id", out.model_id)
      .optional("model_version", out.model_version)
      .required("volume_root", [&](const Value& x) { return decode_path(x, out.volume_root); })
      .required("volume_id", out.volume_id)
      .required("filesystem_type", out.filesystem_type)
      .required("actions", out.actions)
      .required("review_items", out.review_items)
      .required("summary", out.summary)
      .optional("review_sampling", out.review_sampling)
      .required("requires_human_approval", out.requires_human_approval)
      .required("risk_level", [&](const Value& x) { return decode_variant(x, kRiskLevelNames, out.risk_level); })
      .required("checksum", out.checksum)
      .optional("signature", out.signature)
      .optional("parent_plan_id", out.parent_plan_id)
      .optional("parent_checksum", out.parent_checksum)
      .read(v);
}

namespace {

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

using kit::json::PullKind;
using kit::json::PullReader;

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

  bool optional_path(std::optional<std::string>& out) { return optional_string(out); }

  bool optional_path(std::optional<fs::path>& out) {
    if (in_.peek() == PullKind::Null) {
      out.reset();
      return in_.take_null();
    }
    fs::path p;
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

  template <typename Enum, std::size_t N>
  bool variant(const std::array<std::string_view, N>& names, Enum& out) {
    if (!string(scratch_)) return false;
    for (std::size_t i = 0; i < N; ++i) {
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
  template <std::size_t N, typename ReadMember>
  bool object(const std::array<std::string_view, N>& names, std::uint32_t required, ReadMember&& member) {
    static_assert(N <= 32);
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

 private:
  PullReader in_;
  std::string_view text_;
  std::string scratch_;
};

constexpr std::uint32_t bits(std::initializer_list<int> indices) {
  std::uint32_t out = 0;
  for (int i : indices) out |= 1u << i;
  return out;
}

constexpr std::array<std::string_view, 3> kInverseMembers = {"action_type", "source", "target"};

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

// Reads an inverse into InverseAction or InverseText.
template <typename Inverse>
bool read_plain_inverse(PlainReader& r, Inverse& out) {
  return r.object(kInverseMembers, bits({0, 1}), [&](std::size_t k) {
    switch (k) {
      case 0: return r.variant(kActionTypeNames, out.action_type);
      case 1: return r.path(out.source);
      default: return r.optional_path(out.target);
    }
  });
}

constexpr std::array<std::string_view, 15> kActionMembers = {
    "action_id",     "action_type",       "source_path",           "target_path",
    "inverse",       "confidence",        "evidence_refs",         "rationale",
    "risk_level",    "requires_approval", "filesystem_compatible", "preconditions",
    "category",      "source_allocated_bytes", "stale_score"};

// Reads an action into PlannedAction or ActionText.
template <typename Action>
bool read_plain_action(PlainReader& r, Action& out) {
  return r.object(kActionMembers, bits({0, 1, 2, 5, 6, 7, 8, 9, 10, 11}), [&](std::size_t k) {
    switch (k) {
      case 0: return r.string(out.action_id);
      case 1: return r.variant(kActionTypeNames, out.action_type);
      case 2: return r.path(out.source_path);
      case 3: return r.optional_path(out.target_path);
      case 4:
        if (r.in().peek() == PullKind::Null) {
          out.inverse.reset();
          return r.in().take_null();
        }
        return read_plain_inverse(r, out.inverse.emplace());
      case 5: return r.f64(out.confidence);
      case 6: return r.strings(out.evidence_refs);
      case 7: return r.string(out.rationale);
      case 8: return r.variant(kRiskLevelNames, out.risk_level);
      case 9: return r.boolean(out.requires_approval);
      case 10: return r.boolean(out.filesystem_compatible);
      case 11: return r.strings(out.preconditions);
      case 12: return r.optional_string(out.category);
      case 13: return r.optional_u64(out.source_allocated_bytes);
      default: return r.optional_f64(out.stale_score);
    }
  });
}

bool read_plain(PlainReader& r, PlannedAction& out) { return read_plain_action(r, out); }

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_path(const std::optional<std::string>& text, const std::optional<fs::path>& path) {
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

bool read_plain(PlainReader& r, std::vector<PlannedAction>& out) {
  return r.array(out, [&](PlannedAction& a) { return read_plain(r, a); });
}

constexpr std::array<std::string_view, 6> kSummaryMembers = {
    "total_actions", "by_type", "total_space_recoverable", "review_items_count", "sacred_nodes_protected",
    "abstentions"};

bool read_plain(PlainReader& r, PlanSummary& out) {
  return r.object(kSummaryMembers, bits({0, 1, 2, 3, 4, 5}), [&](std::size_t k) {
    switch (k) {
      case 0: return r.u64(out.total_actions);
      case 1: {
        // A repeated type keeps its last count, as the tree reader has it.
        if (r.in().peek() != PullKind::Object || !r.in().begin_object("")) return false;
        out.by_type.clear();
        std::string_view key;
        while (r.in().next_key(key)) {
          std::optional<ActionType> type = action_type_from_name(key);
          if (!type || !r.u64(out.by_type[*type])) return false;
        }
        return r.in().ok();
      }
      case 2: return r.u64(out.total_space_recoverable);
      case 3: return r.u64(out.review_items_count);
      case 4: return r.u64(out.sacred_nodes_protected);
      default: return r.u64(out.abstentions);
    }
  });
}

constexpr std::array<std::string_view, 2> kSamplingMembers = {"sampled", "review_total"};

bool read_plain(PlainReader& r, ReviewSampling& out) {
  return r.object(kSamplingMembers, bits({0, 1}), [&](std::size_t k) {
    return k == 0 ? r.u64(out.sampled) : r.u64(out.review_total);
  });
}

constexpr std::array<std::string_view, 22> kPlanMembers = {
    "plan_id",         "schema_version", "created_at",      "source_run_id",           "engine_version",
    "bundle_id",       "bundle_version", "model_id",        "model_version",           "volume_root",
    "volume_id",       "filesystem_type", "actions",        "review_items",            "summary",
    "review_sampling", "requires_human_approval", "risk_level", "checksum",            "signature",
    "parent_plan_id",  "parent_checksum"};

bool read_plain(PlainReader& r, ActionPlan& out) {
  return r.object(kPlanMembers, bits({0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 16, 17, 18}), [&](std::size_t k) {
    switch (k) {
      case 0: return r.string(out.plan_id);
      case 1: return r.string(out.schema_version);
      case 2: return r.time(out.created_at);
      case 3: return r.string(out.source_run_id);
      case 4: return r.string(out.engine_version);
      case 5: return r.string(out.bundle_id);
      case 6: return r.string(out.bundle_version);
      case 7: return r.optional_string(out.model_id);
      case 8: return r.optional_string(out.model_version);
      case 9: return r.path(out.volume_root);
      case 10: return r.string(out.volume_id);
      case 11: return r.string(out.filesystem_type);
      case 12: return read_plain(r, out.actions);
      case 13: return r.strings(out.review_items);
      case 14: return read_plain(r, out.summary);
      case 15:
        if (r.in().peek() == PullKind::Null) {
          out.review_sampling.reset();
          return r.in().take_null();
        }
        return read_plain(r, out.review_sampling.emplace());
      case 16: return r.boolean(out.requires_human_approval);
      case 17: return r.variant(kRiskLevelNames, out.risk_level);
      case 18: return r.string(out.checksum);
      case 19: return r.optional_string(out.signature);
      case 20: return r.optional_string(out.parent_plan_id);
      default: return r.optional_string(out.parent_checksum);
    }
  });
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
  if (auto s = decode(*tree, out); !s) return std::unexpected(s.error().to_string());
  return out;
}

}  // namespace

std::expected<std::string, std::string> canonical_actions_text(
    const std::vector<PlannedAction>& actions) {
  Writer w(kit::json::Style::Compact);
  write_actions(w, actions);
  return finish(w);
}

std::expected<std::string, std::string> canonical_action_text(const PlannedAction& action) {
  Writer w(kit::json::Style::Compact);
  write_action(w, action);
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
    if (!r.in().next_element() || !read_plain_action(r, read) || !holds(read, action)) return false;
  }
  return !r.in().next_element() && r.finish();
}

std::expected<std::string, std::string> canonical_actions_text(std::span<const PlannedAction> actions) {
  Writer w(kit::json::Style::Compact);
  w.begin_array();
  for (const PlannedAction& action : actions) write_action(w, action);
  w.end_array();
  return finish(w);
}

std::expected<PlannedAction, std::string> action_from_json(std::string_view text) {
  if (auto plain = read_plain_text<PlannedAction>(text)) return std::move(*plain);
  return read_text<PlannedAction>(text);
}

namespace {

void write_plan(Writer& w, const ActionPlan& p) {
  w.begin_object();
  w.key("plan_id");
  w.string(p.plan_id);
  w.key("schema_version");
  w.string(p.schema_version);
  w.key("created_at");
  w.string(kit::format_rfc3339(p.created_at));
  w.key("source_run_id");
  w.string(p.source_run_id);
  w.key("engine_version");
  w.string(p.engine_version);
  w.key("bundle_id");
  w.string(p.bundle_id);
  w.key("bundle_version");
  w.string(p.bundle_version);
  w.key("model_id");
  w.optional_string(p.model_id);
  w.key("model_version");
  w.optional_string(p.model_version);
  w.key("volume_root");
  w.path(p.volume_root.native());
  w.key("volume_id");
  w.string(p.volume_id);
  w.key("filesystem_type");
  w.string(p.filesystem_type);
  w.key("actions");
  write_actions(w, p.actions);
  w.key("review_items");
  w.strings(p.review_items);
  w.key("summary");
  write_summary(w, p.summary);
  if (p.review_sampling) {
    w.key("review_sampling");
    w.begin_object();
    w.key("sampled");
    w.u64(p.review_sampling->sampled);
    w.key("review_total");
    w.u64(p.review_sampling->review_total);
    w.end_object();
  }
  w.key("requires_human_approval");
  w.boolean(p.requires_human_approval);
  w.key("risk_level");
  w.string(risk_level_name(p.risk_level));
  w.key("checksum");
  w.string(p.checksum);
  w.key("signature");
  w.optional_string(p.signature);
  if (p.parent_plan_id) {
    w.key("parent_plan_id");
    w.string(*p.parent_plan_id);
  }
  if (p.parent_checksum) {
    w.key("parent_checksum");
    w.string(*p.parent_checksum);
  }
  w.end_object();
}

}  // namespace

std::expected<std::string, std::string> plan_to_json(const ActionPlan& p) {
  Writer w(kit::json::Style::Pretty);
  write_plan(w, p);
  return finish(w);
}

std::expected<void, std::string> plan_to_json_chunks(const ActionPlan& p, const kit::json::Writer::Sink& sink) {
  Writer w(kit::json::Style::Pretty, sink);
  write_plan(w, p);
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

std::expected<ActionPlan, std::string> load_plan_file(const std::string& path) {
  auto content = kit::read_file(path);
  if (!content) {
    return std::unexpected(
        fmt::format("failed to read plan {}: {}", path, std::strerror(content.error().error_number)));
  }
  auto plan = plan_from_json(*content);
  if (!plan) return std::unexpected("invalid plan JSON: " + plan.error());
  return std::move(*plan);
}

}  // namespace plan
