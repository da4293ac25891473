// Handlers of the models pack commands: each reads its options into the
// pack's request, calls the pack's command function and prints the outcome.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "cli/command_text.h"
#include "cli/handlers.h"
#include "cli/plan_text.h"
#include "flow/packs.h"
#include "packs/models_pack.h"
#include "packs/pack_text.h"

namespace cli {
namespace {

constexpr std::string_view kModelsCensusUsage =
    "usage: vantrel-dorrik models-census --db <GRAPH_DB> [--output <JSON>] [--roots PATH,PATH]";
constexpr std::string_view kModelsPlanUsage =
    "usage: vantrel-dorrik models-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
    "[--include-cold] [--include-dup]";

// The --roots list; none when the option is absent (the default roots apply).
std::optional<std::vector<std::filesystem::path>> root_list(const Args& args) {
  const auto value = flag_value(args, "--roots");
  // Absence is kept apart from a list: an empty optional lets the defaults apply, whereas a given
  // value is split and used even if little comes out of it.
  if (!value) return std::nullopt;
  return packs::split_root_list(*value);
}

// --pin may be repeated; each occurrence is handed to the set, and without the option the set is
// empty. Both handlers build it here, so the census and the plan read their pins in the same way.
packs::models::PinSet pin_set(const Args& args) {
  const std::vector<std::string> pins = flag_values(args, "--pin");
  return packs::models::PinSet(pins.begin(), pins.end());
}

}  // namespace

// The returned census, not the JSON text, feeds the summary line, so the summary appears whether
// the JSON went to a file or to standard output.
CommandResult handle_models_census(const Args& args) {
  if (usage_asked(args, kModelsCensusUsage)) return {};
  const auto db = flag_value(args, "--db");
  if (!db) return fail(kModelsCensusUsage);
  flow::ModelsCensusRequest request{*db, flag_value(args, "--output"), root_list(args), pin_set(args)};
  auto outcome = flow::run_models_census(request);
  if (!outcome) return std::unexpected(outcome.error());
  if (request.output) {
    print_err(fmt::format("models-census written: {}\n", *request.output));
  } else {
    print_out_line(outcome->json);
  }
  const packs::models::ModelsCensus& census = outcome->census;
  print_err(fmt::format("models-census: {} files, {} allocated bytes, tiers={}\n", census.total_files,
                        census.total_allocated_bytes, packs::count_map_text(census.by_tier)));
  return {};
}

// Required options are checked in the order --db, --destination-root, --output, and the request is
// filled once all three are known, so a command that lacks one does not reach the planner.
CommandResult handle_models_plan(const Args& args) {
  if (usage_asked(args, kModelsPlanUsage)) return {};
  const auto db = flag_value(args, "--db");
  if (!db) return fail(kModelsPlanUsage);
  const auto destination = flag_value(args, "--destination-root");
  if (!destination) return fail("--destination-root <DIR> is required");
  const auto output = flag_value(args, "--output");
  if (!output) return fail("--output <PLAN.json> is required");
  flow::ModelsPlanRequest request;
  request.db = *db;
  request.destination_root = *destination;
  request.output = *output;
  request.roots = root_list(args);
  request.pins = pin_set(args);
  // Both are plain switches: presence alone turns them on, and each is false when its option is
  // absent.
  request.include_cold = has_flag(args, "--include-cold");
  request.include_dup = has_flag(args, "--include-dup");
  auto plan = flow::run_models_plan(request);
  if (!plan) return std::unexpected(plan.error());
  // The line goes to standard error, as do the two texts after it, so this command puts none of
  // its own results on standard output.
  print_err(fmt::format("models-plan: {} Move actions, checksum {}, dest={}\n", plan->summary.total_actions,
                        plan->checksum.substr(0, 16), *destination));
  print_err(plan_overview(*plan, *output));
  print_err(execute_line(*plan));
  return {};
}

}  // namespace cli
