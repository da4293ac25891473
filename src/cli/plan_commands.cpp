// Handlers of the plan commands. plan-filter reads its options here and
// leaves reading the parent, cutting and writing the child plan to the
// workflow layer (flow/plan_filter.h).
#include "cli/plan_commands.h"

#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "cli/plan_text.h"
#include "flow/plan_filter.h"
#include "plan/plan_json.h"

namespace cli {
namespace {

constexpr std::string_view kUsage =
    "usage: vantrel-dorrik plan-filter --plan <PARENT.json> --output <CHILD.json> \\\n"
    "  [--action-id ID]... [--path-prefix P]... [--category C]... \\\n"
    "  [--min-allocated-bytes N] [--min-stale-score S] [--max-actions N] [--max-source-bytes N] \\\n"
    "  [--root-only] [--volume-root <DIR>]";

// Three outcomes: an absent option gives an empty optional, text that `parse` accepts gives its
// value, and text it refuses gives an error naming the option, the text and the reason. The caller
// can thus tell "no limit" from a limit of 0. T is named at each call and must match the parser's
// result type.
template <typename T>
std::expected<std::optional<T>, std::string> parse_option(const Args& args, std::string_view name,
                                                          std::expected<T, std::string> (*parse)(std::string_view)) {
  std::optional<std::string> value = flag_value(args, name);
  if (!value) return std::optional<T>();
  auto parsed = parse(*value);
  if (!parsed) return std::unexpected(invalid_value_text(name, *value, parsed.error()));
  return std::optional<T>(*parsed);
}

// Builds the filter in a fixed order and stops at the first number that does not parse, so with
// two bad values only the earlier one in this order is reported. Options that were not given leave
// their optional fields empty.
std::expected<plan::plan_filter::PlanFilter, std::string> filter_from_args(const Args& args) {
  plan::plan_filter::PlanFilter filter;
  // The loop owns the returned list until it ends, so each string can be moved out of it.
  for (std::string& id : flag_values(args, "--action-id")) filter.action_ids.insert(std::move(id));
  for (std::string& p : flag_values(args, "--path-prefix")) filter.path_prefixes.emplace_back(p);
  filter.categories = flag_values(args, "--category");

  auto min_bytes = parse_option<std::uint64_t>(args, "--min-allocated-bytes", parse_unsigned);
  if (!min_bytes) return std::unexpected(min_bytes.error());
  filter.min_allocated_bytes = *min_bytes;
  auto min_score = parse_option<double>(args, "--min-stale-score", parse_finite_real);
  if (!min_score) return std::unexpected(min_score.error());
  filter.min_stale_score = *min_score;
  auto max_actions = parse_option<std::uint64_t>(args, "--max-actions", parse_unsigned);
  if (!max_actions) return std::unexpected(max_actions.error());
  filter.max_actions = *max_actions;
  auto max_bytes = parse_option<std::uint64_t>(args, "--max-source-bytes", parse_unsigned);
  if (!max_bytes) return std::unexpected(max_bytes.error());
  filter.max_source_bytes = *max_bytes;

  filter.root_only = has_flag(args, "--root-only");
  if (auto root = flag_value(args, "--volume-root")) filter.volume_root = *root;
  return filter;
}

}  // namespace

CommandResult run_plan_filter_command(const Args& args, std::ostream& err) {
  std::optional<std::string> plan_path = flag_value(args, "--plan");
  // Fewer than two arguments cannot hold both the option's name and a separate value, so they get
  // the usage text.
  if (args.size() < 2 || !plan_path) return std::unexpected(std::string(kUsage));
  std::optional<std::string> output = flag_value(args, "--output");
  if (!output) return std::unexpected(std::string("--output <CHILD.json> is required"));

  // Parsed before the planner is called: a bad option value ends the command before the parent
  // plan is read.
  auto filter = filter_from_args(args);
  if (!filter) return std::unexpected(filter.error());
  // The child's actions are told one at a time as they are read again, not
  // held: what it moves and its acknowledgement, as every planner prints.
  PlanListing listing;
  // The callback holds `listing` by reference, so `listing` must outlive this call. It is read
  // only after success; on failure whatever was gathered is dropped unprinted. The filter is moved
  // away here and must not be used afterwards.
  auto filtered = flow::filter_plan(
      {*plan_path, *output, std::move(*filter), [&](const plan::PlannedAction& action) { listing.add(action); }});
  if (!filtered) return std::unexpected(filtered.error());
  const plan::ActionPlan& child = filtered->child;
  // A parent of 12 actions cut to 3 reads "actions 12→3". Only the checksum's first 16 characters
  // are shown here, while the acknowledgement below is made from the whole checksum.
  err << fmt::format("plan-filter: parent={} \u2192 child={} actions {}\u2192{}, checksum {}\n", filtered->parent_id,
                     child.plan_id, filtered->parent_actions, child.summary.total_actions,
                     child.checksum.substr(0, 16));
  err << listing.text(*output) << listing.execute_line(child.checksum);
  return {};
}

CommandResult handle_plan_filter(const Args& args) {
  std::ostringstream report;
  // The report is gathered in memory and written in one go. After a failure it is empty, because
  // the command writes to it only once the plan is filtered, and the error travels back in the
  // result.
  CommandResult result = run_plan_filter_command(args, report);
  const std::string line = report.str();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return result;
}

}  // namespace cli
