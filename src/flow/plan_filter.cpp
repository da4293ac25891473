#include "flow/plan_filter.h"

#include "flow/plan_filter_command.h"
#include "plan/plan_json.h"

namespace flow {

std::expected<PlanFilterOutcome, std::string> filter_plan(const PlanFilterRequest& request) {
  auto parent = plan::load_plan_file(request.parent_path);
  if (!parent) return std::unexpected(parent.error());
  auto child = plan::write_child_plan(*parent, request.filter, request.output_path);
  if (!child) return std::unexpected(child.error());
  return PlanFilterOutcome{parent->plan_id, parent->summary.total_actions, std::move(*child)};
}

}  // namespace flow
