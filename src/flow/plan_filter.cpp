#include "flow/plan_filter.h"

#include <fmt/format.h>

#include "flow/output_paths.h"
#include "kit/atomic_write.h"
#include "kit/try.h"
#include "plan/plan_json.h"

namespace flow {
namespace {

// Writes the child plan whole through the durable writer.
std::expected<void, std::string> write_child_plan(const std::string& path, std::string_view text) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  if (auto written = kit::atomic_write(path, text, options); !written) {
    return std::unexpected(fmt::format("failed to write child plan {}: {}", path, written.error().system_message));
  }
  return {};
}

}  // namespace

std::expected<PlanFilterOutcome, std::string> filter_plan(const PlanFilterRequest& request) {
  VD_TRY_ASSIGN(auto parent, plan::load_plan_file(request.parent_path));
  auto child = plan::plan_filter::filter_action_plan(parent, request.filter);
  if (!child) return std::unexpected("plan-filter failed: " + child.error().display());
  VD_TRY(ensure_parent(request.output_path));
  VD_TRY_ASSIGN(auto rendered, plan::plan_to_json(*child));
  VD_TRY(write_child_plan(request.output_path, rendered));
  return PlanFilterOutcome{parent.plan_id, parent.summary.total_actions, std::move(*child)};
}

}  // namespace flow
