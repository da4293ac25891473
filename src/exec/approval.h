// The approval gate: no file is moved, linked or quarantined until an
// operator has approved exactly the plan that is about to run. A plan's kind
// (all Quarantine, all Move, all Hardlink) fixes the sentence the operator
// must repeat, bound to the plan by the first 16 characters of its checksum;
// an ApprovedActionPlan can only be built through the validation that
// recomputes the checksum and checks the approval against the plan.
// Approvals live in memory only. Plain values; reentrant functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/execution_error.h"
#include "kit/time.h"
#include "plan/action_plan.h"

namespace exec::executor {

enum class PlanKind { Quarantine, StructureApply, Hardlink };

inline constexpr std::string_view kQuarantinePhrase = "I understand this moves files to quarantine";
inline constexpr std::string_view kStructureApplyPhrase =
    "I understand this applies a structure plan by moving files";
inline constexpr std::string_view kHardlinkPhrase =
    "I understand this replaces duplicate files with hardlinks to the canonical copy";
inline constexpr std::string_view kApprovalSchemaVersion = "1.0.0";

// Why a plan without actions is never approved.
inline constexpr std::string_view kEmptyPlanText = "the plan has no actions: there is nothing to execute";

// The kind by action types alone, tested in the order quarantine,
// structure-apply, hardlink; none for an empty or mixed plan.
std::optional<PlanKind> plan_kind(const plan::ActionPlan& plan);

// "{phrase} [plan:{first 16 bytes of the checksum}]": the one form of every
// plan-bound acknowledgement (file actions and offload phases alike). None
// when the checksum cannot bind one: shorter than 16 bytes, its first 16
// bytes not valid UTF-8, or its 17th byte continuing a character (the cut
// would fall inside it).
std::optional<std::string> plan_bound_acknowledgement(std::string_view phrase, std::string_view checksum);

// The plan's phrase bound to its checksum, or ApprovalInvalid for a plan
// without actions (kEmptyPlanText), of mixed kinds, or with a checksum that
// cannot bind one.
std::expected<std::string, ExecutionError> required_acknowledgement_for_plan(const plan::ActionPlan& plan);

struct ExecutionApproval {
  std::string schema_version;
  std::string approval_id;
  kit::Timestamp approved_at{};
  std::string plan_id;
  std::string plan_checksum;
  std::vector<std::string> approved_action_ids;
  std::string approved_by;
  std::string acknowledgement;

  // Schema "1.0.0", a fresh id, now, the plan's id and stored checksum and
  // the ids of the actions that require approval, in plan order.
  static ExecutionApproval for_plan(const plan::ActionPlan& plan, std::string approved_by,
                                    std::string acknowledgement);
};

// A plan joined to an approval that passed validation.
class ApprovedActionPlan {
 public:
  static std::expected<ApprovedActionPlan, ExecutionError> create(plan::ActionPlan plan, ExecutionApproval approval);

  const plan::ActionPlan& plan() const { return plan_; }
  const ExecutionApproval& approval() const { return approval_; }

 private:
  ApprovedActionPlan(plan::ActionPlan plan, ExecutionApproval approval)
      : plan_(std::move(plan)), approval_(std::move(approval)) {}
  plan::ActionPlan plan_;
  ExecutionApproval approval_;
};

// Runs the checks in order and returns the first failure; changes nothing.
std::expected<void, ExecutionError> validate_approval(const plan::ActionPlan& plan, const ExecutionApproval& approval);
std::expected<void, ExecutionError> validate_approved_plan(const ApprovedActionPlan& approved);

}  // namespace exec::executor
