/*
 * Writes an OrganizationPlan as JSON. Codec gives each record type a name and a field list, and
 * each enum a table of names; the kit's writer code picks among these overloads by type. The
 * compact and pretty calls both run through write_whole and write_organization_plan into this one
 * codec, so they differ in style only. The order of the field calls is the order of the keys, and
 * hashes are taken over the compact text, so moving, renaming or adding a key changes the hash of
 * an otherwise unchanged plan.
 */
#include "plan/organize_json.h"

#include <span>
#include <string_view>
#include <type_traits>

#include "kit/json_fields.h"

namespace plan::organize {

namespace {

using kit::json::OneOf;
using kit::json::Writer;

// Each record's members listed once, in the order they are written
// (kit/json_fields.h), run by the writer. Every member is always written (an
// absent optional as null).
struct Codec : kit::json::FieldCodec<Codec> {
  // The std::type_identity parameter is an empty tag: overload resolution picks the name by record
  // type alone, with no record at hand. Each record below follows this pattern.
  static constexpr std::string_view name(std::type_identity<graph::EvidenceAtom>) { return "EvidenceAtom"; }
  template <typename F, OneOf<graph::EvidenceAtom> R>
  static void fields(F& f, R& a) {
    // The atom's members are listed in graph, not here, so a change to that list also changes this
    // JSON and the hashes over it.
    graph::evidence_atom_fields(f, a);
  }

  static constexpr std::string_view name(std::type_identity<StructureFolderPlan>) { return "StructureFolderPlan"; }
  template <typename F, OneOf<StructureFolderPlan> R>
  static void fields(F& f, R& x) {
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
    // Written through the names overload for ActionEligibility below, so the text comes from
    // kActionEligibilityNames and not from the enumerator's number.
    f.required("action_eligibility", x.action_eligibility);
    f.required("caveats", x.caveats);
  }

  static constexpr std::string_view name(std::type_identity<StructurePlanSummary>) { return "StructurePlanSummary"; }
  // The totals are written as stored and never recounted from the folders, so code that edits a
  // plan's folders has to bring its summary up to date before writing.
  template <typename F, OneOf<StructurePlanSummary> R>
  static void fields(F& f, R& s) {
    f.required("root_path", s.root_path);
    f.required("total_folders", s.total_folders);
    f.required("total_suggested_items", s.total_suggested_items);
    f.required("total_bytes", s.total_bytes);
    f.required("review_required_count", s.review_required_count);
    f.required("blocked_count", s.blocked_count);
  }

  static constexpr std::string_view name(std::type_identity<Suggestion>) { return "Suggestion"; }
  template <typename F, OneOf<Suggestion> R>
  static void fields(F& f, R& s) {
    f.required("path", s.path);
    f.required("suggested_location", s.suggested_location);
    f.required("classification", s.classification);
    f.required("confidence", s.confidence);
    f.required("evidence", s.evidence);
    f.required("action_eligibility", s.action_eligibility);
    f.required("blocked_reason", s.blocked_reason);
  }

  static constexpr std::string_view name(std::type_identity<CleanupItem>) { return "CleanupItem"; }
  template <typename F, OneOf<CleanupItem> R>
  static void fields(F& f, R& item) {
    f.required("path", item.path);
    f.required("bytes", item.bytes);
    f.required("reason", item.reason);
    f.required("classification", item.classification);
  }

  static constexpr std::string_view name(std::type_identity<ReviewItem>) { return "ReviewItem"; }
  template <typename F, OneOf<ReviewItem> R>
  static void fields(F& f, R& item) {
    f.required("path", item.path);
    f.required("bytes", item.bytes);
    f.required("classification", item.classification);
    f.required("reason", item.reason);
    f.required("evidence", item.evidence);
  }

  static constexpr std::string_view name(std::type_identity<PreserveItem>) { return "PreserveItem"; }
  template <typename F, OneOf<PreserveItem> R>
  static void fields(F& f, R& item) {
    f.required("path", item.path);
    f.required("bytes", item.bytes);
    f.required("classification", item.classification);
    f.required("reason", item.reason);
  }

  static constexpr std::string_view name(std::type_identity<BlockedItem>) { return "BlockedItem"; }
  // The key here is "blocked_reason", where the cleanup, review and preserve items use "reason"; a
  // reader that handles these lists with shared code has to tell the two apart.
  template <typename F, OneOf<BlockedItem> R>
  static void fields(F& f, R& item) {
    f.required("path", item.path);
    f.required("bytes", item.bytes);
    f.required("classification", item.classification);
    f.required("blocked_reason", item.blocked_reason);
  }

  static constexpr std::string_view name(std::type_identity<UnknownItem>) { return "UnknownItem"; }
  // Unlike the other item lists, this one has neither a classification nor a reason key; what is
  // known about the item is in its notes.
  template <typename F, OneOf<UnknownItem> R>
  static void fields(F& f, R& item) {
    f.required("path", item.path);
    f.required("bytes", item.bytes);
    f.required("notes", item.notes);
  }

  static constexpr std::string_view name(std::type_identity<DecisionSources>) { return "DecisionSources"; }
  template <typename F, OneOf<DecisionSources> R>
  static void fields(F& f, R& d) {
    f.required("deterministic", d.deterministic);
    f.required("model", d.model);
    f.required("sacred_override", d.sacred_override);
    f.required("working_set_override", d.working_set_override);
    f.required("unknown_fallback", d.unknown_fallback);
    f.required("project_root_rollup", d.project_root_rollup);
  }

  static constexpr std::string_view name(std::type_identity<OrganizationPlan>) { return "OrganizationPlan"; }
  // A plan from generate_organization_suggestions, which leaves most lists unmade, still yields
  // all thirteen keys, with empty arrays for those lists. Its text therefore has the same shape as
  // a full plan's, and a reader cannot tell from the keys which of the two it holds.
  template <typename F, OneOf<OrganizationPlan> R>
  static void fields(F& f, R& plan) {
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

  // In these three overloads only the enum's type matters: the value is unnamed and unread, and
  // the whole table is returned for the caller to look up the one name. The names are part of the
  // hashed text, so rewording a table entry changes hashes too.
  static std::span<const std::string_view> names(ActionEligibility) { return kActionEligibilityNames; }
  static std::span<const std::string_view> names(graph::EvidenceKind) { return graph::kEvidenceKindNames; }
  static std::span<const std::string_view> names(graph::DecisionSource) { return graph::kDecisionSourceNames; }
};

// Uses a fresh writer for each call. Writing the plan returns nothing, so a failure on the way
// comes out only at take(), as the error in place of the text.
std::expected<std::string, kit::json::WriteError> write_whole(const OrganizationPlan& plan,
                                                              kit::json::Style style) {
  Writer w(style);
  write_organization_plan(w, plan);
  return w.take();
}

}  // namespace

// Does not call take(): the writer belongs to the caller, who may have more to write around the
// plan and must check the result at the end.
void write_organization_plan(Writer& w, const OrganizationPlan& plan) {
  kit::json::write_value<Codec>(w, plan);
}

// Hashes have to be made from this text; the pretty form of the same plan has other bytes and so
// another hash.
std::expected<std::string, kit::json::WriteError> to_compact_json(const OrganizationPlan& plan) {
  return write_whole(plan, kit::json::Style::Compact);
}

std::expected<std::string, kit::json::WriteError> to_pretty_json(const OrganizationPlan& plan) {
  return write_whole(plan, kit::json::Style::Pretty);
}

}  // namespace plan::organize
