/*
 * Turns the arguments of the scan command into a flow::ScanRequest, runs it and reports the
 * result. handle_scan reads and checks the options first and calls flow::run_scan last, so a
 * refused option ends the command before any scanning. Progress reaches standard error through the
 * hooks that scan_print_hooks builds; the summary goes to standard output after the scan has
 * returned. On success and on failure alike, the result's releasing member is handed to
 * leave_to_process_end, so the command can return without waiting for it.
 */
#include "cli/scan_commands.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "cli/command_help.h"
#include "cli/contract.h"
#include "cli/handlers.h"
#include "cli/process_end.h"
#include "kit/text.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModelRefusal =
    "--model requires the 'model' feature to be enabled. Model classification is not part of this build; "
    "run the scan without --model (or with --no-model).";

std::string trimmed_lower(std::string_view text) {
  return kit::ascii_lower(kit::trim_unicode_whitespace(text));
}

// The three flag spellings are tried in order and the first one present decides: a bad value there
// is an error even if a later spelling holds a good one. With none given the profile is Full.
// "--stage Inventory" is lowered to "inventory" and gives Scan.
std::expected<scan::pipeline::StageProfile, std::string> parse_stage_profile(const Args& args) {
  std::optional<std::string> value = flag_value(args, "--pipeline-stage");
  if (!value) value = flag_value(args, "--stage-profile");
  if (!value) value = flag_value(args, "--stage");
  if (!value) return scan::pipeline::StageProfile::Full;
  std::string v = trimmed_lower(*value);
  if (v == "full") return scan::pipeline::StageProfile::Full;
  if (v == "scan" || v == "inventory") return scan::pipeline::StageProfile::Scan;
  if (v == "report") return scan::pipeline::StageProfile::Report;
  if (v == "project" || v == "projects") return scan::pipeline::StageProfile::Project;
  return std::unexpected(fmt::format("unknown --pipeline-stage: {}. Use full, scan, report, or project", v));
}

}  // namespace

// The lambdas capture mode_word and profile by value because the hooks are returned and run after
// these parameters are gone.
flow::ScanHooks scan_print_hooks(std::string mode_word, scan::pipeline::StageProfile profile, bool json) {
  flow::ScanHooks hooks;
  hooks.line = [](std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);  // one call, so lines of several threads never mix
  };
  hooks.started = [mode_word] { std::fputs(fmt::format("Scan mode: {}\n", mode_word).c_str(), stderr); };
  hooks.pipeline_ready = [profile](const scan::pipeline::PipelineOptions& options) {
    std::fputs(fmt::format("Pipeline stage: {}\n", scan::pipeline::profile_name(profile)).c_str(), stderr);
    std::fputs(options.fresh ? "Incremental scan: disabled (--fresh)\n"
                             : "Incremental scan: not available (each scan builds a new database)\n",
               stderr);
  };
  hooks.outputs_started = [] { std::fputs("[outputs] writing the summary and reports\n", stderr); };
  (void)json;  // the summary is printed once the scan's outputs are in place (print_scan_summary)
  return hooks;
}

void print_scan_summary(const flow::ScanOutcome& outcome) {
  std::fputs((outcome.summary + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void print_scan_cancelled() {
  std::fputs("Scan cancelled (Ctrl-C). No plan was written and nothing was left behind; rerun to scan again.\n", stderr);
}

// Both times come from the steady clock, so a change of the system time during a scan cannot
// distort the figure.
void print_scan_done(const flow::ScanOutcome& outcome, std::chrono::steady_clock::time_point started) {
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  std::fputs(fmt::format("Scanned {} files in {}\n", outcome.file_count, flow::format_elapsed(took)).c_str(), stderr);
}

ScriptableResult handle_scan(const Args& args) {
  const auto started = std::chrono::steady_clock::now();
  // The usage of the help record, which offers only what scan accepts.
  const auto usage = [] {
    // The help table must keep a record for "scan", since the result is dereferenced here.
    return std::unexpected(fmt::format("{} (see: vantrel-dorrik scan --help)", find_command_help("scan")->usage));
  };
  if (args.empty()) return usage();
  const auto root_given = first_positional("scan", args);
  if (!root_given) return usage();
  const std::string& root_arg = *root_given;
  if (auto root = flow::check_scan_root(root_arg); !root) return std::unexpected(root.error());
  auto output = flag_value(args, "--output");
  if (!output) return std::unexpected(std::string("--output <SUMMARY_PATH> is required"));
  auto db = flag_value(args, "--db");
  if (!db) return std::unexpected(std::string("--db <GRAPH_DB> is required"));

  // Kept as text because the hooks print it; it is matched exactly further down, so "Quick" is
  // refused where the stage profile would accept capitals.
  std::string mode_text = flag_value(args, "--mode").value_or("quick");
  auto stats_path = flag_value(args, "--stats");
  auto report_json_path = flag_value(args, "--report-json");
  auto report_html_path = flag_value(args, "--report-html");
  auto report_template = flag_value(args, "--report-template");
  auto profile = parse_stage_profile(args);
  if (!profile) return std::unexpected(profile.error());
  std::uint32_t bpm_width = 5;
  // flag_u32 answers on two levels: the outer one fails for a bad number, the inner one is empty
  // when the flag is absent. So no flag keeps 5, and a flag with 10 is read through **width as 10.
  if (auto width = flag_u32(args, "--audio-bpm-bucket-width"); !width) {
    return std::unexpected(width.error());  // already "invalid --audio-bpm-bucket-width: …"
  } else if (*width) {
    bpm_width = **width;
  }
  auto report_schema = flag_value(args, "--report-schema");
  auto model = flag_value(args, "--model");
  // Parsed only to refuse a malformed number; the values do not enter the request.
  for (const char* name : {"--max-calls", "--max-calls-percent"}) {
    if (auto v = flag_u32(args, name); !v) return std::unexpected(v.error());
  }
  // Left without a value here: each branch below either assigns it or returns, so it is set before
  // the request reads it.
  scan::walk::ScanMode mode;
  if (mode_text == "quick") mode = scan::walk::ScanMode::Quick;
  else if (mode_text == "metadata") mode = scan::walk::ScanMode::Metadata;
  else if (mode_text == "full") mode = scan::walk::ScanMode::Full;
  else return std::unexpected(fmt::format("unknown mode: {}. Use quick, metadata, or full", mode_text));
  std::optional<flow::Preset> preset;
  if (auto value = flag_value(args, "--preset")) {
    auto parsed = flow::parse_preset(*value);
    if (!parsed) return std::unexpected(parsed.error());
    preset = *parsed;
  }
  // Any --model value is refused, but after the checks above, so a wrong mode or preset is
  // reported first.
  if (model) return std::unexpected(std::string(kModelRefusal));

  flow::ScanRequest request;
  request.target_root = root_arg;
  request.summary_path = *output;
  request.db_path = *db;
  request.mode = mode;
  request.profile = *profile;
  request.preset = preset;
  request.fresh = has_flag(args, "--fresh");
  request.bpm_bucket_width = bpm_width;
  request.bundle_path = flag_value(args, "--bundle");
  request.stats_path = stats_path;
  request.report_json_path = report_json_path;
  request.report_html_path = report_html_path;
  request.report_schema_path = report_schema;
  request.report_template_path = report_template;
  const auto budget = flag_whole(args, "--last-used-budget");
  if (!budget) return std::unexpected(budget.error());
  if (*budget) request.last_used_budget = **budget;
  request.probe_last_used = has_flag(args, "--probe-last-used");

  auto scanned = flow::run_scan(request, scan_print_hooks(mode_text, *profile, has_flag(args, "--json")));
  if (!scanned) {
    // The staged files are gone; the working data is still being given
    // back, which the process need not wait for.
    leave_to_process_end(std::move(scanned.error().releasing));
    // Only releasing was moved out above, so kind and text can still be read. A cancelled scan
    // prints the notice and also returns its error text.
    if (scanned.error().kind == flow::ScanErrorKind::Cancelled) print_scan_cancelled();
    return std::unexpected(scanned.error().text);
  }
  // With --json the summary is left out here and travels in the envelope built below.
  if (!has_flag(args, "--json")) print_scan_summary(*scanned);
  print_scan_done(*scanned, started);
  // Everything the scan wrote is promoted and closed: the thread giving its
  // working data back is left to the end of the process.
  leave_to_process_end(std::move(scanned->releasing));

  CliOutcome outcome;
  outcome.value = envelope("scan", true, scanned->summary, std::nullopt, {}, {{"summary", *output}, {"db", *db}});
  outcome.code = 0;
  return outcome;
}

}  // namespace cli
