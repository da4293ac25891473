#include "plan/organize_json.h"

#include <concepts>
#include <type_traits>

namespace plan::organize {

namespace {

using kit::json::Writer;

// ---- The field lists ----
//
// Each record's members are listed once, in the order they are written, by
// a `fields(f, record)` function that the writer runs. Every member is
// always written (an absent optional as null).

template <typename R, typename T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

template <typename F, Is<graph::EvidenceAtom> R>
void fields(F& f, R& a) {
  f("kind", a.kind);
  f("value", a.value);
  f("weight", a.weight);
  f("source", a.source);
}

template <typename F, Is<StructureFolderPlan> R>
void fields(F& f, R& x) {
  f("path", x.path);
  f("display_name", x.display_name);
  f("purpose", x.purpose);
  f("classification_scope", x.classification_scope);
  f("item_count", x.item_count);
  f("byte_count", x.byte_count);
  f("confidence", x.confidence);
  f("evidence", x.evidence);
  f("children", x.children);
  f("representative_paths", x.representative_paths);
  f("action_eligibility", x.action_eligibility);
  f("caveats", x.caveats);
}

template <typename F, Is<StructurePlanSummary> R>
void fields(F& f, R& s) {
  f("root_path", s.root_path);
  f("total_folders", s.total_folders);
  f("total_suggested_items", s.total_suggested_items);
  f("total_bytes", s.total_bytes);
  f("review_required_count", s.review_required_count);
  f("blocked_count", s.blocked_count);
}

template <typename F, Is<Suggestion> R>
void fields(F& f, R& s) {
  f("path", s.path);
  f("suggested_location", s.suggested_location);
  f("classification", s.classification);
  f("confidence", s.confidence);
  f("evidence", s.evidence);
  f("action_eligibility", s.action_eligibility);
  f("blocked_reason", s.blocked_reason);
}

template <typename F, Is<CleanupItem> R>
void fields(F& f, R& item) {
  f("path", item.path);
  f("bytes", item.bytes);
  f("reason", item.reason);
  f("classification", item.classification);
}

template <typename F, Is<ReviewItem> R>
void fields(F& f, R& item) {
  f("path", item.path);
  f("bytes", item.bytes);
  f("classification", item.classification);
  f("reason", item.reason);
  f("evidence", item.evidence);
}

template <typename F, Is<PreserveItem> R>
void fields(F& f, R& item) {
  f("path", item.path);
  f("bytes", item.bytes);
  f("classification", item.classification);
  f("reason", item.reason);
}

template <typename F, Is<BlockedItem> R>
void fields(F& f, R& item) {
  f("path", item.path);
  f("bytes", item.bytes);
  f("classification", item.classification);
  f("blocked_reason", item.blocked_reason);
}

template <typename F, Is<UnknownItem> R>
void fields(F& f, R& item) {
  f("path", item.path);
  f("bytes", item.bytes);
  f("notes", item.notes);
}

template <typename F, Is<DecisionSources> R>
void fields(F& f, R& d) {
  f("deterministic", d.deterministic);
  f("model", d.model);
  f("sacred_override", d.sacred_override);
  f("working_set_override", d.working_set_override);
  f("unknown_fallback", d.unknown_fallback);
  f("project_root_rollup", d.project_root_rollup);
}

template <typename F, Is<OrganizationPlan> R>
void fields(F& f, R& plan) {
  f("run_id", plan.run_id);
  f("created_at", plan.created_at);
  f("target_root", plan.target_root);
  f("structure_plan", plan.structure_plan);
  f("structure_summary", plan.structure_summary);
  f("suggested_tree", plan.suggested_tree);
  f("cleanup_candidates", plan.cleanup_candidates);
  f("review_required", plan.review_required);
  f("preserve_in_place", plan.preserve_in_place);
  f("blocked_sacred", plan.blocked_sacred);
  f("unknown_items", plan.unknown_items);
  f("decision_sources", plan.decision_sources);
  f("caveats", plan.caveats);
}

// ---- Writing ----

template <typename T>
void put(Writer& w, const T& value);

struct FieldWriter {
  Writer& w;
  template <typename T>
  void operator()(std::string_view key, const T& value) {
    w.key(key);
    put(w, value);
  }
};

template <typename T>
void put(Writer& w, const T& value) {
  if constexpr (requires(FieldWriter& f) { fields(f, value); }) {
    w.begin_object();
    FieldWriter f{w};
    fields(f, value);
    w.end_object();
  } else if constexpr (std::same_as<T, std::vector<std::string>>) {
    w.strings(value);
  } else if constexpr (requires { value.begin(); typename T::value_type; } && !std::same_as<T, std::string>) {
    w.begin_array();
    for (const auto& item : value) put(w, item);
    w.end_array();
  } else if constexpr (std::same_as<T, std::optional<std::string>>) {
    w.optional_string(value);
  } else if constexpr (std::same_as<T, std::string>) {
    w.string(value);
  } else if constexpr (std::same_as<T, kit::Timestamp>) {
    w.time(value);
  } else if constexpr (std::same_as<T, double>) {
    w.f64(value);
  } else if constexpr (std::same_as<T, ActionEligibility>) {
    w.string(eligibility_name(value));
  } else if constexpr (std::is_enum_v<T>) {
    w.string(graph::variant_name(value));
  } else {
    static_assert(std::same_as<T, std::uint64_t>, "no JSON form for this member type");
    w.u64(value);
  }
}

std::expected<std::string, kit::json::WriteError> write_whole(const OrganizationPlan& plan,
                                                              kit::json::Style style) {
  Writer w(style);
  write_organization_plan(w, plan);
  return w.take();
}

}  // namespace

void write_organization_plan(Writer& w, const OrganizationPlan& plan) { put(w, plan); }

std::expected<std::string, kit::json::WriteError> to_compact_json(const OrganizationPlan& plan) {
  return write_whole(plan, kit::json::Style::Compact);
}

std::expected<std::string, kit::json::WriteError> to_pretty_json(const OrganizationPlan& plan) {
  return write_whole(plan, kit::json::Style::Pretty);
}

}  // namespace plan::organize
