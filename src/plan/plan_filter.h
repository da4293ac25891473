// The plan filter: derives a narrower child plan from a sealed parent plan.
// It keeps the parent's actions that pass every dimension the operator set,
// orders them by source path, applies the byte and count caps and returns a
// new sealed plan that names its parent. It fails closed: a parent whose
// checksum does not match its actions, a filter without any dimension, a
// result without actions and a result that mixes action types are refused.
// Reads file metadata for sources without stored sizes; writes nothing.
// Single-threaded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plan/action_plan.h"

namespace plan::plan_filter {

// Each dimension is inactive when its list is empty or its value absent.
struct PlanFilter {
  std::set<std::string> action_ids;
  std::vector<std::filesystem::path> path_prefixes;  // component-wise prefixes
  std::vector<std::string> categories;               // exact, case matters
  std::optional<std::uint64_t> min_allocated_bytes;
  std::optional<double> min_stale_score;  // must be finite
  std::optional<std::uint64_t> max_actions;
  std::optional<std::uint64_t> max_source_bytes;
  bool root_only = false;
  // The root for root_only; the parent's volume_root when absent. Not a
  // dimension by itself.
  std::optional<std::filesystem::path> volume_root;
};

inline constexpr std::string_view kNoDimensionText =
    "plan-filter requires at least one dimension (action-id, path-prefix, category, "
    "min-allocated-bytes, min-stale-score, max-actions, max-source-bytes, or root-only)";
inline constexpr std::string_view kZeroActionsText = "plan-filter matched zero actions (fail closed)";
inline constexpr std::string_view kMixedTypesText =
    "plan-filter would produce mixed action types; refuse";

// The bytes an action's source accounts for: its stored
// source_allocated_bytes, else the source's block count times 512 (following
// links), else 0.
std::uint64_t source_bytes(const PlannedAction& action);

// The sealed child plan, or a Validation error whose text is one of the
// refusals above, the missing-stale-score refusal naming the action, the
// parent-checksum refusal or the seal's error.
std::expected<ActionPlan, PlanError> filter_action_plan(const ActionPlan& parent,
                                                        const PlanFilter& filter);

}  // namespace plan::plan_filter
