#include "flow/plan_filter.h"

#include "flow/output_paths.h"
#include "kit/try.h"
#include "plan/plan_json.h"

namespace flow {
std::expected<PlanFilterOutcome, std::string> filter_plan(const PlanFilterRequest& request) {
  VD_TRY_ASSIGN(auto parent, plan::load_plan_file(request.parent_path));
  auto child = plan::plan_filter::filter_action_plan(parent, request.filter);
  if (!child) return std::unexpected("plan-filter failed: " + child.error().display());
  VD_TRY(ensure_parent(request.output_path));
  VD_TRY_ASSIGN(auto rendered, plan::plan_to_json(*child));
  VD_TRY(write_file_as("failed to write child plan", request.output_path, rendered));
  return PlanFilterOutcome{parent.plan_id, parent.summary.total_actions, std::move(*child)};
}

}  // namespace flow
