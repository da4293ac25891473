/*
 * Gives the plan records their behaviour: name lookups in both directions through the header's
 * tables, path comparison, single-type plan tests, and the making and wording of errors.
 */
#include "plan/action_plan.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <utility>

#include "kit/path_text.h"

namespace plan {
namespace {

bool all_actions_are(const std::vector<PlannedAction>& actions, ActionType type) {
  // std::all_of is true for an empty range, so the emptiness test is what keeps a plan without
  // actions from counting as either kind.
  return !actions.empty() && std::all_of(actions.begin(), actions.end(), [type](const auto& a) {
    return a.action_type == type;
  });
}

}  // namespace

bool operator==(const PlanPath& a, const PlanPath& b) {
  // Identical texts skip the component comparison; differing texts still need it, since they can
  // name equal paths.
  return a.text_ == b.text_ || kit::compare_paths(a.text_, b.text_) == std::strong_ordering::equal;
}

std::strong_ordering operator<=>(const PlanPath& a, const PlanPath& b) { return kit::compare_paths(a.text_, b.text_); }

std::ostream& operator<<(std::ostream& out, const PlanPath& path) { return out << path.text_; }

std::string_view action_type_name(ActionType type) {
  // The enum value is the index, unchecked: Hardlink is 3 and picks the fourth name, so enum and
  // table must keep the same order.
  return kActionTypeNames[static_cast<std::size_t>(type)];
}

std::optional<ActionType> action_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kActionTypeNames.size(); ++i) {
    // The match is exact and case-sensitive: "Copy" at index 4 gives ActionType::Copy, while
    // "copy" gives nullopt.
    if (kActionTypeNames[i] == name) return static_cast<ActionType>(i);
  }
  return std::nullopt;
}

std::string_view risk_level_name(RiskLevel level) {
  return kRiskLevelNames[static_cast<std::size_t>(level)];
}

std::optional<RiskLevel> risk_level_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRiskLevelNames.size(); ++i) {
    if (kRiskLevelNames[i] == name) return static_cast<RiskLevel>(i);
  }
  return std::nullopt;
}

bool ActionPlan::is_hardlink_plan() const { return all_actions_are(actions, ActionType::Hardlink); }

bool ActionPlan::is_structure_apply_plan() const {
  return all_actions_are(actions, ActionType::Move);
}

PlanError PlanError::store(std::string text) { return {Kind::Store, std::move(text)}; }
PlanError PlanError::sacred_file(std::string text) { return {Kind::SacredFile, std::move(text)}; }
PlanError PlanError::validation(std::string text) { return {Kind::Validation, std::move(text)}; }

std::string PlanError::display() const {
  switch (kind) {
    case Kind::Store:
      return "store: " + text;
    case Kind::SacredFile:
      return "sacred file in action set: " + text;
    case Kind::Validation:
      // Validation shares the final return, which also covers a value outside the enum.
      break;
  }
  return "plan validation failed: " + text;
}

}  // namespace plan
