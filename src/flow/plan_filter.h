// plan-filter's workflow: the sealed parent plan read from its file, the
// child plan of the filter cut from its text (the parent's actions are not
// held loaded; a parent not in the writer's plain form is loaded whole) and
// written to the output piece by piece (its folders made as needed) through
// the durable writer; nothing is written unless every step before the write
// succeeded, and a write that fails leaves the output as it was.
//
// Thread rules: main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "plan/action_plan.h"
#include "plan/plan_filter.h"

namespace flow {

struct PlanFilterRequest {
  std::string parent_path;
  std::string output_path;
  plan::plan_filter::PlanFilter filter;
  // Told each action of the child plan, in order, once the child is
  // written (to say what it moves without holding its actions); may be
  // empty.
  std::function<void(const plan::PlannedAction&)> each_child_action;
};

struct PlanFilterOutcome {
  std::string parent_id;
  std::uint64_t parent_actions = 0;
  plan::ActionPlan child;  // its summary and checksum; its actions may be left out
};

// Errors: the plan loader's "failed to read plan {path}: {…}" and "invalid
// plan JSON: {…}", then the filter's own ("plan validation failed: {}"; the
// command line puts "plan-filter failed: " before each), the folder's "failed to
// create {}: {}", "failed to write child plan {}: {}", and after the
// child is written "the parent plan changed while it was filtered" when its
// actions cannot be told again.
std::expected<PlanFilterOutcome, std::string> filter_plan(const PlanFilterRequest& request);

}  // namespace flow
