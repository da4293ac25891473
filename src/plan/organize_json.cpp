#include "plan/organize_json.h"

#include <concepts>
#include <type_traits>

#include "kit/json_fields.h"

namespace plan::organize {

namespace {

using kit::json::Writer;

// ---- The field lists ----
//
// Each record's members are listed once, in the order they are written, by
// a `fields(f, record)` function (kit/json_fields.h) that the writer runs.
// Every member is always written (an absent optional as null). kRecordName
// marks the records.

using kit::json::OneOf;

template <typename T>
constexpr std::string_view kRecordName = {};

template <>
constexpr std::string_view kRecordName<graph::EvidenceAtom> = "EvidenceAtom";
template <typename F, OneOf<graph::EvidenceAtom> R>
void fields(F& f, R& a) {
  f.required("kind", a.kind);
  f.required("value", a.value);
  f.required("weight", a.weight);
  f.required("source", a.source);
}

template <>
constexpr std::string_view kRecordName<StructureFolderPlan> = "StructureFolderPlan";
template <typename F, OneOf<StructureFolderPlan> R>
void fields(F& f, R& x) {
  f.required("path", x.path);
  f.required("display_name", x.display_name);
  f.required("purpose", x.purpose);
  f.required("classification_scope", x.classification_scope);
  f.required("item_count", x.item_count);
  f.required("byte_count", x.byte_count);
  f.required("confidence", x.confidence);
  f.required("evidence", x.evidence);
  f.required("children", x.children);
  f.required("representative_paths", x.representative_paths);
  f.required("action_eligibility", x.action_eligibility);
  f.required("caveats", x.caveats);
}

template <>
constexpr std::string_view kRecordName<StructurePlanSummary> = "StructurePlanSummary";
template <typename F, OneOf<StructurePlanSummary> R>
void fields(F& f, R& s) {
  f.required("root_path", s.root_path);
  f.required("total_folders", s.total_folders);
  f.required("total_suggested_items", s.total_suggested_items);
  f.required("total_bytes", s.total_bytes);
  f.required("review_required_count", s.review_required_count);
  f.required("blocked_count", s.blocked_count);
}

template <>
constexpr std::string_view kRecordName<Suggestion> = "Suggestion";
template <typename F, OneOf<Suggestion> R>
void fields(F& f, R& s) {
  f.required("path", s.path);
  f.required("suggested_location", s.suggested_location);
  f.required("classification", s.classification);
  f.required("confidence", s.confidence);
  f.required("evidence", s.evidence);
  f.required("action_eligibility", s.action_eligibility);
  f.required("blocked_reason", s.blocked_reason);
}

template <>
constexpr std::string_view kRecordName<CleanupItem> = "CleanupItem";
template <typename F, OneOf<CleanupItem> R>
void fields(F& f, R& item) {
  f.required("path", item.path);
  f.required("bytes", item.bytes);
  f.required("reason", item.reason);
  f.required("classification", item.classification);
}

template <>
constexpr std::string_view kRecordName<ReviewItem> = "ReviewItem";
template <typename F, OneOf<ReviewItem> R>
void fields(F& f, R& item) {
  f.required("path", item.path);
  f.required("bytes", item.bytes);
  f.required("classification", item.classification);
  f.required("reason", item.reason);
  f.required("evidence", item.evidence);
}

template <>
constexpr std::string_view kRecordName<PreserveItem> = "PreserveItem";
template <typename F, OneOf<PreserveItem> R>
void fields(F& f, R& item) {
  f.required("path", item.path);
  f.required("bytes", item.bytes);
  f.required("classification", item.classification);
  f.required("reason", item.reason);
}

template <>
constexpr std::string_view kRecordName<BlockedItem> = "BlockedItem";
template <typename F, OneOf<BlockedItem> R>
void fields(F& f, R& item) {
  f.required("path", item.path);
  f.required("bytes", item.bytes);
  f.required("classification", item.classification);
  f.required("blocked_reason", item.blocked_reason);
}

template <>
constexpr std::string_view kRecordName<UnknownItem> = "UnknownItem";
template <typename F, OneOf<UnknownItem> R>
void fields(F& f, R& item) {
  f.required("path", item.path);
  f.required("bytes", item.bytes);
  f.required("notes", item.notes);
}

template <>
constexpr std::string_view kRecordName<DecisionSources> = "DecisionSources";
template <typename F, OneOf<DecisionSources> R>
void fields(F& f, R& d) {
  f.required("deterministic", d.deterministic);
  f.required("model", d.model);
  f.required("sacred_override", d.sacred_override);
  f.required("working_set_override", d.working_set_override);
  f.required("unknown_fallback", d.unknown_fallback);
  f.required("project_root_rollup", d.project_root_rollup);
}

template <>
constexpr std::string_view kRecordName<OrganizationPlan> = "OrganizationPlan";
template <typename F, OneOf<OrganizationPlan> R>
void fields(F& f, R& plan) {
  f.required("run_id", plan.run_id);
  f.required("created_at", plan.created_at);
  f.required("target_root", plan.target_root);
  f.required("structure_plan", plan.structure_plan);
  f.required("structure_summary", plan.structure_summary);
  f.required("suggested_tree", plan.suggested_tree);
  f.required("cleanup_candidates", plan.cleanup_candidates);
  f.required("review_required", plan.review_required);
  f.required("preserve_in_place", plan.preserve_in_place);
  f.required("blocked_sacred", plan.blocked_sacred);
  f.required("unknown_items", plan.unknown_items);
  f.required("decision_sources", plan.decision_sources);
  f.required("caveats", plan.caveats);
}

// ---- Writing ----

// The organisation plan's records for kit::json::write_value.
struct Codec {
  template <typename T>
  static constexpr std::string_view record_name = kRecordName<T>;

  template <typename F, typename R>
  static void fields(F& f, R& record) {
    plan::organize::fields(f, record);
  }

  template <typename T>
  static void put(Writer& w, const T& value) {
    if constexpr (std::same_as<T, ActionEligibility>) {
      w.string(eligibility_name(value));
    } else if constexpr (std::is_enum_v<T>) {
      w.string(graph::variant_name(value));
    } else {
      kit::json::write_basic(w, value);
    }
  }
};

std::expected<std::string, kit::json::WriteError> write_whole(const OrganizationPlan& plan,
                                                              kit::json::Style style) {
  Writer w(style);
  write_organization_plan(w, plan);
  return w.take();
}

}  // namespace

void write_organization_plan(Writer& w, const OrganizationPlan& plan) {
  kit::json::write_value<Codec>(w, plan);
}

std::expected<std::string, kit::json::WriteError> to_compact_json(const OrganizationPlan& plan) {
  return write_whole(plan, kit::json::Style::Compact);
}

std::expected<std::string, kit::json::WriteError> to_pretty_json(const OrganizationPlan& plan) {
  return write_whole(plan, kit::json::Style::Pretty);
}

}  // namespace plan::organize
