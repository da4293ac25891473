// The plan checksum: the BLAKE3 digest, as 64 lower-case hexadecimal
// characters, of the canonical actions text (plan/plan_json.h). It binds the
// action list and nothing else. ActionPlan::seal_checksum is defined with
// these functions. Pure functions; a long action list is written on helper
// threads of their own.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "plan/action_plan.h"

namespace plan {

// The checksum of an action list, or the writer's message.
std::expected<std::string, std::string> actions_checksum(const std::vector<PlannedAction>& actions);

// True when the plan's stored checksum equals the one recomputed from its
// actions, character for character.
bool checksum_matches(const ActionPlan& plan);

}  // namespace plan
