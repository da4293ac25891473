/*
 * Names an eligibility by using its enum value as an index, so enumerators and names must keep the
 * same order, and merges two by precedence.
 */
#include "plan/organize.h"

namespace plan::organize {

std::string_view eligibility_name(ActionEligibility eligibility) {
  return kActionEligibilityNames[static_cast<std::size_t>(eligibility)];
}

ActionEligibility combine_eligibility(ActionEligibility a, ActionEligibility b) {
  using E = ActionEligibility;
  // Tested case by case because Review outranks Approve here although its enum value is lower;
  // taking the larger value would differ.
  if (a == E::Blocked || b == E::Blocked) return E::Blocked;
  if (a == E::Review || b == E::Review) return E::Review;
  if (a == E::Approve || b == E::Approve) return E::Approve;
  return E::None;
}

}  // namespace plan::organize
