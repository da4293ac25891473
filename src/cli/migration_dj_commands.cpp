// Handlers of the migration and DJ pack commands: each reads its options into
// the pack's request, calls the pack's command function and prints the
// outcome. Results go to standard output only where a census is printed;
// written files and summaries go to standard error, the summary first, then
// what the plan moves and its acknowledgement (cli/plan_text.h).
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/command_text.h"
#include "cli/handlers.h"
#include "cli/plan_text.h"
#include "flow/packs.h"
#include "packs/dj_pack.h"
#include "packs/migration_pack.h"
#include "packs/pack_text.h"

namespace cli {
namespace {

constexpr std::string_view kDjCensusUsage = "usage: vantrel-dorrik dj-census --db <GRAPH_DB> [--output JSON]";
constexpr std::string_view kMigrationCensusUsage =
    "usage: vantrel-dorrik migration-census --db <GRAPH_DB> [--output JSON]";
constexpr std::string_view kDjPlanUsage =
    "usage: vantrel-dorrik dj-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> [--max-actions N]";
constexpr std::string_view kMigrationPlanUsage =
    "usage: vantrel-dorrik migration-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
    "[--max-actions N] [--volume-root DIR]";

}  // namespace

// With no --output the census JSON is the one thing on standard output; with it, the path is
// handed to the pack and standard output stays empty. The counts go to standard error in both
// cases, so the JSON can be piped on unfiltered.
CommandResult handle_dj_census(const Args& args) {
  // Checked before any option, so asking for the usage text counts as success even when required
  // options are missing.
  if (usage_asked(args, kDjCensusUsage)) return {};
  const auto db = flag_value(args, "--db");
  if (!db) return fail(kDjCensusUsage);
  flow::DjCensusRequest request{*db, flag_value(args, "--output")};
  auto outcome = flow::run_dj_census(request);
  if (!outcome) return std::unexpected(outcome.error());
  if (!request.output) print_out_line(outcome->json);
  const packs::dj::DjCensus& census = outcome->census;
  print_err(fmt::format("dj-census: audio={}, pioneer_protected={}, meta={}, alloc={}\n", census.total_audio_files,
                        census.pioneer_protected_count, census.with_audio_meta, census.total_allocated_bytes));
  return {};
}

CommandResult handle_migration_census(const Args& args) {
  if (usage_asked(args, kMigrationCensusUsage)) return {};
  const auto db = flag_value(args, "--db");
  if (!db) return fail(kMigrationCensusUsage);
  flow::MigrationCensusRequest request{*db, flag_value(args, "--output")};
  auto outcome = flow::run_migration_census(request);
  if (!outcome) return std::unexpected(outcome.error());
  if (request.output) {
    print_err(fmt::format("migration-census written: {}\n", *request.output));
  } else {
    print_out_line(outcome->json);
  }
  const packs::migration::MigrationCensus& census = outcome->census;
  print_err(fmt::format("migration-census: {} files, {} allocated, shelves={}\n", census.total_files,
                        census.total_allocated_bytes, packs::count_map_text(census.by_shelf)));
  return {};
}

// Required options are checked in a fixed order and the first one missing ends the command:
// without --db the whole usage text is the error, while the later ones name just themselves. No
// plan is made until all of them, and the number, have been accepted.
CommandResult handle_dj_plan(const Args& args) {
  if (usage_asked(args, kDjPlanUsage)) return {};
  const auto db = flag_value(args, "--db");
  if (!db) return fail(kDjPlanUsage);
  const auto destination = flag_value(args, "--destination-root");
  if (!destination) return fail("--destination-root required");
  const auto output = flag_value(args, "--output");
  if (!output) return fail("--output required");
  // Failure and absence are kept apart: a value the parser refuses returns its error, while a
  // missing option passes on as an empty value, so the pack can see that no limit was asked for.
  const auto max_actions = flag_whole(args, "--max-actions");
  if (!max_actions) return std::unexpected(max_actions.error());
  flow::DjPlanRequest request{*db, *destination, *output, *max_actions};
  auto plan = flow::run_dj_plan(request);
  if (!plan) return std::unexpected(plan.error());
  // The checksum is shortened to its first 16 characters for this line; substr takes a shorter one
  // whole, so no length check is needed.
  print_err(fmt::format("dj-plan: {} Move actions, pioneer_protected={}, checksum {}\n", plan->summary.total_actions,
                        plan->summary.sacred_nodes_protected, plan->checksum.substr(0, 16)));
  print_err(plan_overview(*plan, *output));
  print_err(execute_line(*plan));
  return {};
}

// The same steps as handle_dj_plan, plus an optional --volume-root, which is passed on as an empty
// value when absent; this handler does not compare it with the destination.
CommandResult handle_migration_plan(const Args& args) {
  if (usage_asked(args, kMigrationPlanUsage)) return {};
  const auto db = flag_value(args, "--db");
  if (!db) return fail(kMigrationPlanUsage);
  const auto destination = flag_value(args, "--destination-root");
  if (!destination) return fail("--destination-root required");
  const auto output = flag_value(args, "--output");
  if (!output) return fail("--output required");
  const auto max_actions = flag_whole(args, "--max-actions");
  if (!max_actions) return std::unexpected(max_actions.error());
  // The fields are filled by position and several come from option text, so reordering the
  // struct's members could still compile and swap paths unnoticed.
  flow::MigrationPlanRequest request{*db, *destination, *output, flag_value(args, "--volume-root"), *max_actions};
  auto plan = flow::run_migration_plan(request);
  if (!plan) return std::unexpected(plan.error());
  print_err(fmt::format("migration-plan: {} Move actions, checksum {}\n", plan->summary.total_actions,
                        plan->checksum.substr(0, 16)));
  print_err(plan_overview(*plan, *output));
  print_err(execute_line(*plan));
  return {};
}

}  // namespace cli
