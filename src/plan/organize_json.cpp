#include "plan/organize_json.h"

namespace plan::organize {

namespace {

using kit::json::Writer;

void write_evidence(Writer& w, const std::vector<graph::EvidenceAtom>& atoms) {
  w.begin_array();
  for (const graph::EvidenceAtom& atom : atoms) {
    w.begin_object();
    w.key("kind");
    w.string(graph::variant_name(atom.kind));
    w.key("value");
    w.string(atom.value);
    w.key("weight");
    w.f64(atom.weight);
    w.key("source");
    w.string(graph::variant_name(atom.source));
    w.end_object();
  }
  w.end_array();
}

void write_text(Writer& w, std::string_view key, std::string_view text) {
  w.key(key);
  w.string(text);
}

void write_count(Writer& w, std::string_view key, std::uint64_t count) {
  w.key(key);
  w.u64(count);
}

void write_folder(Writer& w, const StructureFolderPlan& f) {
  w.begin_object();
  write_text(w, "path", f.path);
  write_text(w, "display_name", f.display_name);
  write_text(w, "purpose", f.purpose);
  w.key("classification_scope");
  w.strings(f.classification_scope);
  write_count(w, "item_count", f.item_count);
  write_count(w, "byte_count", f.byte_count);
  w.key("confidence");
  w.f64(f.confidence);
  w.key("evidence");
  write_evidence(w, f.evidence);
  w.key("children");
  w.begin_array();
  for (const StructureFolderPlan& child : f.children) write_folder(w, child);
  w.end_array();
  w.key("representative_paths");
  w.strings(f.representative_paths);
  write_text(w, "action_eligibility", eligibility_name(f.action_eligibility));
  w.key("caveats");
  w.strings(f.caveats);
  w.end_object();
}

void write_summary(Writer& w, const StructurePlanSummary& s) {
  w.begin_object();
  write_text(w, "root_path", s.root_path);
  write_count(w, "total_folders", s.total_folders);
  write_count(w, "total_suggested_items", s.total_suggested_items);
  write_count(w, "total_bytes", s.total_bytes);
  write_count(w, "review_required_count", s.review_required_count);
  write_count(w, "blocked_count", s.blocked_count);
  w.end_object();
}

void write_item(Writer& w, const Suggestion& s) {
  w.begin_object();
  write_text(w, "path", s.path);
  write_text(w, "suggested_location", s.suggested_location);
  write_text(w, "classification", s.classification);
  w.key("confidence");
  w.f64(s.confidence);
  w.key("evidence");
  write_evidence(w, s.evidence);
  write_text(w, "action_eligibility", eligibility_name(s.action_eligibility));
  w.key("blocked_reason");
  w.optional_string(s.blocked_reason);
  w.end_object();
}

void write_item(Writer& w, const CleanupItem& item) {
  w.begin_object();
  write_text(w, "path", item.path);
  write_count(w, "bytes", item.bytes);
  write_text(w, "reason", item.reason);
  write_text(w, "classification", item.classification);
  w.end_object();
}

void write_item(Writer& w, const ReviewItem& item) {
  w.begin_object();
  write_text(w, "path", item.path);
  write_count(w, "bytes", item.bytes);
  write_text(w, "classification", item.classification);
  write_text(w, "reason", item.reason);
  w.key("evidence");
  write_evidence(w, item.evidence);
  w.end_object();
}

void write_item(Writer& w, const PreserveItem& item) {
  w.begin_object();
  write_text(w, "path", item.path);
  write_count(w, "bytes", item.bytes);
  write_text(w, "classification", item.classification);
  write_text(w, "reason", item.reason);
  w.end_object();
}

void write_item(Writer& w, const BlockedItem& item) {
  w.begin_object();
  write_text(w, "path", item.path);
  write_count(w, "bytes", item.bytes);
  write_text(w, "classification", item.classification);
  write_text(w, "blocked_reason", item.blocked_reason);
  w.end_object();
}

void write_item(Writer& w, const UnknownItem& item) {
  w.begin_object();
  write_text(w, "path", item.path);
  write_count(w, "bytes", item.bytes);
  write_text(w, "notes", item.notes);
  w.end_object();
}

template <typename Item>
void write_list(Writer& w, std::string_view key, const std::vector<Item>& items) {
  w.key(key);
  w.begin_array();
  for (const Item& item : items) write_item(w, item);
  w.end_array();
}

void write_sources(Writer& w, const DecisionSources& d) {
  w.begin_object();
  write_count(w, "deterministic", d.deterministic);
  write_count(w, "model", d.model);
  write_count(w, "sacred_override", d.sacred_override);
  write_count(w, "working_set_override", d.working_set_override);
  write_count(w, "unknown_fallback", d.unknown_fallback);
  write_count(w, "project_root_rollup", d.project_root_rollup);
  w.end_object();
}

std::expected<std::string, kit::json::WriteError> write_whole(const OrganizationPlan& plan,
                                                              kit::json::Style style) {
  Writer w(style);
  write_organization_plan(w, plan);
  return w.take();
}

}  // namespace

void write_organization_plan(Writer& w, const OrganizationPlan& plan) {
  w.begin_object();
  write_text(w, "run_id", plan.run_id);
  w.key("created_at");
  w.time(plan.created_at);
  write_text(w, "target_root", plan.target_root);
  w.key("structure_plan");
  w.begin_array();
  for (const StructureFolderPlan& folder : plan.structure_plan) write_folder(w, folder);
  w.end_array();
  w.key("structure_summary");
  write_summary(w, plan.structure_summary);
  write_list(w, "suggested_tree", plan.suggested_tree);
  write_list(w, "cleanup_candidates", plan.cleanup_candidates);
  write_list(w, "review_required", plan.review_required);
  write_list(w, "preserve_in_place", plan.preserve_in_place);
  write_list(w, "blocked_sacred", plan.blocked_sacred);
  write_list(w, "unknown_items", plan.unknown_items);
  w.key("decision_sources");
  write_sources(w, plan.decision_sources);
  w.key("caveats");
  w.strings(plan.caveats);
  w.end_object();
}

std::expected<std::string, kit::json::WriteError> to_compact_json(const OrganizationPlan& plan) {
  return write_whole(plan, kit::json::Style::Compact);
}

std::expected<std::string, kit::json::WriteError> to_pretty_json(const OrganizationPlan& plan) {
  return write_whole(plan, kit::json::Style::Pretty);
}

}  // namespace plan::organize
