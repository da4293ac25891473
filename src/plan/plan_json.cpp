#include "plan/plan_json.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/file_read.h"
#include "kit/json_read.h"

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

std::expected<std::string, std::string> plan_to_json(const ActionPlan& p) {
  Writer w(kit::json::Style::Pretty);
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
  return finish(w);
}

std::expected<ActionPlan, std::string> plan_from_json(std::string_view text) {
  return read_text<ActionPlan>(text);
}

std::expected<std::vector<PlannedAction>, std::string> actions_from_json(std::string_view text) {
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
