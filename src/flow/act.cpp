/*
 * Each entry point loads the plan file anew from its path, so no state is kept between calls.
 * simulate and execute also resolve the bundle and pass its sacred paths to the executor with the
 * plan. execute then sorts the executor's result into a plain error or an outcome with counts,
 * while the two acknowledgement functions work from the loaded plan alone.
 */
#include "flow/act.h"

#include <fmt/format.h>

#include "exec/approval.h"
#include "exec/approved_run.h"
#include "exec/receipts/context.h"
#include "flow/scan.h"
#include "kit/try.h"
#include "plan/plan_json.h"
#include "plan/seal.h"

namespace flow {
namespace {

namespace ex = exec::executor;
namespace rc = exec::receipts;

// Quarantine is the fallback, not a test: a plan kind added later is called quarantine here until
// it gets its own branch.
std::string_view plan_kind_word(const plan::ActionPlan& plan) {
  if (plan.is_structure_apply_plan()) return "structure-apply";
  if (plan.is_hardlink_plan()) return "hardlink";
  return "quarantine";
}

std::string checksum_refusal(const std::string& plan_path) {
  return fmt::format(
      "plan refused: {} no longer matches its checksum (it was changed after it was sealed; make the plan again)",
      plan_path);
}

}  // namespace

std::expected<SimulateOutcome, std::string> simulate(const SimulateRequest& request) {
  VD_TRY_ASSIGN(auto plan, plan::load_plan_file(request.plan_path));
  // Execution refuses a plan changed after sealing; its dry run says so
  // rather than judge actions nobody approved.
  if (!plan::checksum_matches(plan)) return std::unexpected(checksum_refusal(request.plan_path));
  VD_TRY_ASSIGN(auto bundle, resolve_bundle(request.bundle_path));
  ex::SimulationResult result = ex::simulate_plan(plan, bundle.sacred_paths);
  // The plan is moved only now, after simulate_plan has read it.
  return SimulateOutcome{std::move(plan), std::move(result), request.plan_path};
}

std::expected<ExecuteOutcome, std::string> execute(const ExecuteRequest& request) {
  VD_TRY_ASSIGN(auto plan, plan::load_plan_file(request.plan_path));
  ExecuteOutcome outcome;
  // Copied first because the plan is moved into approve_sign_execute below.
  outcome.plan_id = plan.plan_id;
  VD_TRY_ASSIGN(auto bundle, resolve_bundle(request.bundle_path));
  const std::string& journal = request.journal_path;
  auto result = ex::approve_sign_execute(
      std::move(plan), {request.operator_name, request.acknowledgement, journal, std::nullopt}, bundle.sacred_paths);
  if (result) {
    outcome.succeeded = result->succeeded;
    outcome.already_done = result->already_done;
    outcome.failed = result->failed;
  } else if (!result.error().execution) {
    return std::unexpected(result.error().text);
  } else if (const ex::ExecutionError& error = *result.error().execution;
             error.kind == ex::ExecutionErrorKind::CompletedWithFailures) {
    // A run that finished with failures still comes back as a value: 7 done and 2 failed gives
    // succeeded 7, failed 2 and stopped unset, so callers must look at failed.
    outcome.succeeded = error.succeeded;
    outcome.already_done = error.already_done;
    outcome.failed = error.failed;
    outcome.failures = error.failures;
  } else if (error.changed) {
    // Files moved before the run stopped: the journal says what to undo.
    outcome.succeeded = error.succeeded;
    outcome.already_done = error.already_done;
    outcome.failed = error.failed;
    outcome.failures = error.failures;
    outcome.stopped = error.display();
  } else {
    // Nothing was changed, so the caller gets an error and no receipt path.
    return std::unexpected(fmt::format("execution failed: {}", error.display()));
  }
  outcome.receipt_path = rc::receipt_path_for_journal(journal);
  return outcome;
}

std::string missing_acknowledgement_text(const std::string& plan_path) {
  auto parsed = plan::load_plan_file(plan_path);
  if (!parsed) {
    return "--approval-ack \"<plan-bound ack>\" is required (plan unreadable \xE2\x80\x94 regenerate it to obtain the ack)";
  }
  if (parsed->actions.empty()) return std::string(ex::kEmptyPlanText);
  // This function can only return text, so a failure here becomes a placeholder inside the
  // message.
  auto ack = ex::required_acknowledgement_for_plan(*parsed);
  return fmt::format("--approval-ack \"{}\" is required for this {} plan",
                     ack ? *ack : std::string("<unavailable: regenerate the plan>"), plan_kind_word(*parsed));
}

std::expected<std::string, std::string> bound_acknowledgement(const std::string& plan_path) {
  VD_TRY_ASSIGN(auto plan, plan::load_plan_file(plan_path));
  // An empty plan is not singled out here, unlike in missing_acknowledgement_text.
  auto ack = ex::required_acknowledgement_for_plan(plan);
  if (!ack) return std::unexpected(ack.error().display());
  return std::move(*ack);
}

}  // namespace flow
