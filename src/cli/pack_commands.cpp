// Handlers of the caches and hard-link pack commands: each reads its options
// into the pack's request, calls the pack's command function and prints the
// outcome.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "cli/command_text.h"
#include "cli/handlers.h"
#include "cli/plan_text.h"
#include "flow/packs.h"
#include "packs/caches_pack.h"
#include "packs/hardlink_pack.h"
#include "plan/quarantine_plan.h"

namespace cli {
namespace {

constexpr const char* kCachesCensusUsage = "usage: vantrel-dorrik caches-census --db <GRAPH_DB> [--output <JSON>]";
constexpr const char* kCachesPlanUsage =
    "usage: vantrel-dorrik caches-plan --db <GRAPH_DB> --quarantine-root <DIR> --output <PLAN.json> "
    "[--volume-root <DIR>] [--min-stale-score S] [--min-allocated N] [--max-actions N]";
constexpr const char* kHardlinkPlanUsage =
    "usage: vantrel-dorrik hardlink-plan --db <GRAPH_DB> --output <PLAN.json> [--models] [--max-actions N]";

// The map as {"key": count, ...}.
std::string debug_map(const std::map<std::string, std::uint64_t>& map) {
  // std::map iterates in key order, so equal maps print the same text; an empty map prints "{}".
  std::string out = "{";
  bool first = true;
  for (const auto& [key, count] : map) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("\"{}\": {}", key, count);
  }
  return out + "}";
}

}  // namespace

CommandResult handle_caches_census(const Args& args) {
  const auto db = flag_value(args, "--db");
  // A missing --db returns the whole usage line, here and in the two plan handlers, whereas their
  // other required options are refused by a message naming just that option.
  if (!db) return std::unexpected(kCachesCensusUsage);
  flow::CachesCensusRequest request{*db, flag_value(args, "--output")};
  auto outcome = flow::run_caches_census(request);
  if (!outcome) return std::unexpected(outcome.error());
  // Reached only once the workflow has succeeded, so a failed run never claims a written file.
  // Without --output the JSON itself is printed, through print_out_line, while the counts below go
  // through print_err and so stay apart from the document.
  if (request.output) {
    print_err(fmt::format("caches-census written: {}\n", *request.output));
  } else {
    print_out_line(outcome->json);
  }
  const packs::caches::CachesCensus& census = outcome->census;
  print_err(fmt::format("caches-census: {} files, reclaim_alloc={}, tiers={}\n", census.total_files,
                        census.reclaim_allocated_bytes, debug_map(census.by_tier)));
  return {};
}

// Required options are checked first, then the numbers are parsed one at a time, and the first
// problem is returned. run_caches_plan is therefore not called until the whole request has been
// read.
CommandResult handle_caches_plan(const Args& args) {
  const auto db = flag_value(args, "--db");
  if (!db) return std::unexpected(kCachesPlanUsage);
  const auto quarantine = flag_value(args, "--quarantine-root");
  if (!quarantine) return std::unexpected("--quarantine-root <DIR> is required");
  const auto output = flag_value(args, "--output");
  if (!output) return std::unexpected("--output <PLAN.json> is required");
  flow::CachesPlanRequest request;
  request.db = *db;
  request.quarantine_root = *quarantine;
  request.output = *output;
  request.volume_root = flag_value(args, "--volume-root");
  // Two layers are unpacked here. "--min-stale-score abc" fails in the expected and returns:
  // invalid --min-stale-score "abc": invalid float literal. Leaving the option out succeeds with
  // an empty optional, and the pack's default takes its place.
  const auto score = flag_real(args, "--min-stale-score");
  if (!score) return std::unexpected(score.error());
  request.min_stale_score = score->value_or(packs::caches::kDefaultMinStaleScore);
  const auto min_allocated = flag_whole(args, "--min-allocated");
  if (!min_allocated) return std::unexpected(min_allocated.error());
  request.min_allocated = min_allocated->value_or(0);
  const auto max_actions = flag_whole(args, "--max-actions");
  if (!max_actions) return std::unexpected(max_actions.error());
  // Passed on as an optional, unlike the two thresholds above, so that an absent limit stays
  // distinct from an explicit 0.
  request.max_actions = *max_actions;
  auto plan = flow::run_caches_plan(request);
  if (!plan) return std::unexpected(plan.error());
  // Only the first 16 characters of the checksum are shown; substr returns a shorter checksum
  // whole instead of failing.
  print_err(fmt::format("caches-plan: {} Quarantine actions, reclaim_bytes={}, checksum {}\n",
                        plan->summary.total_actions, plan->summary.total_space_recoverable,
                        plan->checksum.substr(0, 16)));
  // Only the review items that is_plan_note accepts are printed here; the others are passed over
  // without a message.
  for (const std::string& item : plan->review_items) {
    if (plan::planner::is_plan_note(item)) print_err(item + "\n");
  }
  print_err(plan_overview(*plan, request.output));
  print_err(execute_line(*plan));
  return {};
}

CommandResult handle_hardlink_plan(const Args& args) {
  const auto db = flag_value(args, "--db");
  if (!db) return std::unexpected(kHardlinkPlanUsage);
  const auto output = flag_value(args, "--output");
  if (!output) return std::unexpected("--output <PLAN.json> is required");
  const auto max_actions = flag_whole(args, "--max-actions");
  if (!max_actions) return std::unexpected(max_actions.error());
  // The fields are filled by position, so this line has to follow the order in which
  // HardlinkPlanRequest declares them.
  flow::HardlinkPlanRequest request{*db, *output, *max_actions, has_flag(args, "--models")};
  auto outcome = flow::run_hardlink_plan(request);
  if (!outcome) return std::unexpected(outcome.error());
  // The refused groups are listed before the outcome's own error is looked at, so the user learns
  // which groups were left alone, and why, even when no plan came out of the run.
  for (const packs::hardlink::RefusedGroup& group : outcome->refused) {
    print_err(fmt::format("hardlink-plan: left alone {} (canonical {}): {}\n", group.identity_key,
                          group.canonical.native(), group.reason));
  }
  // This is a second kind of failure, carried inside an outcome that was itself returned
  // successfully. Testing it before the loop above would lose the list of refused groups.
  if (outcome->error) return std::unexpected(*outcome->error);
  // The plan is dereferenced without a test of its own, so this relies on run_hardlink_plan
  // filling it whenever it leaves `error` empty.
  const plan::ActionPlan& plan = *outcome->plan;
  print_err(fmt::format("hardlink-plan: {} Hardlink actions, reclaim_bytes\u2248{}, checksum {}\n",
                        plan.summary.total_actions, plan.summary.total_space_recoverable,
                        plan.checksum.substr(0, 16)));
  print_err(plan_overview(plan, request.output));
  // The acknowledgement is optional, and without one no execute line is printed.
  // handle_caches_plan differs: it passes the plan itself to execute_line and prints the result
  // unconditionally.
  if (outcome->acknowledgement) print_err(execute_line(*outcome->acknowledgement));
  return {};
}

}  // namespace cli
