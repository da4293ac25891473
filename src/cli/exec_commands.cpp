// The commands that act on files through a plan or its journal: simulate
// (a dry run), execute (approved run with journal and receipts), rollback
// (undo from the journal) and purge (final deletion of quarantined files
// for an operator who repeats the fixed sentence). The work itself is the
// executor's; these handlers read options, choose what to submit and print.
#include <iterator>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "cli/exec_commands.h"
#include "cli/handlers.h"
#include "flow/act.h"
#include "flow/once.h"
#include "exec/engine.h"
#include "exec/purge.h"
#include "exec/receipts/context.h"
#include "exec/rollback.h"
#include "exec/simulation.h"
#include "kit/time.h"
#include "policy/resolve_bundle.h"

namespace cli {

namespace {

namespace ex = exec::executor;
namespace rc = exec::receipts;

constexpr std::string_view kSimulateUsage = "usage: vantrel-dorrik simulate --plan <PLAN.json> [--bundle <bundle.toml>]";
constexpr std::string_view kExecuteUsage =
    "usage: vantrel-dorrik execute --plan <PLAN.json> --journal <JOURNAL_PATH> --approved-by <OPERATOR> "
    "--approval-ack \"<plan-bound ack printed by plan/structure-plan>\"";
constexpr std::string_view kRollbackUsage =
    "usage: vantrel-dorrik rollback <JOURNAL_PATH> (or vantrel-dorrik rollback --journal <JOURNAL_PATH>)";
constexpr std::uint32_t kWarningWindowDays = 7;

std::optional<std::string> plan_path_option(const Args& args) {
  if (auto p = flag_value(args, "--plan")) return p;
  return first_positional_arg(args);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string signer_unavailable(const rc::ReceiptError& e) { return fmt::format("receipt signer unavailable: {}", e.display()); }

std::string purge_ack_required() { return fmt::format("purge requires --approval-ack \"{}\"", ex::kPurgeSentence); }

// The dry run of purge: what would be submitted, nothing deleted.
CommandResult purge_dry_run(const std::string& journal, bool ttl_override, kit::Timestamp now) {
  auto report = ex::query_reclaim_eligibility(journal, now, kWarningWindowDays);
  if (!report) return std::unexpected(fmt::format("purge dry-run failed: {}", report.error().display()));
  fmt::print("purge (dry-run): {} eligible op(s)\n", report->candidates.size());
  for (const auto& c : report->candidates) fmt::print("  {} ({} bytes) {}\n", c.op_id, c.allocated_bytes, c.target);
  fmt::print("purge (dry-run): {} bytes reclaimable\n", report->reclaimable_bytes);
  if (!report->warnings.empty()) {
    fmt::print("purge (dry-run): {} entry(ies) near expiry (not yet eligible)\n", report->warnings.size());
  }
  if (ttl_override) {
    std::set<std::string> eligible;
    for (const auto& c : report->candidates) eligible.insert(c.op_id);
    auto quarantined = ex::quarantined_op_ids(journal);
    if (!quarantined) return std::unexpected(fmt::format("purge dry-run failed: {}", quarantined.error().display()));
    std::vector<std::string> extra;
    for (const auto& id : *quarantined) {
      if (!eligible.contains(id)) extra.push_back(id);
    }
    fmt::print(
        "purge (dry-run): --ttl-override would additionally submit {} not-currently-TTL-eligible quarantined "
        "candidate(s) to the purge engine\n",
        extra.size());
    for (const auto& id : extra) fmt::print("  {}\n", id);
    fmt::print("purge (dry-run): run without --dry-run to apply --ttl-override\n");
  }
  fmt::print("purge (dry-run): no files were deleted\n");
  std::fflush(stdout);
  return {};
}

std::expected<std::vector<std::string>, std::string> purge_op_ids(const std::string& journal, bool ttl_override,
                                                                  kit::Timestamp now) {
  if (ttl_override) {
    auto ids = ex::quarantined_op_ids(journal);
    if (!ids) return std::unexpected(fmt::format("purge failed: {}", ids.error().display()));
    return std::move(*ids);
  }
  auto report = ex::query_reclaim_eligibility(journal, now, kWarningWindowDays);
  if (!report) return std::unexpected(fmt::format("purge failed: {}", report.error().display()));
  std::vector<std::string> ids;
  for (const auto& c : report->candidates) ids.push_back(c.op_id);
  return ids;
}

}  // namespace

CommandResult handle_simulate(const Args& args) {
  auto plan_path = plan_path_option(args);
  if (!plan_path) return std::unexpected(std::string(kSimulateUsage));
  auto simulated = flow::simulate({*plan_path, flag_value(args, "--bundle")});
  if (!simulated) return std::unexpected(simulated.error());
  return print_simulation(*simulated);
}

CommandResult print_simulation(const flow::SimulateOutcome& outcome) {
  fmt::print("{}\n", ex::simulation_to_json(outcome.result));
  std::fflush(stdout);
  if (!outcome.result.would_succeed) {
    return std::unexpected(flow::simulate_blocked_text(outcome));
  }
  fmt::print(stderr, "simulate OK: {} actions would succeed\n", outcome.plan.summary.total_actions);
  return {};
}

void print_execution(const flow::ExecuteOutcome& outcome) {
  for (const auto& line : outcome.failures) fmt::print(stderr, "failed: {}\n", line);
  if (outcome.stopped) {
    fmt::print(stderr, "Execution stopped: {} succeeded before {}\n", outcome.succeeded, *outcome.stopped);
    return;
  }
  fmt::print(stderr, "Execution complete: {} succeeded, {} failed\n", outcome.succeeded, outcome.failed);
}

ScriptableResult handle_execute(const Args& args) {
  auto plan_path = plan_path_option(args);
  if (!plan_path) return std::unexpected(std::string(kExecuteUsage));
  auto journal = flag_value(args, "--journal");
  if (!journal) return std::unexpected(std::string("--journal <JOURNAL_PATH> is required"));
  auto operator_name = flag_value(args, "--approved-by");
  if (!operator_name) return std::unexpected(std::string("--approved-by <OPERATOR> is required"));
  auto ack = flag_value(args, "--approval-ack");
  if (!ack) return std::unexpected(flow::missing_acknowledgement_text(*plan_path));
  auto executed = flow::execute({*plan_path, *journal, *operator_name, *ack, flag_value(args, "--bundle")});
  if (!executed) return std::unexpected(executed.error());

  if (executed->stopped) {
    print_execution(*executed);
    const std::string summary =
        fmt::format("partial/rollback-needed: {} succeeded before the run stopped ({}); journal: {} "
                    "(undo with: vantrel-dorrik rollback {})",
                    executed->succeeded, *executed->stopped, *journal, *journal);
    CliOutcome outcome;
    outcome.value = envelope("execute", false, summary, executed->plan_id, {executed->receipt_path},
                             {{"plan", *plan_path}, {"journal", *journal}, {"receipts", executed->receipt_path}});
    outcome.code = kExitPartial;
    return outcome;
  }
  const bool ok = executed->failed == 0;
  const std::string summary =
      ok ? fmt::format("Execution complete: {} succeeded, {} failed", executed->succeeded, executed->failed)
         : fmt::format("partial/rollback-needed: {} succeeded, {} failed; journal: {}", executed->succeeded,
                       executed->failed, *journal);
  print_execution(*executed);
  CliOutcome outcome;
  outcome.value = envelope("execute", ok, summary, executed->plan_id, {executed->receipt_path},
                           {{"plan", *plan_path}, {"journal", *journal}, {"receipts", executed->receipt_path}});
  outcome.code = ok ? kExitOk : kExitPartial;
  return outcome;
}

CommandResult handle_rollback(const Args& args) {
  std::optional<std::string> journal;
  if (args.size() >= 2) journal = flag_value(args, "--journal");
  if (!journal) journal = first_positional_arg(args);
  if (!journal) return std::unexpected(std::string(kRollbackUsage));
  if (!path_exists(*journal)) return std::unexpected(fmt::format("journal does not exist: {}", *journal));
  auto bundle = policy::resolve_bundle(args);
  if (!bundle) return std::unexpected(bundle.error());
  auto context = rc::ReceiptContext::resume_from_env_for(*journal);
  if (!context) return std::unexpected(signer_unavailable(context.error()));
  ex::ContextReceiptSink sink(*context);
  auto summary = ex::rollback_journal(*journal, sink, bundle->sacred_paths);
  if (!summary) return std::unexpected(fmt::format("rollback failed: {}", summary.error().display()));
  fmt::print(stderr, "Rollback complete: {} restored, {} skipped, {} hash-verified\n", summary->restored,
             summary->skipped, summary->hash_verified);
  return {};
}

CommandResult handle_purge(const Args& args) {
  auto journal = args.size() >= 2 ? flag_value(args, "--journal") : std::nullopt;
  if (!journal) return std::unexpected(std::string("purge requires --journal <path>"));
  auto operator_name = flag_value(args, "--approved-by");
  if (!operator_name) return std::unexpected(std::string("purge requires --approved-by <operator>"));
  auto ack = flag_value(args, "--approval-ack");
  if (!ack) return std::unexpected(purge_ack_required());
  auto ttl_days = flag_u32(args, "--ttl-days");  // the engine decides by the override flag alone
  if (!ttl_days) return std::unexpected(ttl_days.error());
  if (!path_exists(*journal)) return std::unexpected(fmt::format("journal does not exist: {}", *journal));
  const bool ttl_override = has_flag(args, "--ttl-override");
  const bool dry_run = has_flag(args, "--dry-run");
  auto bundle = policy::resolve_bundle(args);
  if (!bundle) return std::unexpected(bundle.error());
  const kit::Timestamp now = kit::now_utc();
  if (dry_run) return purge_dry_run(*journal, ttl_override, now);

  if (*ack != ex::kPurgeSentence) return std::unexpected(fmt::format("--approval-ack must equal \"{}\"", ex::kPurgeSentence));
  auto op_ids = purge_op_ids(*journal, ttl_override, now);
  if (!op_ids) return std::unexpected(op_ids.error());
  if (op_ids->empty()) {
    fmt::print("purged:  0 file(s)\nfreed:   0 bytes\n{}\n",
               ttl_override ? "(no quarantined entries found in journal)"
                            : "(no TTL-eligible entries; use --ttl-override to force pre-TTL purge)");
    std::fflush(stdout);
    return {};
  }
  auto approval = ex::PurgeApproval::create(*operator_name, *ack, std::move(*op_ids), ttl_override);
  auto context = rc::ReceiptContext::resume_from_env_for(*journal);
  if (!context) return std::unexpected(signer_unavailable(context.error()));
  ex::ContextReceiptSink sink(*context);
  ex::PurgePolicy policy{ttl_override};
  auto summary = ex::purge_quarantine_entries(*journal, approval, bundle->sacred_paths, policy, now, &sink);
  if (!summary) return std::unexpected(fmt::format("purge failed: {}", summary.error().display()));
  fmt::print("purged:  {} file(s)\nfreed:   {} bytes\n", summary->purged.size(), summary->bytes_freed);
  fmt::print("df delta: {} bytes (positive = space freed)\n", summary->df_delta_bytes);
  fmt::print("receipts: {}\n", sink.receipt_path());
  std::fflush(stdout);
  return {};
}

}  // namespace cli
