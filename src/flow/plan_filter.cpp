#include "flow/plan_filter.h"

#include <fmt/format.h>

#include "flow/output_paths.h"
#include "kit/json_write.h"
#include "kit/try.h"
#include "plan/plan_json.h"

namespace flow {
namespace {

std::string filter_failed(const plan::PlanError& e) { return "plan-filter failed: " + e.display(); }

// A parent that cutting from its text leaves to the whole plan: loaded,
// filtered and written as one.
std::expected<PlanFilterOutcome, std::string> filter_loaded(const std::string& text, const PlanFilterRequest& request) {
  auto parent = plan::plan_from_json(text);
  if (!parent) return std::unexpected("invalid plan JSON: " + parent.error());
  auto child = plan::plan_filter::filter_action_plan(*parent, request.filter);
  if (!child) return std::unexpected(filter_failed(child.error()));
  VD_TRY(ensure_parent(request.output_path));
  VD_TRY_ASSIGN(auto rendered, plan::plan_to_json(*child));
  VD_TRY(write_file_as("failed to write child plan", request.output_path, rendered));
  return PlanFilterOutcome{parent->plan_id, parent->summary.total_actions, std::move(*child)};
}

}  // namespace

std::expected<PlanFilterOutcome, std::string> filter_plan(const PlanFilterRequest& request) {
  VD_TRY_ASSIGN(auto text, plan::read_plan_text(request.parent_path));
  auto cut = plan::plan_filter::cut_from_text(text, request.filter);
  if (!cut) return std::unexpected(filter_failed(cut.error()));
  if (!*cut) return filter_loaded(text, request);
  plan::plan_filter::ChildCut& child = **cut;
  VD_TRY(ensure_parent(request.output_path));
  std::string failure;
  auto written = write_file_chunks_as("failed to write child plan", request.output_path, [&](const kit::ChunkSink& sink) {
    auto ok = plan::plan_filter::write_child(child, sink);
    if (!ok && ok.error() != kit::json::Writer::kSinkRefusedMessage) failure = ok.error();
    return ok.has_value();
  });
  // A child the writer could not render is the plan's fault, not the disk's.
  if (!failure.empty()) return std::unexpected(fmt::format("failed to write child plan {}: {}", request.output_path, failure));
  if (!written) return std::unexpected(written.error());
  return PlanFilterOutcome{*child.shell.parent_plan_id, child.parent_total_actions, std::move(child.shell)};
}

}  // namespace flow
