/*
 * Ties an approval to one exact plan by its id, its checksum and the ids of the actions that need
 * consent. The plan's kind picks a phrase, and that phrase joined to the start of the plan's
 * checksum is the acknowledgement the approval has to carry. for_plan fills in an approval without
 * judging it; validate_approval compares it with the plan, and ApprovedActionPlan::create runs
 * that check before it builds the pair.
 */
#include "exec/approval.h"

#include <set>

#include <fmt/format.h>

#include "kit/text.h"
#include "kit/try.h"
#include "kit/uuid.h"
#include "plan/seal.h"

namespace exec::executor {

namespace {

using plan::ActionType;

ExecutionError invalid(std::string message) {
  return ExecutionError::with_message(ExecutionErrorKind::ApprovalInvalid, std::move(message));
}

// True for an empty plan, so plan_kind has to test for emptiness first; otherwise an empty plan
// would count as Quarantine.
bool all_of_type(const plan::ActionPlan& plan, ActionType type) {
  for (const auto& a : plan.actions) {
    if (a.action_type != type) return false;
  }
  return true;
}

std::string_view phrase_for(PlanKind kind) {
  switch (kind) {
    case PlanKind::Quarantine: return kQuarantinePhrase;
    case PlanKind::StructureApply: return kStructureApplyPhrase;
    case PlanKind::Hardlink: return kHardlinkPhrase;
  }
  return {};
}

std::set<std::string> required_ids(const plan::ActionPlan& plan) {
  std::set<std::string> ids;
  for (const auto& a : plan.actions) {
    if (a.requires_approval) ids.insert(a.action_id);
  }
  return ids;
}

}  // namespace

std::optional<PlanKind> plan_kind(const plan::ActionPlan& plan) {
  if (plan.actions.empty()) return std::nullopt;
  if (all_of_type(plan, ActionType::Quarantine)) return PlanKind::Quarantine;
  if (all_of_type(plan, ActionType::Move)) return PlanKind::StructureApply;
  if (all_of_type(plan, ActionType::Hardlink)) return PlanKind::Hardlink;
  return std::nullopt;
}

// Binds the phrase to the first 16 bytes of the checksum: phrase "P" and checksum
// "0123456789abcdef99" give "P [plan:0123456789abcdef]". Fifteen bytes give nothing.
std::optional<std::string> plan_bound_acknowledgement(std::string_view phrase, std::string_view checksum) {
  if (checksum.size() < 16) return std::nullopt;
  const std::string_view bound = checksum.substr(0, 16);
  // A byte of the form 10xxxxxx continues a UTF-8 character, so if the byte after the cut is one,
  // the cut would split a character. With exactly 16 bytes there is no next byte to test.
  const bool cut_inside = checksum.size() > 16 && (static_cast<unsigned char>(checksum[16]) & 0xC0) == 0x80;
  if (cut_inside || !kit::is_valid_utf8(bound)) return std::nullopt;
  return fmt::format("{} [plan:{}]", phrase, bound);
}

std::expected<std::string, ExecutionError> required_acknowledgement_for_plan(const plan::ActionPlan& plan) {
  // Tested apart from plan_kind, which gives nothing for both empty and mixed plans, so that each
  // gets its own message.
  if (plan.actions.empty()) return std::unexpected(invalid(std::string(kEmptyPlanText)));
  auto kind = plan_kind(plan);
  if (!kind) {
    return std::unexpected(
        invalid("plan must be pure Quarantine, pure Move (structure-apply), or pure Hardlink; mixed plans are rejected"));
  }
  auto bound = plan_bound_acknowledgement(phrase_for(*kind), plan.checksum);
  if (!bound) return std::unexpected(invalid("plan checksum too short/malformed to bind acknowledgement"));
  return std::move(*bound);
}

// The acknowledgement is stored as given; a wrong one is found later by validate_approval. Id and
// time are made fresh on each call.
ExecutionApproval ExecutionApproval::for_plan(const plan::ActionPlan& plan, std::string approved_by,
                                              std::string acknowledgement) {
  ExecutionApproval a;
  a.schema_version = std::string(kApprovalSchemaVersion);
  a.approval_id = kit::new_uuid_v4();
  a.approved_at = kit::now_utc();
  a.plan_id = plan.plan_id;
  a.plan_checksum = plan.checksum;
  for (const auto& action : plan.actions) {
    if (action.requires_approval) a.approved_action_ids.push_back(action.action_id);
  }
  a.approved_by = std::move(approved_by);
  a.acknowledgement = std::move(acknowledgement);
  return a;
}

std::expected<void, ExecutionError> validate_approval(const plan::ActionPlan& plan, const ExecutionApproval& approval) {
  // Comes first because later checks compare with plan.checksum, which means something only once
  // it is known to match the actions.
  auto recomputed = plan::actions_checksum(plan.actions);
  if (!recomputed) return std::unexpected(invalid(fmt::format("plan actions cannot be rendered: {}", recomputed.error())));
  if (*recomputed != plan.checksum) {
    ExecutionError e;
    e.kind = ExecutionErrorKind::ChecksumMismatch;
    e.expected = plan.checksum;
    e.got = *recomputed;
    return std::unexpected(std::move(e));
  }
  if (approval.schema_version != kApprovalSchemaVersion) {
    return std::unexpected(invalid(fmt::format("schema_version must be {}", kApprovalSchemaVersion)));
  }
  if (kit::trim_unicode_whitespace(approval.approval_id).empty()) return std::unexpected(invalid("approval_id is required"));
  if (kit::trim_unicode_whitespace(approval.approved_by).empty()) return std::unexpected(invalid("approved_by is required"));
  if (approval.plan_id != plan.plan_id) {
    return std::unexpected(invalid(fmt::format("plan_id mismatch: approval={} plan={}", approval.plan_id, plan.plan_id)));
  }
  if (approval.plan_checksum != plan.checksum) {
    return std::unexpected(invalid(
        fmt::format("plan_checksum mismatch: approval={} plan={}", approval.plan_checksum, plan.checksum)));
  }
  // Equal times pass; only an approval older than the plan is refused.
  if (approval.approved_at < plan.created_at) return std::unexpected(invalid("approved_at cannot precede plan created_at"));
  auto required = required_acknowledgement_for_plan(plan);
  if (!required) return std::unexpected(required.error());
  // Compared exactly, so a different case or an extra blank fails.
  if (approval.acknowledgement != *required) {
    return std::unexpected(invalid("acknowledgement must equal the plan-bound value for this plan"));
  }
  // As sets, order and repeats do not count, but a missing or an extra id fails: for required ids
  // a and b, the list b, a, b passes and a alone does not.
  std::set<std::string> approved(approval.approved_action_ids.begin(), approval.approved_action_ids.end());
  if (approved != required_ids(plan)) {
    return std::unexpected(invalid("approved_action_ids must exactly match approval-required actions"));
  }
  return {};
}

std::expected<void, ExecutionError> validate_approved_plan(const ApprovedActionPlan& approved) {
  return validate_approval(approved.plan(), approved.approval());
}

std::expected<ApprovedActionPlan, ExecutionError> ApprovedActionPlan::create(plan::ActionPlan plan,
                                                                             ExecutionApproval approval) {
  // Reads both objects, so it has to run before they are moved into the result.
  VD_TRY(validate_approval(plan, approval));
  return ApprovedActionPlan(std::move(plan), std::move(approval));
}

}  // namespace exec::executor
