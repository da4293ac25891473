#include "flow/act.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "exec/approval.h"
#include "exec/engine.h"
#include "exec/receipt_sink.h"
#include "exec/receipts/context.h"
#include "flow/scan.h"
#include "plan/plan_json.h"

namespace flow {
namespace {

namespace ex = exec::executor;
namespace rc = exec::receipts;

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string_view plan_kind_word(const plan::ActionPlan& plan) {
  if (plan.is_structure_apply_plan()) return "structure-apply";
  if (plan.is_hardlink_plan()) return "hardlink";
  return "quarantine";
}

}  // namespace

std::expected<SimulateOutcome, std::string> simulate(const SimulateRequest& request) {
  auto plan = plan::load_plan_file(request.plan_path);
  if (!plan) return std::unexpected(plan.error());
  auto bundle = resolve_bundle(request.bundle_path);
  if (!bundle) return std::unexpected(bundle.error());
  ex::SimulationResult result = ex::simulate_plan(*plan, bundle->sacred_paths);
  return SimulateOutcome{std::move(*plan), std::move(result)};
}

std::expected<ExecuteOutcome, std::string> execute(const ExecuteRequest& request) {
  auto plan = plan::load_plan_file(request.plan_path);
  if (!plan) return std::unexpected(plan.error());
  ExecuteOutcome outcome;
  outcome.plan_id = plan->plan_id;
  auto approval = ex::ExecutionApproval::for_plan(*plan, request.operator_name, request.acknowledgement);
  auto approved = ex::ApprovedActionPlan::create(std::move(*plan), std::move(approval));
  if (!approved) return std::unexpected(fmt::format("approval failed: {}", approved.error().display()));
  auto bundle = resolve_bundle(request.bundle_path);
  if (!bundle) return std::unexpected(bundle.error());
  const std::string& journal = request.journal_path;
  // A journal is the only record of its run: a second run never replaces it.
  if (path_exists(journal)) {
    return std::unexpected(fmt::format(
        "journal already exists: {} (a journal is the record of its run and is never replaced; choose a new journal path)",
        journal));
  }
  auto context = rc::ReceiptContext::from_env_for(journal);
  if (!context) return std::unexpected(fmt::format("receipt signer unavailable: {}", context.error().display()));
  ex::ContextReceiptSink sink(*context);
  auto result = ex::execute_approved_plan(*approved, journal, bundle->sacred_paths, sink, std::nullopt);
  if (result) {
    outcome.succeeded = result->succeeded;
    outcome.failed = result->failed;
  } else if (result.error().kind == ex::ExecutionErrorKind::CompletedWithFailures) {
    outcome.succeeded = result.error().succeeded;
    outcome.failed = result.error().failed;
    outcome.failures = result.error().failures;
  } else if (result.error().changed) {
    // Files moved before the run stopped: the journal says what to undo.
    outcome.succeeded = result.error().succeeded;
    outcome.failed = result.error().failed;
    outcome.failures = result.error().failures;
    outcome.stopped = result.error().display();
  } else {
    return std::unexpected(fmt::format("execution failed: {}", result.error().display()));
  }
  outcome.receipt_path = rc::receipt_path_for_journal(journal);
  return outcome;
}

std::string missing_acknowledgement_text(const std::string& plan_path) {
  auto parsed = plan::load_plan_file(plan_path);
  if (!parsed) {
    return "--approval-ack \"<plan-bound ack>\" is required (plan unreadable \xE2\x80\x94 regenerate it to obtain the ack)";
  }
  auto ack = ex::required_acknowledgement_for_plan(*parsed);
  return fmt::format("--approval-ack \"{}\" is required for this {} plan",
                     ack ? *ack : std::string("<unavailable: regenerate the plan>"), plan_kind_word(*parsed));
}

std::expected<std::string, std::string> bound_acknowledgement(const std::string& plan_path) {
  auto plan = plan::load_plan_file(plan_path);
  if (!plan) return std::unexpected(plan.error());
  auto ack = ex::required_acknowledgement_for_plan(*plan);
  if (!ack) return std::unexpected(ack.error().display());
  return std::move(*ack);
}

}  // namespace flow
