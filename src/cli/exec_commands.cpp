// The commands that act on files through a plan or its journal: simulate
// (a dry run), execute (approved run with journal and receipts), rollback
// (undo from the journal) and purge (final deletion of quarantined files
// for an operator who repeats the fixed sentence). The work itself is the
// executor's, reached through the workflow layer (flow/act.h,
// flow/rollback.h); these handlers read options and print.

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>

#include "cli/arguments.h"
#include "cli/exec_commands.h"
#include "cli/handlers.h"
#include "cli/plan_text.h"
#include "flow/act.h"
#include "flow/once.h"
#include "flow/rollback.h"
#include "exec/engine.h"
#include "exec/simulation.h"
#include "kit/exception_text.h"
#include "kit/path_confine.h"

namespace cli {

namespace {

namespace ex = exec::executor;

constexpr std::string_view kSimulateUsage = "usage: vantrel-dorrik simulate --plan <PLAN.json> [--bundle <bundle.toml>]";
constexpr std::string_view kExecuteUsage =
    "usage: vantrel-dorrik execute --plan <PLAN.json> --journal <JOURNAL_PATH> --approved-by <OPERATOR> "
    "--approval-ack \"<plan-bound ack printed by plan/structure-plan>\"";
constexpr std::string_view kRollbackUsage =
    "usage: vantrel-dorrik rollback <JOURNAL_PATH> (or vantrel-dorrik rollback --journal <JOURNAL_PATH>)";

std::optional<std::string> plan_path_option(std::string_view word, const Args& args) {
  if (auto p = flag_value(args, "--plan")) return p;
  return first_positional(word, args);
}

// One file a purge would delete: its op_id, size and the file itself.
void print_purge_file(const ex::PurgeCandidate& c) {
  fmt::print("  {} ({} bytes) {}\n", c.op_id, c.allocated_bytes, kit::escape_control(c.target));
}

// The files a rollback cut short put back at their place, which the purge
// leaves: nothing of them is in quarantine.
void print_put_back(const std::vector<ex::MissingCopy>& put_back, const std::string& journal, std::string_view head) {
  for (const auto& p : put_back) fmt::print("{}put back: {} {}\n", head, p.op_id, ex::put_back_text(p, journal));
}

// The dry run of purge: what would be submitted, nothing deleted; it ends
// as the purge would when a copy it would submit is not found or would be
// kept in quarantine.
CommandResult print_purge_preview(const flow::PurgePreview& preview, bool ttl_override, const std::string& journal) {
  const auto& report = preview.report;
  fmt::print("purge (dry-run): {} eligible op(s)\n", report.candidates.size());
  for (const auto& c : report.candidates) print_purge_file(c);
  fmt::print("purge (dry-run): {} bytes reclaimable\n", report.reclaimable_bytes);
  if (!report.warnings.empty()) {
    fmt::print("purge (dry-run): {} entry(ies) near expiry (not yet eligible)\n", report.warnings.size());
  }
  if (ttl_override && preview.override_extra) {
    const std::vector<ex::PurgeCandidate>& extra = *preview.override_extra;
    fmt::print(
        "purge (dry-run): --ttl-override would additionally submit {} not-currently-TTL-eligible quarantined "
        "candidate(s) to the purge engine\n",
        extra.size());
    for (const auto& c : extra) print_purge_file(c);
    fmt::print("purge (dry-run): run without --dry-run to apply --ttl-override\n");
  }
  if (!preview.unrecorded.empty()) {
    fmt::print("purge (dry-run): {} file(s) an earlier purge deleted and could not record; the purge records them\n",
               preview.unrecorded.size());
    for (const auto& c : preview.unrecorded) fmt::print("  {} {}\n", c.op_id, kit::escape_control(c.target));
  }
  print_put_back(preview.put_back, journal, "purge (dry-run): ");
  fmt::print("purge (dry-run): no files were deleted\n");
  std::fflush(stdout);
  const std::string partial = flow::purge_partial_text(preview.kept, preview.missing, preview.quarantine, std::nullopt);
  if (!partial.empty()) return std::unexpected(partial);
  return {};
}

}  // namespace

CommandResult handle_simulate(const Args& args) {
  auto plan_path = plan_path_option("simulate", args);
  if (!plan_path) return std::unexpected(std::string(kSimulateUsage));
  auto simulated = flow::simulate({*plan_path, flag_value(args, "--bundle")});
  if (!simulated) return std::unexpected(simulated.error());
  return print_simulation(*simulated);
}

CommandResult print_simulation(const flow::SimulateOutcome& outcome, bool list_plan) {
  fmt::print("{}\n", ex::simulation_to_json(outcome.result));
  std::fflush(stdout);
  if (!outcome.result.would_succeed) {
    return std::unexpected(flow::simulate_blocked_text(outcome));
  }
  fmt::print(stderr, "simulate OK: {} actions would succeed\n", outcome.plan.summary.total_actions);
  if (!list_plan) return {};
  const std::string overview = plan_overview(outcome.plan, outcome.plan_path);
  std::fwrite(overview.data(), 1, overview.size(), stderr);
  std::fflush(stderr);
  return {};
}

std::string execution_counts(std::uint64_t succeeded, std::uint64_t already_done, std::uint64_t failed) {
  if (already_done == 0) return fmt::format("{} succeeded, {} failed", succeeded, failed);
  return fmt::format("{} succeeded, {} already done, {} failed", succeeded, already_done, failed);
}

void print_failed_actions(const std::vector<std::string>& failures, std::string_view journal) {
  const std::size_t shown = std::min(failures.size(), kListedFailures);
  for (std::size_t i = 0; i < shown; ++i) fmt::print(stderr, "failed: {}\n", failures[i]);
  if (shown < failures.size()) {
    fmt::print(stderr, "failed: and {} more; the journal {} names each\n", failures.size() - shown,
               kit::escape_control(journal));
  }
  std::fflush(stderr);
}

void print_execution(const flow::ExecuteOutcome& outcome, std::string_view journal) {
  print_failed_actions(outcome.failures, journal);
  if (outcome.stopped) {
    fmt::print(stderr, "Execution stopped: {} succeeded before {}\n", outcome.succeeded, *outcome.stopped);
    return;
  }
  fmt::print(stderr, "Execution complete: {}\n",
             execution_counts(outcome.succeeded, outcome.already_done, outcome.failed));
}

namespace {

// Runs the plan and prints what the run did.
ScriptableResult execute_and_print(const std::string& plan_path, const std::string& journal,
                                   const std::string& approved_by, const std::string& ack,
                                   const std::optional<std::string>& bundle) {
  auto executed = flow::execute({plan_path, journal, approved_by, ack, bundle});
  if (!executed) return std::unexpected(executed.error());

  if (executed->stopped) {
    print_execution(*executed, journal);
    const std::string summary =
        fmt::format("partial/rollback-needed: {} succeeded before the run stopped ({}); journal: {} "
                    "(undo with: vantrel-dorrik rollback {})",
                    executed->succeeded, *executed->stopped, journal, journal);
    CliOutcome outcome;
    outcome.value = envelope("execute", false, summary, executed->plan_id, {executed->receipt_path},
                             {{"plan", plan_path}, {"journal", journal}, {"receipts", executed->receipt_path}});
    outcome.code = kExitPartial;
    return outcome;
  }
  const bool ok = executed->failed == 0;
  const std::string counts = execution_counts(executed->succeeded, executed->already_done, executed->failed);
  const std::string summary = ok ? fmt::format("Execution complete: {}", counts)
                                 : fmt::format("partial/rollback-needed: {}; journal: {}", counts, journal);
  print_execution(*executed, journal);
  CliOutcome outcome;
  outcome.value = envelope("execute", ok, summary, executed->plan_id, {executed->receipt_path},
                           {{"plan", plan_path}, {"journal", journal}, {"receipts", executed->receipt_path}});
  outcome.code = ok ? kExitOk : kExitPartial;
  return outcome;
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

ScriptableResult handle_execute(const Args& args) {
  auto plan_path = plan_path_option("execute", args);
  if (!plan_path) return std::unexpected(std::string(kExecuteUsage));
  auto journal = flag_value(args, "--journal");
  if (!journal) return std::unexpected(std::string("--journal <JOURNAL_PATH> is required"));
  auto operator_name = flag_value(args, "--approved-by");
  if (!operator_name) return std::unexpected(std::string("--approved-by <OPERATOR> is required"));
  auto ack = flag_value(args, "--approval-ack");
  if (!ack) return std::unexpected(flow::missing_acknowledgement_text(*plan_path));
  // The run makes its journal before it touches a file (and refuses one
  // that exists): an exception that escapes once it was made (the process
  // out of memory while the outcome is put into words) ends the command as
  // a run that may have moved files, with its journal.
  const bool journal_there = entry_exists(*journal);
  try {
    return execute_and_print(*plan_path, *journal, *operator_name, *ack, flag_value(args, "--bundle"));
  } catch (const std::exception& e) {
    if (journal_there || !entry_exists(*journal)) throw;
    return std::unexpected(fmt::format(
        "partial/rollback-needed: the run stopped ({}) after it made its journal; files may have moved; journal: {} "
        "(undo with: vantrel-dorrik rollback {})",
        kit::exception_text(e), *journal, *journal));
  }
}

CommandResult handle_rollback(const Args& args) {
  std::optional<std::string> journal;
  if (args.size() >= 2) journal = flag_value(args, "--journal");
  if (!journal) journal = first_positional("rollback", args);
  if (!journal) return std::unexpected(std::string(kRollbackUsage));
  auto summary = flow::rollback({*journal, flag_value(args, "--bundle")});
  if (!summary) return std::unexpected(summary.error());
  fmt::print(stderr, "Rollback complete: {} restored, {} skipped, {} hash-verified", summary->restored,
             summary->skipped, summary->hash_verified);
  // Files an earlier rollback put back without recording it are counted
  // apart: this run moved none of them.
  if (summary->already_back != 0) {
    fmt::print(stderr, "; {} already back, their record completed", summary->already_back);
  }
  fmt::print(stderr, "\n");
  for (const std::string& folder : summary->folders_left) fmt::print(stderr, "  left: {}\n", kit::escape_control(folder));
  for (const std::string& line : summary->taken_since) fmt::print(stderr, "  taken since: {}\n", kit::escape_control(line));
  for (const std::string& line : summary->not_ours) fmt::print(stderr, "  left: {}\n", kit::escape_control(line));
  return {};
}

CommandResult handle_purge(const Args& args) {
  auto journal = args.size() >= 2 ? flag_value(args, "--journal") : std::nullopt;
  if (!journal) return std::unexpected(std::string("purge requires --journal <path>"));
  auto operator_name = flag_value(args, "--approved-by");
  if (!operator_name) return std::unexpected(std::string("purge requires --approved-by <operator>"));
  auto ack = flag_value(args, "--approval-ack");
  if (!ack) return std::unexpected(flow::purge_acknowledgement_required());
  auto ttl_days = flag_u32(args, "--ttl-days");  // the engine decides by the override flag alone
  if (!ttl_days) return std::unexpected(ttl_days.error());
  const flow::PurgeRequest request{*journal, *operator_name, *ack, has_flag(args, "--ttl-override"),
                                   flag_value(args, "--bundle")};
  if (has_flag(args, "--dry-run")) {
    auto preview = flow::preview_purge(request);
    if (!preview) return std::unexpected(preview.error());
    return print_purge_preview(*preview, request.ttl_override, request.journal_path);
  }
  auto summary = flow::purge(request);
  if (!summary) return std::unexpected(summary.error());
  if (summary->recorded != 0) {
    fmt::print("recorded: {} file(s) an earlier purge deleted and could not record (stamped and receipted now)\n",
               summary->recorded);
  }
  print_put_back(summary->put_back, request.journal_path, "");
  const std::string partial =
      flow::purge_partial_text(summary->kept, summary->missing, summary->quarantine, summary->purged);
  if (summary->nothing_to_purge) {
    fmt::print("purged:  0 file(s)\nfreed:   0 bytes\n");
    if (summary->missing.empty() && summary->put_back.empty()) {
      fmt::print("{}\n", request.ttl_override ? "(no quarantined entries found in journal)"
                                              : "(no TTL-eligible entries; use --ttl-override to force pre-TTL purge)");
    }
    std::fflush(stdout);
    if (!partial.empty()) return std::unexpected(partial);
    return {};
  }
  fmt::print("purged:  {} file(s)\nfreed:   {} bytes\n", summary->purged, summary->bytes_freed);
  fmt::print("df delta: {} bytes (positive = space freed)\n", summary->df_delta_bytes);
  fmt::print("receipts: {}\n", summary->receipt_path);
  std::fflush(stdout);
  // A file kept in quarantine, or one not found, is the operator's to look
  // at: the command names it and ends as a partial purge, though the others
  // were deleted.
  if (!partial.empty()) return std::unexpected(partial);
  return {};
}

}  // namespace cli
