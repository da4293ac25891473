/*
 * Completes a planner's draft in one pass: identity and fixed versions first, then the summary
 * figures, then the seal. Both arguments are taken by value, so the request's strings and sampling
 * record are moved into the plan.
 */
#include "plan/finish.h"

#include <utility>

#include "kit/time.h"
#include "kit/try.h"
#include "kit/uuid.h"

namespace plan {

std::expected<ActionPlan, PlanError> finish_plan(ActionPlan plan, PlanFinish finish) {
  plan.plan_id = kit::new_uuid_v4();
  plan.schema_version = "1.0.0";
  plan.created_at = kit::now_utc();
  plan.source_run_id = std::move(finish.run_id);
  plan.engine_version = "0.5.0";
  plan.bundle_id = std::move(finish.bundle_id);
  plan.bundle_version = "1.0.0";
  plan.filesystem_type = "native";
  plan.volume_root = std::move(finish.volume_root);
  plan.volume_id = std::move(finish.volume_id);

  PlanSummary& summary = plan.summary;
  summary.total_actions = plan.actions.size();
  // With no actions the assignment is skipped, so by_type gains no entry with a zero count.
  if (!plan.actions.empty()) summary.by_type[finish.action_type] = plan.actions.size();
  summary.total_space_recoverable = finish.space_recoverable;
  summary.review_items_count = plan.review_items.size();
  summary.sacred_nodes_protected = finish.sacred_nodes_protected;
  summary.abstentions = finish.abstentions;
  plan.review_sampling = std::move(finish.review_sampling);
  plan.requires_human_approval = true;
  plan.risk_level = finish.risk;

  // Sealing comes after the last field is set; on error the caller gets the error in place of the
  // plan.
  VD_TRY(plan.seal_checksum());
  return plan;
}

}  // namespace plan
