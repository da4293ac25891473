#include "plan/seal.h"

#include "kit/blake3.h"
#include "plan/plan_json.h"

namespace plan {

std::expected<std::string, std::string> actions_checksum(const std::vector<PlannedAction>& actions) {
  auto text = canonical_actions_text(actions);
  if (!text) return std::unexpected(text.error());
  return kit::blake3_hex(*text);
}

bool checksum_matches(const ActionPlan& plan) {
  auto checksum = actions_checksum(plan.actions);
  return checksum && *checksum == plan.checksum;
}

std::expected<void, PlanError> ActionPlan::seal_checksum() {
  // 1. Action wire roundtrip: a non-finite float is written as null, so a
  // non-finite stale score reads back absent and a non-finite confidence
  // is refused.
  auto wire = canonical_actions_text(actions);
  if (!wire) return std::unexpected(PlanError::validation(wire.error()));
  auto read_actions = actions_from_json(*wire);
  if (!read_actions) {
    return std::unexpected(PlanError::validation("action wire roundtrip: " + read_actions.error()));
  }
  actions = std::move(*read_actions);

  // 2. First digest.
  auto first = actions_checksum(actions);
  if (!first) return std::unexpected(PlanError::validation(first.error()));
  checksum = *first;

  // 3. Plan pretty roundtrip.
  auto pretty = plan_to_json(*this);
  if (!pretty) return std::unexpected(PlanError::validation(pretty.error()));
  auto read_back = plan_from_json(*pretty);
  if (!read_back) {
    return std::unexpected(PlanError::validation("plan pretty roundtrip: " + read_back.error()));
  }

  // 4. Second digest, over what a reader of the plan file gets.
  auto second = actions_checksum(read_back->actions);
  if (!second) return std::unexpected(PlanError::validation(second.error()));
  read_back->checksum = *second;

  // 5. The read-back plan replaces this one.
  *this = std::move(*read_back);
  return {};
}

}  // namespace plan
