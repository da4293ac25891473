// Small plans for the plan tests: the worked Move action and a plan around
// any list of actions.
#pragma once

#include <string>
#include <vector>

#include "plan/action_plan.h"
#include "kit/time.h"

namespace plan_test {

// A Move with identifier a-1 from /data/inbox/a.jpg to /data/photos/a.jpg,
// its inverse, confidence 0.75, evidence n-1, category images, 4096 bytes.
inline plan::PlannedAction worked_action() {
  plan::PlannedAction a;
  a.action_id = "a-1";
  a.action_type = plan::ActionType::Move;
  a.source_path = "/data/inbox/a.jpg";
  a.target_path = "/data/photos/a.jpg";
  a.inverse = plan::InverseAction{plan::ActionType::Move, "/data/photos/a.jpg", "/data/inbox/a.jpg"};
  a.confidence = 0.75;
  a.evidence_refs = {"n-1"};
  a.rationale = "by type";
  a.risk_level = plan::RiskLevel::Low;
  a.requires_approval = true;
  a.filesystem_compatible = true;
  a.preconditions = {"source_exists", "target_parent_writable"};
  a.category = "images";
  a.source_allocated_bytes = 4096;
  return a;
}

inline plan::ActionPlan plan_with(std::vector<plan::PlannedAction> actions) {
  plan::ActionPlan p;
  p.plan_id = "5b8e2f44-8f0e-4c1a-9d3e-2a6f1c0b7d11";
  p.schema_version = "1.0.0";
  p.created_at = *kit::parse_rfc3339("2025-03-01T09:15:02.123456Z");
  p.source_run_id = "run-1";
  p.engine_version = "0.5.0";
  p.bundle_id = "kvr.dorrik.structure.v1";
  p.bundle_version = "1.0.0";
  p.volume_root = "/data";
  p.volume_id = "vol-1";
  p.filesystem_type = "native";
  p.summary.total_actions = actions.size();
  for (const auto& a : actions) ++p.summary.by_type[a.action_type];
  p.actions = std::move(actions);
  p.requires_human_approval = true;
  p.risk_level = plan::RiskLevel::Low;
  return p;
}

}  // namespace plan_test
