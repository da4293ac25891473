// suggest and structure-plan: the options of the two structure workflows
// (src/flow/structure.h) and what they print. Neither touches a file of the
// scanned tree.
#include <cstdio>

#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/plan_text.h"
#include "cli/suggest_command.h"
#include "flow/structure.h"

namespace cli {
namespace {

constexpr std::string_view kSuggestUsage =
    "usage: vantrel-dorrik suggest <TARGET_ROOT> --db <GRAPH_DB> --output <OUTPUT_DIR> [--scan-mode <MODE>] "
    "[--dry-run] [--structure-template PATH]";
constexpr std::string_view kStructurePlanUsage =
    "usage: vantrel-dorrik structure-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
    "[--include-review] [--structure-template PATH]";

// Standard output is flushed first so that text already written there shows up ahead of this
// message when both streams share a terminal.
void err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Filled by position, so the three values must stay in the order of StructureChoice's members:
// template, style, prompt.
flow::StructureChoice structure_choice(const Args& args) {
  return {flag_value(args, "--structure-template"), flag_value(args, "--structure-style"),
          flag_value(args, "--structure-prompt")};
}

std::expected<policy::StructureProfile, std::string> load_structure_profile(const flow::StructureChoice& choice) {
  auto resolved = flow::resolve_structure_profile(choice);
  if (!resolved) return std::unexpected(resolved.error());
  if (resolved->overlay_notes) err(fmt::format("structure-style: {}\n", *resolved->overlay_notes));
  return std::move(resolved->profile);
}

// For callers that need just the profile. handle_suggest takes the two steps itself, because it
// also reads template_path from the choice.
std::expected<policy::StructureProfile, std::string> load_structure_profile_flag(const Args& args) {
  return load_structure_profile(structure_choice(args));
}

// An empty receipt path is what marks a dry run here, so an outcome that wrote files must carry a
// receipt path or it would be announced as a dry run.
void print_suggest_outcome(const flow::SuggestOutcome& outcome, bool json) {
  if (outcome.receipt_path.empty()) {
    const std::string shown = outcome.document + "\n";
    // With json the document moves to standard error, which keeps it out of what standard output
    // carries. Otherwise err flushes standard output next, so the document comes before the
    // closing line.
    std::fwrite(shown.data(), 1, shown.size(), json ? stderr : stdout);
    err(fmt::format("Dry-run complete. Would write to: {}\n", outcome.dir));
    return;
  }
  err(fmt::format("Organization plan: {}\nSuggestions written to: {}\n", outcome.counts, outcome.dir));
}

// Shared by the standard error line and the envelope, so both say the same. substr keeps at most
// 16 characters and takes a shorter checksum whole. For destination "/d" and a reason "x" the line
// ends in "dest=/d; nothing to move: x".
std::string structure_plan_summary(const flow::StructurePlanOutcome& outcome, std::string_view destination) {
  const std::string why = outcome.nothing_to_move ? "; nothing to move: " + *outcome.nothing_to_move : "";
  return fmt::format("Structure plan: {} Move actions, checksum {}, dest={}{}", outcome.plan.summary.total_actions,
                     outcome.plan.checksum.substr(0, 16), destination, why);
}

void print_structure_plan_outcome(const flow::StructurePlanOutcome& outcome, std::string_view destination,
                                  std::string_view plan_path) {
  err(structure_plan_summary(outcome, destination) + "\n");
  err(plan_overview(outcome.plan, plan_path));
  // A plan with no acknowledgement gets no execute line.
  if (outcome.acknowledgement) err(execute_line(*outcome.acknowledgement));
  // Printed when the plan records sampling: sampled 5 and review_total 40 read as "5 of 40".
  if (const auto& sampling = outcome.plan.review_sampling) {
    err(fmt::format("Review sampling: {} of {} review-eligible suggestions materialized as sample moves \u2014 pass "
                    "--include-review for the full set\n",
                    sampling->sampled, sampling->review_total));
  }
}

// Checks the options, settles the structure profile, runs the workflow, then prints and builds the
// envelope. A missing target gives the usage text, a missing --db or --output its own message.
ScriptableResult handle_suggest(const Args& args) {
  const auto target = first_positional("suggest", args);
  if (!target) return std::unexpected(std::string(kSuggestUsage));
  flow::SuggestRequest request;
  request.target_root = *target;
  const auto db = flag_value(args, "--db");
  if (!db) return std::unexpected(std::string("--db <GRAPH_DB> is required"));
  const auto output = flag_value(args, "--output");
  if (!output) return std::unexpected(std::string("--output <OUTPUT_DIR> is required"));
  request.db_path = *db;
  request.output_dir = *output;
  request.scan_mode = flag_value(args, "--scan-mode").value_or("unknown");
  request.dry_run = has_flag(args, "--dry-run");
  const flow::StructureChoice choice = structure_choice(args);
  auto profile = load_structure_profile(choice);
  if (!profile) return std::unexpected(profile.error());
  request.profile = std::move(*profile);
  // Records whether a template was named, not whether a style or prompt was given.
  request.profile_from_template = choice.template_path.has_value();

  auto suggested = flow::suggest(request);
  if (!suggested) return std::unexpected(suggested.error());
  print_suggest_outcome(*suggested, has_flag(args, "--json"));
  CliOutcome outcome;
  // A dry run has no receipt, so its envelope lists no written file and gives just the directory
  // that would be used.
  if (request.dry_run) {
    outcome.value = envelope("suggest", true, fmt::format("dry-run; would write to {}", suggested->dir),
                             suggested->run_id, {}, {{"output_dir", suggested->dir}});
    return outcome;
  }
  outcome.value = envelope("suggest", true, suggested->counts, suggested->run_id, {suggested->receipt_path},
                           {{"output_dir", suggested->dir},
                            {"receipt", suggested->receipt_path},
                            {"structure_md", suggested->structure_md_path}});
  return outcome;
}

// Here a missing --db gives the usage text, while the other two required options have messages of
// their own.
ScriptableResult handle_structure_plan(const Args& args) {
  const auto db = flag_value(args, "--db");
  if (!db) return std::unexpected(std::string(kStructurePlanUsage));
  const auto destination = flag_value(args, "--destination-root");
  if (!destination) return std::unexpected(std::string("--destination-root <DIR> is required"));
  const auto output = flag_value(args, "--output");
  if (!output) return std::unexpected(std::string("--output <PLAN.json> is required"));
  flow::StructurePlanRequest request;
  request.db_path = *db;
  request.destination_root = *destination;
  request.output_path = *output;
  request.include_review = has_flag(args, "--include-review");
  // Loaded after the required options are known to be present, so that overlay notes are not
  // printed for a command that cannot run.
  auto profile = load_structure_profile_flag(args);
  if (!profile) return std::unexpected(profile.error());
  request.profile = std::move(*profile);

  auto planned = flow::structure_plan(request);
  if (!planned) return std::unexpected(planned.error());
  print_structure_plan_outcome(*planned, *destination, *output);
  CliOutcome outcome;
  outcome.value = envelope("structure-plan", true, structure_plan_summary(*planned, *destination),
                           planned->plan.plan_id, {}, {{"plan", *output}});
  return outcome;
}

}  // namespace cli
