// Finishing a plan: the steps every planner takes once its actions are
// chosen. The plan gets its identity (a fresh plan id, now as its creation
// time, the run and bundle that made it and the fixed versions), its
// confinement root and volume, its summary, the approval it requires and its
// risk, and is then sealed. What differs from planner to planner is the
// request record; the rest is written here once, so that every plan a
// planner hands out is stamped, summed and sealed the same way.
//
// Thread rules: a plain function; one call works on the plan it is given
// (the seal writes long action lists on helper threads of its own).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "plan/action_plan.h"

namespace plan {

// What a planner decides about its plan besides the actions.
struct PlanFinish {
  std::string run_id;     // source_run_id, e.g. "caches-pack"
  std::string bundle_id;  // e.g. "kvr.dorrik.caches.v1"
  std::filesystem::path volume_root;  // execution refuses whatever lies outside it
  std::string volume_id;
  // The type of every action: the summary counts the actions under it (a
  // plan without actions counts none).
  ActionType action_type = ActionType::Move;
  RiskLevel risk = RiskLevel::Low;
  std::uint64_t space_recoverable = 0;
  std::uint64_t sacred_nodes_protected = 0;
  std::uint64_t abstentions = 0;
  std::optional<ReviewSampling> review_sampling;
};

// The plan stamped as new (schema version "1.0.0", engine version "0.5.0",
// bundle version "1.0.0", file system type "native"), with the request's
// root, volume, risk and summary figures, its actions and review items
// counted, human approval required, and sealed (ActionPlan::seal_checksum).
// A sealing error comes back unchanged.
std::expected<ActionPlan, PlanError> finish_plan(ActionPlan plan, PlanFinish finish);

}  // namespace plan
