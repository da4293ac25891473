// The plan checksum: the BLAKE3 digest, as 64 lower-case hexadecimal
// characters, of the canonical actions text (plan/plan_json.h). It binds the
// action list and nothing else. ActionPlan::seal_checksum is defined with
// these functions. Pure functions; a long action list is written on helper
// threads of their own.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kit/blake3.h"
#include "plan/action_plan.h"

namespace plan {

// Hashes a canonical actions text as it is made, a run of actions at a
// time, without holding it whole: "[", the actions' texts joined by ",",
// and "]".
class ActionsDigest {
 public:
  ActionsDigest();
  // The text of one action, or (`is_array`) the array text of a run of
  // actions.
  void add(std::string_view text, bool is_array = false);
  // The checksum; the digest is not used again.
  std::string finish();

 private:
  kit::Blake3Hasher hasher_;
  std::size_t count_ = 0;
};

// The checksum of an action list, or the writer's message.
std::expected<std::string, std::string> actions_checksum(const std::vector<PlannedAction>& actions);

// True when the plan's stored checksum equals the one recomputed from its
// actions, character for character.
bool checksum_matches(const ActionPlan& plan);

}  // namespace plan
