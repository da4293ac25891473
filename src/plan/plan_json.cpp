#include "plan/plan_json.h"

#include <functional>
#include <optional>
#include <set>
#include <span>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "plan/json_text.h"
#include "plan/time_text.h"

namespace plan {
namespace {

namespace fs = std::filesystem;
using json::Cursor;
using json::Token;
using kit::json::Writer;

// ---- Writing ----

void write_optional_path(Writer& w, const std::optional<fs::path>& path) {
  if (path) {
    w.path(path->native());
  } else {
    w.null();
  }
}

void write_optional_text(Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_texts(Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const std::string& text : texts) w.string(text);
  w.end_array();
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
  write_texts(w, a.evidence_refs);
  w.key("rationale");
  w.string(a.rationale);
  w.key("risk_level");
  w.string(risk_level_name(a.risk_level));
  w.key("requires_approval");
  w.boolean(a.requires_approval);
  w.key("filesystem_compatible");
  w.boolean(a.filesystem_compatible);
  w.key("preconditions");
  write_texts(w, a.preconditions);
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

struct Member {
  std::string_view name;
  bool required;
};

// Reads one record object: `read_member` is called with the index of each
// known member; unknown members are skipped, a repeated key is refused and
// the first missing required member is reported at the closing brace.
bool read_record(Cursor& c, std::string_view record, std::span<const Member> members,
                 const std::function<void(std::size_t)>& read_member) {
  if (!c.begin_object(record)) return false;
  std::vector<bool> seen(members.size(), false);
  std::set<std::string, std::less<>> keys;
  std::string key;
  while (c.next_key(key)) {
    if (!keys.insert(key).second) {
      c.fail(fmt::format("duplicate field `{}`", key));
      return false;
    }
    std::size_t index = 0;
    while (index < members.size() && members[index].name != key) ++index;
    if (index == members.size()) {
      c.skip_value();
    } else {
      seen[index] = true;
      read_member(index);
    }
    if (!c.ok()) return false;
  }
  if (!c.ok()) return false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].required && !seen[i]) {
      c.fail(fmt::format("missing field `{}`", members[i].name));
      return false;
    }
  }
  return true;
}

void fail_unknown_variant(Cursor& c, std::string_view name, std::span<const std::string_view> names) {
  std::string expected;
  for (std::size_t i = 0; i < names.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "one of " : ", ", names[i]);
  }
  c.fail(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

// Reads an enumeration written as its variant name.
template <typename Enum>
Enum read_variant(Cursor& c, std::span<const std::string_view> names) {
  if (c.peek() != Token::String) {
    c.fail_at_next_token("expected value");
    return Enum{};
  }
  std::string name = c.read_string();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  fail_unknown_variant(c, name, names);
  return Enum{};
}

ActionType read_action_type(Cursor& c) { return read_variant<ActionType>(c, kActionTypeNames); }
RiskLevel read_risk_level(Cursor& c) { return read_variant<RiskLevel>(c, kRiskLevelNames); }

fs::path read_path(Cursor& c) { return fs::path(c.read_string()); }

std::optional<fs::path> read_optional_path(Cursor& c) {
  if (c.take_null()) return std::nullopt;
  return read_path(c);
}

std::optional<std::string> read_optional_text(Cursor& c) {
  if (c.take_null()) return std::nullopt;
  return c.read_string();
}

std::vector<std::string> read_texts(Cursor& c) {
  std::vector<std::string> texts;
  if (!c.begin_array("a sequence")) return texts;
  while (c.next_element()) {
    texts.push_back(c.read_string());
    if (!c.ok()) break;
  }
  return texts;
}

UtcTime read_time(Cursor& c) {
  std::string text = c.read_string();
  if (!c.ok()) return {};
  auto time = parse_rfc3339(text);
  if (!time) {
    c.fail(time.error());
    return {};
  }
  return *time;
}

InverseAction read_inverse(Cursor& c) {
  static constexpr Member kMembers[] = {{"action_type", true}, {"source", true}, {"target", false}};
  InverseAction inverse;
  read_record(c, "struct InverseAction", kMembers, [&](std::size_t i) {
    switch (i) {
      case 0: inverse.action_type = read_action_type(c); break;
      case 1: inverse.source = read_path(c); break;
      case 2: inverse.target = read_optional_path(c); break;
    }
  });
  return inverse;
}

PlannedAction read_action(Cursor& c) {
  static constexpr Member kMembers[] = {
      {"action_id", true},         {"action_type", true},       {"source_path", true},
      {"target_path", false},      {"inverse", false},          {"confidence", true},
      {"evidence_refs", true},     {"rationale", true},         {"risk_level", true},
      {"requires_approval", true}, {"filesystem_compatible", true}, {"preconditions", true},
      {"category", false},         {"source_allocated_bytes", false}, {"stale_score", false}};
  PlannedAction a;
  read_record(c, "struct PlannedAction", kMembers, [&](std::size_t i) {
    switch (i) {
      case 0: a.action_id = c.read_string(); break;
      case 1: a.action_type = read_action_type(c); break;
      case 2: a.source_path = read_path(c); break;
      case 3: a.target_path = read_optional_path(c); break;
      case 4:
        if (c.take_null()) {
          a.inverse.reset();
        } else {
          a.inverse = read_inverse(c);
        }
        break;
      case 5: a.confidence = c.read_f64(); break;
      case 6: a.evidence_refs = read_texts(c); break;
      case 7: a.rationale = c.read_string(); break;
      case 8: a.risk_level = read_risk_level(c); break;
      case 9: a.requires_approval = c.read_bool(); break;
      case 10: a.filesystem_compatible = c.read_bool(); break;
      case 11: a.preconditions = read_texts(c); break;
      case 12: a.category = read_optional_text(c); break;
      case 13:
        if (c.take_null()) {
          a.source_allocated_bytes.reset();
        } else {
          a.source_allocated_bytes = c.read_u64();
        }
        break;
      case 14:
        if (c.take_null()) {
          a.stale_score.reset();
        } else {
          a.stale_score = c.read_f64();
        }
        break;
    }
  });
  return a;
}

std::vector<PlannedAction> read_actions(Cursor& c) {
  std::vector<PlannedAction> actions;
  if (!c.begin_array("a sequence")) return actions;
  while (c.next_element()) {
    actions.push_back(read_action(c));
    if (!c.ok()) break;
  }
  return actions;
}

std::map<ActionType, std::uint64_t> read_by_type(Cursor& c) {
  std::map<ActionType, std::uint64_t> counts;
  if (!c.begin_object("a map")) return counts;
  std::string key;
  while (c.next_key(key)) {
    std::optional<ActionType> type = action_type_from_name(key);
    if (!type) {
      fail_unknown_variant(c, key, kActionTypeNames);
      break;
    }
    counts[*type] = c.read_u64();  // a repeated key keeps its last value
    if (!c.ok()) break;
  }
  return counts;
}

PlanSummary read_summary(Cursor& c) {
  static constexpr Member kMembers[] = {
      {"total_actions", true},      {"by_type", true},
      {"total_space_recoverable", true}, {"review_items_count", true},
      {"sacred_nodes_protected", true},  {"abstentions", true}};
  PlanSummary s;
  read_record(c, "struct PlanSummary", kMembers, [&](std::size_t i) {
    switch (i) {
      case 0: s.total_actions = c.read_u64(); break;
      case 1: s.by_type = read_by_type(c); break;
      case 2: s.total_space_recoverable = c.read_u64(); break;
      case 3: s.review_items_count = c.read_u64(); break;
      case 4: s.sacred_nodes_protected = c.read_u64(); break;
      case 5: s.abstentions = c.read_u64(); break;
    }
  });
  return s;
}

ReviewSampling read_sampling(Cursor& c) {
  static constexpr Member kMembers[] = {{"sampled", true}, {"review_total", true}};
  ReviewSampling s;
  read_record(c, "struct ReviewSampling", kMembers, [&](std::size_t i) {
    if (i == 0) {
      s.sampled = c.read_u64();
    } else {
      s.review_total = c.read_u64();
    }
  });
  return s;
}

ActionPlan read_plan(Cursor& c) {
  static constexpr Member kMembers[] = {
      {"plan_id", true},          {"schema_version", true},   {"created_at", true},
      {"source_run_id", true},    {"engine_version", true},   {"bundle_id", true},
      {"bundle_version", true},   {"model_id", false},        {"model_version", false},
      {"volume_root", true},      {"volume_id", true},        {"filesystem_type", true},
      {"actions", true},          {"review_items", true},     {"summary", true},
      {"review_sampling", false}, {"requires_human_approval", true}, {"risk_level", true},
      {"checksum", true},         {"signature", false},       {"parent_plan_id", false},
      {"parent_checksum", false}};
  ActionPlan p;
  read_record(c, "struct ActionPlan", kMembers, [&](std::size_t i) {
    switch (i) {
      case 0: p.plan_id = c.read_string(); break;
      case 1: p.schema_version = c.read_string(); break;
      case 2: p.created_at = read_time(c); break;
      case 3: p.source_run_id = c.read_string(); break;
      case 4: p.engine_version = c.read_string(); break;
      case 5: p.bundle_id = c.read_string(); break;
      case 6: p.bundle_version = c.read_string(); break;
      case 7: p.model_id = read_optional_text(c); break;
      case 8: p.model_version = read_optional_text(c); break;
      case 9: p.volume_root = read_path(c); break;
      case 10: p.volume_id = c.read_string(); break;
      case 11: p.filesystem_type = c.read_string(); break;
      case 12: p.actions = read_actions(c); break;
      case 13: p.review_items = read_texts(c); break;
      case 14: p.summary = read_summary(c); break;
      case 15:
        if (c.take_null()) {
          p.review_sampling.reset();
        } else {
          p.review_sampling = read_sampling(c);
        }
        break;
      case 16: p.requires_human_approval = c.read_bool(); break;
      case 17: p.risk_level = read_risk_level(c); break;
      case 18: p.checksum = c.read_string(); break;
      case 19: p.signature = read_optional_text(c); break;
      case 20: p.parent_plan_id = read_optional_text(c); break;
      case 21: p.parent_checksum = read_optional_text(c); break;
    }
  });
  return p;
}

}  // namespace

std::expected<std::string, std::string> canonical_actions_text(
    const std::vector<PlannedAction>& actions) {
  Writer w(kit::json::Style::Compact);
  write_actions(w, actions);
  return finish(w);
}

std::expected<std::string, std::string> plan_to_json(const ActionPlan& p) {
  Writer w(kit::json::Style::Pretty);
  w.begin_object();
  w.key("plan_id");
  w.string(p.plan_id);
  w.key("schema_version");
  w.string(p.schema_version);
  w.key("created_at");
  w.string(format_rfc3339(p.created_at));
  w.key("source_run_id");
  w.string(p.source_run_id);
  w.key("engine_version");
  w.string(p.engine_version);
  w.key("bundle_id");
  w.string(p.bundle_id);
  w.key("bundle_version");
  w.string(p.bundle_version);
  w.key("model_id");
  write_optional_text(w, p.model_id);
  w.key("model_version");
  write_optional_text(w, p.model_version);
  w.key("volume_root");
  w.path(p.volume_root.native());
  w.key("volume_id");
  w.string(p.volume_id);
  w.key("filesystem_type");
  w.string(p.filesystem_type);
  w.key("actions");
  write_actions(w, p.actions);
  w.key("review_items");
  write_texts(w, p.review_items);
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
  write_optional_text(w, p.signature);
  if (p.parent_plan_id) {
    w.key("parent_plan_id");
    w.string(*p.parent_plan_id);
  }
  if (p.parent_checksum) {
    w.key("parent_checksum");
    w.string(*p.parent_checksum);
  }
  w.end_object();
  return finish(w);
}

std::expected<ActionPlan, std::string> plan_from_json(std::string_view text) {
  Cursor c(text);
  ActionPlan p;
  if (c.ok()) p = read_plan(c);
  c.finish();
  if (!c.ok()) return std::unexpected(c.error());
  return p;
}

std::expected<std::vector<PlannedAction>, std::string> actions_from_json(std::string_view text) {
  Cursor c(text);
  std::vector<PlannedAction> actions;
  if (c.ok()) actions = read_actions(c);
  c.finish();
  if (!c.ok()) return std::unexpected(c.error());
  return actions;
}

}  // namespace plan
