// route and watch: parse the arguments into a request, call the route or
// watch workflow (flow/route.h), print.
#include <cstdio>

#include <fmt/format.h>

#include "cli/arguments.h"
#include "cli/command_text.h"
#include "cli/exec_commands.h"
#include "cli/handlers.h"
#include "cli/plan_text.h"
#include "graph/classification.h"
#include "kit/path_confine.h"
#include "flow/route.h"
#include "packs/records_json.h"

namespace cli {

namespace {

constexpr std::string_view kRouteUsage =
    "usage: vantrel-dorrik route <TARGET_ROOT> [--destination-root <DIR>] [--plan-out <PLAN_FILE>] [--json] | "
    "vantrel-dorrik route <TARGET_ROOT> --execute --plan <PLAN_FILE> [--destination-root <DIR>] --journal "
    "<JOURNAL_PATH> --approved-by <OPERATOR> --approval-ack \"<plan-bound ack>\" [--json]";
constexpr std::string_view kWatchUsage = "usage: vantrel-dorrik watch <TARGET_ROOT> [--once] [--timeout-ms <N>] [--json]";

// Help counts only as the first argument; after a target root these words are not taken as a
// request for it.
bool wants_help(const Args& args) { return !args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help"); }

CommandResult print_usage(std::string_view usage) {
  fmt::print("{}\n", usage);
  return {};
}

}  // namespace

CommandResult handle_route(const Args& args) {
  auto root = first_positional("route", args);
  // Comes before the check for a root, so that asking for help succeeds instead of failing with
  // the usage text.
  if (wants_help(args)) return print_usage(kRouteUsage);
  if (args.empty() || !root) return std::unexpected(std::string(kRouteUsage));
  const auto destination = flag_value(args, "--destination-root");
  const bool json = has_flag(args, "--json");

  // The dry run is the default: without --execute this branch returns on every path and never
  // reaches route_execute.
  if (!has_flag(args, "--execute")) {
    auto outcome = flow::route_plan({*root, destination, flag_value(args, "--plan-out")});
    if (!outcome) return std::unexpected(outcome.error());
    // Points into `outcome`, which must stay alive until the last use below.
    const packs::router::RoutePlan* plan = &outcome->plan;
    if (auto out = flag_value(args, "--plan-out")) fmt::print("plan artifact written: {}\n", *out);
    if (json) {
      auto text = packs::route_plan_to_json(*plan);
      if (!text) return std::unexpected(fmt::format("failed to encode route plan: {}", text.error()));
      fmt::print("{}\n", *text);
    } else {
      for (const auto& p : plan->proposals) {
        // One line per entry: a line feed in a name is shown escaped.
        fmt::print("{} -> {} confidence={:.2f} classification=\"{}\"\n", kit::escape_control(p.source),
                   kit::escape_control(p.destination), p.confidence, graph::display_words(p.classification));
      }
      for (const auto& s : plan->skipped) fmt::print("skipped {} {}\n", kit::escape_control(s.path), s.reason);
    }
    // The zero is fixed text, not a count: this branch only proposes.
    fmt::print("route (dry-run): {} proposal(s), {} skipped, 0 files moved\n", plan->proposals.size(),
               plan->skipped.size());
    // Standard output is buffered, so it is flushed before the acknowledgement is printed;
    // otherwise that line could appear ahead of the proposals it belongs to.
    std::fflush(stdout);
    if (outcome->acknowledgement) print_err(execute_line(*outcome->acknowledgement));
    return {};
  }

  // From here on files may be moved. Plan, journal and operator are required in that order, and
  // the first one missing is the one reported. The acknowledgement is not checked here: it is
  // passed on as an optional, and route_execute gets to see that it is absent.
  auto plan_path = flag_value(args, "--plan");
  if (args.size() == 1 || !plan_path) {
    return std::unexpected(std::string(
        "--plan <PLAN_FILE> is required with --execute (run a dry-run with --plan-out first; execution consumes the "
        "reviewed artifact)"));
  }
  auto journal = flag_value(args, "--journal");
  if (!journal) return std::unexpected(std::string("--journal <JOURNAL_PATH> is required with --execute"));
  auto approved_by = flag_value(args, "--approved-by");
  if (!approved_by) return std::unexpected(std::string("--approved-by <OPERATOR> is required with --execute"));
  // Filled by position. The values are all strings or optional strings, so two swapped neighbours,
  // such as plan and journal, would still compile.
  auto result = flow::route_execute(
      {*root, destination, *plan_path, *journal, *approved_by, flag_value(args, "--approval-ack")});
  // This error means there is no result to report. Single actions that failed come back inside a
  // good result and are dealt with further down.
  if (!result) return std::unexpected(result.error());
  if (json) {
    auto text = exec::executor::execution_result_to_json(*result);
    if (!text) return std::unexpected(fmt::format("failed to encode route execution result: {}", text.error()));
    fmt::print("{}\n", *text);
  } else {
    fmt::print("route (executed): {} moved, {} failed\n", result->succeeded, result->failed);
  }
  std::fflush(stdout);
  // Some files may have moved already, so this is reported as a failure only after the result has
  // been printed. With 7 moved and 2 failed the command ends with "partial/rollback-needed: 7
  // moved, 2 failed". The journal's path appears twice in that message: once as the record, once
  // within the rollback command ready to be copied.
  if (result->failed > 0) {
    // Each failed action by its path and reason, as execute names them.
    std::vector<std::string> failures;
    for (const exec::executor::FailedItem& item : result->failed_items) {
      failures.push_back(exec::executor::failure_line(item));
    }
    print_failed_actions(failures, *journal);
    return std::unexpected(
        fmt::format("partial/rollback-needed: {} moved, {} failed; journal: {} (undo with: vantrel-dorrik rollback {})",
                    result->succeeded, result->failed, *journal, *journal));
  }
  return {};
}

CommandResult handle_watch(const Args& args) {
  auto root = first_positional("watch", args);
  if (wants_help(args)) return print_usage(kWatchUsage);
  if (args.empty() || !root) return std::unexpected(std::string(kWatchUsage));
  flow::WatchRequest request;
  request.root = *root;
  const auto timeout = flag_whole(args, "--timeout-ms");
  if (!timeout) return std::unexpected(timeout.error());
  // The outer layer was checked above; the inner one is empty when the option is absent, and then
  // the request keeps its own default timeout.
  if (*timeout) request.timeout_ms = **timeout;
  request.once = has_flag(args, "--once");
  const bool json = has_flag(args, "--json");
  // The first callback prints one queue and hands an encoding failure back to the workflow as an
  // error. The second sends notices to standard error, which keeps them out of the queue lines or
  // JSON on standard output. `json` is captured by value, so the callback does not depend on this
  // function's locals.
  return flow::watch(request, [json](const packs::watch::WatchQueue& queue) -> std::expected<void, std::string> {
    if (json) {
      auto text = packs::watch_queue_to_json(queue);
      if (!text) return std::unexpected(fmt::format("failed to encode watch queue: {}", text.error()));
      fmt::print("{}\n", *text);
    } else {
      for (const auto& q : queue.queued) fmt::print("queued {} {}\n", kit::escape_control(q.path), q.event_kind);
      for (const auto& s : queue.skipped) fmt::print("skipped {} {}\n", kit::escape_control(s.path), s.reason);
      fmt::print("watch: {} file(s) queued\n", queue.queued.size());
    }
    // Flushed for each queue, so that a program reading through a pipe sees it now and not when
    // the buffer fills or the command ends.
    std::fflush(stdout);
    return {};
  }, [](const std::string& notice) { fmt::print(stderr, "{}\n", notice); });
}

}  // namespace cli
