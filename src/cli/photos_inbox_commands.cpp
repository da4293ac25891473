// Handlers of the photos and inbox pack commands: each reads its options
// into the pack's request, calls the pack's run function and prints the
// outcome. "--help" (or "-h", "help") as the first argument prints the
// command's usage on standard output and succeeds.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/command_text.h"
#include "cli/handlers.h"
#include "cli/plan_text.h"
#include "flow/packs.h"
#include "packs/inbox_pack.h"
#include "packs/pack_text.h"
#include "packs/photos_pack.h"

namespace cli {
namespace {

constexpr std::string_view kPhotosCensusUsage = "usage: vantrel-dorrik photos-census --db <GRAPH_DB> [--output JSON]";
constexpr std::string_view kInboxCensusUsage =
    "usage: vantrel-dorrik inbox-census --db <GRAPH_DB> [--output <JSON>] [--roots PATH,PATH]";
constexpr std::string_view kPhotosPlanUsage =
    "usage: vantrel-dorrik photos-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
    "[--max-actions N]";
constexpr std::string_view kInboxPlanUsage =
    "usage: vantrel-dorrik inbox-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
    "[--roots PATH,PATH] [--max-actions N]";

// Keeps "not given" apart from "given": without --roots the request carries nullopt, while a given
// value, whatever it holds, becomes the list that split_root_list makes of it. The run function
// sees which of the two it got.
std::optional<std::vector<std::filesystem::path>> roots(const Args& args) {
  const auto text = flag_value(args, "--roots");
  if (!text) return std::nullopt;
  return packs::split_root_list(*text);
}

// The first 16 characters, for display only; a 64-character checksum loses its last 48 here. A
// shorter checksum comes back whole, since substr from position 0 does not throw. What is
// acknowledged must come from the full checksum, not from this.
std::string short_checksum(const plan::ActionPlan& plan) { return plan.checksum.substr(0, 16); }

}  // namespace

CommandResult handle_photos_census(const Args& args) {
  // Asked before the options are checked, so a plain request for help succeeds without --db.
  if (usage_asked(args, kPhotosCensusUsage)) return {};
  const auto db = flag_value(args, "--db");
  if (!db) return fail(kPhotosCensusUsage);
  // The request stays a named variable because its output field is read again after the run, to
  // decide where the JSON goes.
  flow::PhotosCensusRequest request{*db, flag_value(args, "--output")};
  auto outcome = flow::run_photos_census(request);
  if (!outcome) return std::unexpected(outcome.error());
  // The JSON is printed only when no output file was named; the summary below is printed in both
  // cases.
  if (!request.output) print_out_line(outcome->json);
  const packs::photos::PhotosCensus& census = outcome->census;
  print_err(fmt::format("photos-census: {} files, skipped_library={}, by_kind={}\n", census.total_files,
                        census.skipped_library_internal, packs::count_map_text(census.by_kind)));
  return {};
}

CommandResult handle_inbox_census(const Args& args) {
  if (usage_asked(args, kInboxCensusUsage)) return {};
  const auto db = flag_value(args, "--db");
  if (!db) return fail(kInboxCensusUsage);
  flow::InboxCensusRequest request{*db, flag_value(args, "--output"), roots(args)};
  // The roots are already split here, so the run function gets paths and not the raw option text.
  auto outcome = flow::run_inbox_census(request);
  if (!outcome) return std::unexpected(outcome.error());
  // Either the file is named or the JSON itself is printed, not both. The summary line follows in
  // either case.
  if (request.output) {
    print_err(fmt::format("inbox-census written: {}\n", *request.output));
  } else {
    print_out_line(outcome->json);
  }
  const packs::inbox::InboxCensus& census = outcome->census;
  print_err(fmt::format("inbox-census: {} files, {} allocated, by_type={}\n", census.total_files,
                        census.total_allocated_bytes, packs::count_map_text(census.by_type)));
  return {};
}

CommandResult handle_photos_plan(const Args& args) {
  if (usage_asked(args, kPhotosPlanUsage)) return {};
  const auto db = flag_value(args, "--db");
  if (!db) return fail(kPhotosPlanUsage);
  const auto destination = flag_value(args, "--destination-root");
  if (!destination) return fail("--destination-root required");
  const auto output = flag_value(args, "--output");
  if (!output) return fail("--output required");
  // The result has two layers: an error means the value could not be used, and an empty optional
  // inside a good result means the option was absent. Only the outer layer is unwrapped below, so
  // "no limit given" reaches the planner as such.
  const auto max_actions = flag_whole(args, "--max-actions");
  if (!max_actions) return std::unexpected(max_actions.error());
  // The fields are filled by position. The first three are all strings here, so swapping two of
  // them would still compile and plan with the wrong paths; keep the order of the request's
  // fields.
  auto plan = flow::run_photos_plan({*db, *destination, *output, *max_actions});
  if (!plan) return std::unexpected(plan.error());
  print_err(fmt::format("photos-plan: {} Move actions, checksum {}\n", plan->summary.total_actions,
                        short_checksum(*plan)));
  // Printed only once the run has succeeded, from the plan it returned: first what it moves, then
  // how to run it. The second text is empty when the plan binds no acknowledgement, for example
  // when it has no actions.
  print_err(plan_overview(*plan, *output));
  print_err(execute_line(*plan));
  return {};
}

CommandResult handle_inbox_plan(const Args& args) {
  if (usage_asked(args, kInboxPlanUsage)) return {};
  const auto db = flag_value(args, "--db");
  if (!db) return fail(kInboxPlanUsage);
  const auto destination = flag_value(args, "--destination-root");
  if (!destination) return fail("--destination-root <DIR> is required");
  const auto output = flag_value(args, "--output");
  if (!output) return fail("--output <PLAN.json> is required");
  // Checked before the planner is called, so a bad number stops the command before any planning is
  // done.
  const auto max_actions = flag_whole(args, "--max-actions");
  if (!max_actions) return std::unexpected(max_actions.error());
  // Filled by position like the photos request, but with the roots between the output and the
  // limit; the two lists are not interchangeable.
  auto plan = flow::run_inbox_plan({*db, *destination, *output, roots(args), *max_actions});
  if (!plan) return std::unexpected(plan.error());
  print_err(fmt::format("inbox-plan: {} Move actions, checksum {}, dest={}\n", plan->summary.total_actions,
                        short_checksum(*plan), *destination));
  print_err(plan_overview(*plan, *output));
  print_err(execute_line(*plan));
  return {};
}

}  // namespace cli
