/*
 * Turns the arguments of the once command into a flow::OnceRequest and runs the workflow while
 * printing its progress. handle_once answers help requests itself; otherwise read_settings gathers
 * the options and flow::run_once reports each stage to an OncePrinter. The headings and the
 * artifact list go to standard error through err, while the help text goes to standard output. The
 * printer carries two values from one callback to a later one, the plan path and the start time of
 * the scan, so run_started and the scan's stage_started must come before the callbacks that read
 * them.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "cli/exec_commands.h"
#include "cli/handlers.h"
#include "cli/once_command.h"
#include "cli/scan_commands.h"
#include "cli/suggest_command.h"
#include "kit/text.h"

namespace cli {
namespace once {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: vantrel-dorrik once <ROOT> [--mode quick|metadata|full] [--preset migration] "
    "[--destination-root <DIR>] [--structure-style media-archive|flat-type|greek-gods] "
    "[--structure-prompt \"\u2026\"] [--structure-template PATH] [--execute] "
    "[--approval-ack \"<plan-bound ack printed by this run>\"] [--approved-by <WHO>] [--include-review]";

// Standard output is flushed first so that text still in its buffer appears ahead of this message
// when both streams reach the same terminal. The length is passed explicitly because a string_view
// need not end in a null character.
void err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string_view usage_line() { return kUsage; }

std::string help_text() {
  return fmt::format(
      "{}\n\nRuns: scan \u2192 suggest \u2192 structure-plan \u2192 simulate\n"
      "Execute (mutate) only with --execute AND exact structure --approval-ack.\n"
      "Artifacts under ~/.governance/receipts/vantrel-dorrik-execute/<ts>/\n",
      kUsage);
}

std::optional<std::string> find_root(const Args& args) { return first_positional("once", args); }

}  // namespace once

namespace {

namespace fs = std::filesystem;
using namespace once;

// A native path may hold bytes that are not valid UTF-8, so the result is for display and must not
// be used to open the file again.
std::string text_of(const fs::path& path) { return kit::utf8_lossy(path.native()); }

// Prints the stages as their own commands do, between the run's headings.
class OncePrinter : public flow::OnceObserver {
 public:
  void run_started(const flow::OnceRequest& request, const flow::RunPaths& paths) override {
    err(fmt::format("=== once (skill structure loop) ===\ntarget:  {}\ndest:    {}\nmode:    {}\nrun_dir: {}\n",
                    request.target_root, request.destination_root, request.mode, text_of(paths.run_dir)));
    // planned() is given no paths, so the plan's location is kept here; without this step it would
    // print an empty path.
    plan_path_ = paths.plan;
  }
  void stage_started(flow::OnceStage stage) override {
    switch (stage) {
      case flow::OnceStage::Scan:
        // Restarted here so that the time handed to print_scan_done leaves out whatever ran
        // between the printer's construction and the scan. A steady clock is not disturbed when
        // the system time is changed.
        scan_started_ = std::chrono::steady_clock::now();
        err("\n--- scan ---\n");
        break;
      case flow::OnceStage::Suggest: err("\n--- suggest ---\n"); break;
      case flow::OnceStage::StructurePlan: err("\n--- structure-plan ---\n"); break;
      case flow::OnceStage::Simulate: err("\n--- simulate ---\n"); break;
      case flow::OnceStage::Execute: err("--- execute ---\n"); break;
    }
  }
  flow::ScanHooks scan_hooks(const flow::OnceRequest& request) override {
    // Only the exact mode "full" selects the Full profile; "quick", "metadata" and any other text
    // get Project.
    return scan_print_hooks(
        request.mode,
        request.mode == "full" ? scan::pipeline::StageProfile::Full : scan::pipeline::StageProfile::Project, false);
  }
  void scan_cancelled() override { print_scan_cancelled(); }
  void scanned(const flow::ScanOutcome& outcome) override {
    print_scan_summary(outcome);
    print_scan_done(outcome, scan_started_);
  }
  void profile_resolved(const flow::ResolvedProfile& resolved) override {
    // A profile without notes prints nothing, not even the label.
    if (resolved.overlay_notes) err(fmt::format("structure-style: {}\n", *resolved.overlay_notes));
  }
  void suggested(const flow::SuggestOutcome& outcome) override { print_suggest_outcome(outcome, false); }
  void planned(const flow::StructurePlanOutcome& outcome, const std::string& destination_root) override {
    print_structure_plan_outcome(outcome, destination_root, text_of(plan_path_));
  }
  void simulated(const flow::SimulateOutcome& outcome) override {
    // The structure-plan stage has listed the plan.
    if (print_simulation(outcome, false)) err("\n");
  }
  void execute_skipped(const std::expected<std::string, std::string>& ack) override {
    // When the acknowledgement could be computed, the hint holds the exact text to pass back. On
    // failure the error text is dropped and the general hint is printed instead.
    err(ack ? fmt::format("(dry) execute skipped \u2014 to apply: --execute --approval-ack \"{}\"\n", *ack)
            : std::string("(dry) execute skipped \u2014 pass --execute and the plan-bound --approval-ack to apply\n"));
  }
  void executed(const flow::ExecuteOutcome& outcome, const flow::RunPaths& paths) override {
    print_execution(outcome, text_of(paths.journal));
    err(fmt::format("journal: {}\n", text_of(paths.journal)));
  }
  void finished(const flow::RunArtifacts& artifacts, bool complete) override {
    // The block is built as one string and written by a single err call, which keeps its lines
    // together. It is printed for incomplete runs too, so their files can be found; only the
    // closing "done." depends on `complete`.
    const flow::RunPaths& paths = artifacts.paths;
    std::string text = "=== artifacts ===\n";
    text += fmt::format("run_dir:          {}\n", text_of(paths.run_dir));
    text += fmt::format("graph:            {}\n", text_of(paths.graph));
    text += fmt::format("summary:          {}\n", text_of(paths.summary));
    for (const fs::path& path : artifacts.top_documents) {
      text += fmt::format("{}: {}\n", text_of(path.filename()), text_of(path));
    }
    for (const fs::path& path : artifacts.documents) {
      text += fmt::format("{}:     {}\n", text_of(path.filename()), text_of(path));
    }
    text += fmt::format("plan.json:        {}\n", text_of(paths.plan));
    text += fmt::format("run_meta.json:    {}\n", text_of(paths.meta));
    err(text);
    if (complete) err("\ndone.\n");
  }

 private:
  std::chrono::steady_clock::time_point scan_started_ = std::chrono::steady_clock::now();
  fs::path plan_path_;
};

// An unset variable gives none, while one set to nothing gives an empty string, so the two stay
// distinct. The value is copied because a later change to the environment may invalidate getenv's
// pointer.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::expected<flow::OnceRequest, std::string> read_settings(const Args& args) {
  auto root = find_root(args);
  if (!root) return std::unexpected(std::string(usage_line()));
  flow::OnceOptions options;
  options.root = *root;
  options.mode = flag_value(args, "--mode");
  options.destination_root = flag_value(args, "--destination-root");
  options.preset = flag_value(args, "--preset");
  options.acknowledgement = flag_value(args, "--approval-ack");
  options.approved_by = flag_value(args, "--approved-by");
  options.execute = has_flag(args, "--execute");
  options.include_review = has_flag(args, "--include-review");
  options.structure = structure_choice(args);
  // USER comes before HOME by position. Both have the same type, so swapping them would still
  // compile.
  return flow::resolve_once_request(options, {environment_value("USER"), environment_value("HOME")});
}

}  // namespace

// An empty argument list prints the help but still counts as a failure, unlike an explicit help
// request, which succeeds.
CommandResult handle_once(const Args& args) {
  if (args.empty()) {
    fmt::print("{}", help_text());
    std::fflush(stdout);
    return std::unexpected(std::string("ROOT is required"));
  }
  // Only the first argument is compared, so a ROOT folder named help has to be written as ./help.
  if (args.front() == "-h" || args.front() == "help" || args.front() == "--help") {
    fmt::print("{}", help_text());
    std::fflush(stdout);
    return {};
  }
  auto request = read_settings(args);
  if (!request) return std::unexpected(request.error());
  OncePrinter printer;
  return flow::run_once(*request, printer);
}

}  // namespace cli
