#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "cli/handlers.h"
#include "cli/text_output.h"
#include "cli/once_command.h"
#include "exec/approval.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/time.h"
#include "kit/uuid.h"
#include "plan/plan_json.h"

namespace cli {
namespace once {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: vantrel-dorrik once <ROOT> [--mode quick|metadata|full] [--preset migration] "
    "[--destination-root <DIR>] [--structure-style media-archive|flat-type|greek-gods] "
    "[--structure-prompt \"\u2026\"] [--structure-template PATH] [--execute] "
    "[--approval-ack \"<plan-bound ack printed by this run>\"] [--approved-by <WHO>] [--include-review]";

constexpr std::string_view kValueOptions[] = {"--mode",          "--preset",          "--destination-root",
                                              "--structure-template", "--structure-style", "--structure-prompt",
                                              "--approval-ack",  "--approved-by"};

constexpr std::string_view kExecuteNeedsAck =
    "--execute requires --approval-ack \"<plan-bound ack>\"; run `once` without --execute first to obtain the "
    "exact ack for this plan";

void err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string text_of(const fs::path& path) { return kit::utf8_lossy(path.native()); }

bool is_value_option(std::string_view word) {
  for (std::string_view option : kValueOptions) {
    if (option == word) return true;
  }
  return false;
}

bool is_document_name(const fs::path& name) {
  return name == "SUGGESTED_STRUCTURE.md" || name == "STRUCTURE.md";
}

bool is_directory_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// The structure options of suggest and structure-plan: the template, or
// else the style, then the prompt, each with its value as given to once.
void append_structure_options(const Args& args, Args& stage) {
  if (auto template_path = flag_value(args, "--structure-template")) {
    stage.insert(stage.end(), {"--structure-template", *template_path});
  } else if (auto style = flag_value(args, "--structure-style")) {
    stage.insert(stage.end(), {"--structure-style", *style});
  }
  if (auto prompt = flag_value(args, "--structure-prompt")) stage.insert(stage.end(), {"--structure-prompt", *prompt});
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

std::optional<std::string> find_root(const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (is_value_option(args[i])) {
      ++i;
    } else if (!args[i].starts_with('-')) {
      return args[i];
    }
  }
  return std::nullopt;
}

fs::path receipts_root(const std::string& home) {
  return fs::path(home) / ".governance" / "receipts" / "vantrel-dorrik-execute";
}

std::expected<fs::path, std::string> allocate_run_dir(const fs::path& root, std::string_view stamp) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("create receipts root {}: {}", text_of(root), ec.message()));
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path candidate = root / fmt::format("{}-{}", stamp, kit::new_uuid_v4().substr(0, 8));
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) {
      return std::unexpected(fmt::format("create run dir {}: {}", text_of(candidate), system_error_text(errno)));
    }
  }
  return std::unexpected(
      fmt::format("could not allocate a unique run dir under {} after 8 attempts", text_of(root)));
}

RunPaths run_paths(const fs::path& run_dir) {
  return {run_dir,
          run_dir / "graph.vorn",
          run_dir / "summary.md",
          run_dir / "stats.json",
          run_dir / "report.json",
          run_dir / "report.html",
          run_dir / "structure_plan.json",
          run_dir / "journal.json",
          run_dir / "run_meta.json"};
}

std::string once_meta_text(const RunPaths& paths, std::string_view stamp, std::string_view status,
                           const std::string& target_root, const std::string& destination_root,
                           std::string_view mode, const Args& args) {
  const std::pair<std::string_view, std::string> members[] = {
      {"command", "once"},
      {"db", text_of(paths.graph)},
      {"destination_root", destination_root},
      {"journal", text_of(paths.journal)},
      {"mode", std::string(mode)},
      {"plan", text_of(paths.plan)},
      {"run_dir", text_of(paths.run_dir)},
      {"schema", "vantrel-dorrik/skill-structure-loop/v1"},
      {"status", std::string(status)},
      {"structure_prompt", flag_value(args, "--structure-prompt").value_or("")},
      {"structure_style", flag_value(args, "--structure-style").value_or("")},
      {"structure_template", flag_value(args, "--structure-template").value_or("")},
      {"target_root", target_root},
      {"ts", std::string(stamp)},
  };
  std::string text = "{\n";
  for (std::size_t i = 0; i < std::size(members); ++i) {
    text += "  " + kit::json::escape(members[i].first) + ": " + kit::json::escape(members[i].second);
    text += i + 1 < std::size(members) ? ",\n" : "\n";
  }
  text += "}";
  return text;
}

std::expected<void, std::string> write_once_meta(const RunPaths& paths, std::string_view stamp,
                                                 std::string_view status, const std::string& target_root,
                                                 const std::string& destination_root, std::string_view mode,
                                                 const Args& args) {
  const std::string text = once_meta_text(paths, stamp, status, target_root, destination_root, mode, args);
  if (auto written = write_whole_text(paths.meta.native(), text); !written) {
    return std::unexpected(fmt::format("write run_meta: {}", written.error()));
  }
  return {};
}

void walk_named(const fs::path& dir, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (is_directory_entry(entry)) {
      walk_named(entry.path(), found);
    } else if (is_document_name(entry.path().filename())) {
      found.push_back(entry.path());
    }
  }
}

void print_once_artifacts(const RunPaths& paths) {
  std::string text = "=== artifacts ===\n";
  text += fmt::format("run_dir:          {}\n", text_of(paths.run_dir));
  text += fmt::format("graph:            {}\n", text_of(paths.graph));
  text += fmt::format("summary:          {}\n", text_of(paths.summary));
  std::error_code ec;
  fs::directory_iterator it(paths.run_dir, ec);
  if (!ec) {
    for (const fs::directory_entry& entry : it) {
      if (!is_directory_entry(entry) && is_document_name(entry.path().filename())) {
        text += fmt::format("{}: {}\n", text_of(entry.path().filename()), text_of(entry.path()));
      }
    }
  }
  std::vector<fs::path> found;
  walk_named(paths.run_dir, found);
  for (const fs::path& path : found) text += fmt::format("{}:     {}\n", text_of(path.filename()), text_of(path));
  text += fmt::format("plan.json:        {}\n", text_of(paths.plan));
  text += fmt::format("run_meta.json:    {}\n", text_of(paths.meta));
  err(text);
}

std::optional<std::string> path_in_records(const plan::ActionPlan& plan, const std::string& records) {
  for (const plan::PlannedAction& action : plan.actions) {
    if (kit::path_starts_with(action.source_path.native(), records)) return kit::utf8_lossy(action.source_path.native());
    if (action.target_path && kit::path_starts_with(action.target_path->native(), records)) {
      return kit::utf8_lossy(action.target_path->native());
    }
  }
  return std::nullopt;
}

namespace {

std::expected<plan::ActionPlan, std::string> read_plan_file(const std::string& plan_path) {
  std::ifstream in(plan_path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("failed to read plan {}: {}", plan_path, system_error_text(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("failed to read plan {}: {}", plan_path, "read error"));
  auto plan = plan::plan_from_json(text.str());
  if (!plan) return std::unexpected(fmt::format("invalid plan JSON: {}", plan.error()));
  return std::move(*plan);
}

}  // namespace

std::expected<std::string, std::string> bound_ack_from_plan_file(const std::string& plan_path) {
  auto plan = read_plan_file(plan_path);
  if (!plan) return std::unexpected(plan.error());
  auto ack = exec::executor::required_acknowledgement_for_plan(*plan);
  if (!ack) return std::unexpected(ack.error().display());
  return std::move(*ack);
}

}  // namespace once

namespace {

namespace fs = std::filesystem;
using namespace once;

// What the run found out before any stage ran.
struct OnceSettings {
  std::string target_root;  // canonical ROOT
  std::string destination_root;
  std::string mode;
  bool execute = false;
  bool include_review = false;
  std::optional<std::string> ack;
  std::string operator_name;
};

std::expected<OnceSettings, std::string> read_settings(const Args& args) {
  auto root = find_root(args);
  if (!root) return std::unexpected(std::string(usage_line()));
  std::error_code ec;
  if (!fs::is_directory(*root, ec)) return std::unexpected(fmt::format("ROOT is not a directory: {}", *root));
  const fs::path canonical = fs::canonical(*root, ec);
  if (ec) return std::unexpected(fmt::format("canonicalize ROOT: {}", ec.message()));

  OnceSettings settings;
  settings.target_root = kit::utf8_lossy(canonical.native());
  settings.mode = "quick";
  if (args.size() > 1) {
    if (auto mode = flag_value(args, "--mode")) {
      if (*mode != "quick" && *mode != "metadata" && *mode != "full") {
        return std::unexpected(fmt::format("mode must be quick|metadata|full (got: {})", *mode));
      }
      settings.mode = *mode;
    }
  }
  settings.destination_root = settings.target_root;
  if (auto destination = flag_value(args, "--destination-root")) {
    const fs::path resolved = fs::canonical(*destination, ec);
    settings.destination_root = ec ? *destination : kit::utf8_lossy(resolved.native());
  }
  settings.execute = has_flag(args, "--execute");
  settings.include_review = has_flag(args, "--include-review");
  settings.ack = flag_value(args, "--approval-ack");
  const char* user = std::getenv("USER");
  settings.operator_name = flag_value(args, "--approved-by").value_or(user != nullptr ? user : "operator");
  if (settings.execute && !settings.ack) return std::unexpected(std::string(kExecuteNeedsAck));
  return settings;
}

Args scan_stage(const OnceSettings& s, const RunPaths& p, const Args& args) {
  Args stage = {s.target_root,
                "--output",
                p.summary.string(),
                "--db",
                p.graph.string(),
                "--mode",
                s.mode,
                "--pipeline-stage",
                s.mode == "full" ? "full" : "project",
                "--stats",
                p.stats.string(),
                "--report-json",
                p.report_json.string(),
                "--report-html",
                p.report_html.string(),
                "--no-model",
                "--fresh"};
  if (auto preset = flag_value(args, "--preset")) stage.insert(stage.end(), {"--preset", *preset});
  return stage;
}

Args suggest_stage(const OnceSettings& s, const RunPaths& p, const Args& args) {
  Args stage = {s.target_root, "--db", p.graph.string(), "--output", p.run_dir.string(),
                "--scan-mode", s.mode, "--no-model"};
  append_structure_options(args, stage);
  return stage;
}

Args structure_plan_stage(const OnceSettings& s, const RunPaths& p, const Args& args) {
  Args stage = {"--db", p.graph.string(), "--destination-root", s.destination_root, "--output", p.plan.string()};
  if (s.include_review) stage.push_back("--include-review");
  append_structure_options(args, stage);
  return stage;
}

// Why the structure plan must not go on when it would move a file of the
// run records (ROOT or the destination holds HOME); none otherwise. An
// unreadable plan is left to the simulate stage to report.
std::optional<std::string> touched_records(const RunPaths& paths) {
  auto plan = read_plan_file(paths.plan.string());
  if (!plan) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(paths.run_dir.parent_path(), ec);
  if (ec) root = paths.run_dir.parent_path();
  const std::string records = kit::utf8_lossy(root.native());
  auto touched = path_in_records(*plan, records);
  if (!touched) return std::nullopt;
  return fmt::format("the structure plan would move {} inside the run records under {}; choose a ROOT or "
                     "--destination-root that does not hold them",
                     *touched, records);
}

// The run after its settings: stages, run_meta.json and the listing.
CommandResult run_stages(const OnceSettings& s, const Args& args) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(std::string("HOME is not set"));
  const std::string stamp = kit::format_time(kit::now_utc(), "%Y%m%dT%H%M%SZ");
  auto run_dir = allocate_run_dir(receipts_root(home), stamp);
  if (!run_dir) return std::unexpected(run_dir.error());
  const RunPaths paths = run_paths(*run_dir);
  auto write_meta = [&](std::string_view status) {
    return write_once_meta(paths, stamp, status, s.target_root, s.destination_root, s.mode, args);
  };

  err(fmt::format("=== once (skill structure loop) ===\ntarget:  {}\ndest:    {}\nmode:    {}\nrun_dir: {}\n\n--- scan ---\n",
                  s.target_root, s.destination_root, s.mode, kit::utf8_lossy(paths.run_dir.native())));
  if (auto scanned = handle_scan(scan_stage(s, paths, args)); !scanned) return std::unexpected(scanned.error());
  err("\n--- suggest ---\n");
  if (auto suggested = handle_suggest(suggest_stage(s, paths, args)); !suggested) {
    return std::unexpected(suggested.error());
  }
  err("\n--- structure-plan ---\n");
  if (auto planned = handle_structure_plan(structure_plan_stage(s, paths, args)); !planned) {
    return std::unexpected(planned.error());
  }
  if (auto records = touched_records(paths)) return std::unexpected(*records);
  err("\n--- simulate ---\n");
  if (auto simulated = handle_simulate({"--plan", paths.plan.string()}); !simulated) {
    if (auto written = write_meta("simulate_blocked"); !written) return written;
    print_once_artifacts(paths);
    return std::unexpected(simulated.error());
  }
  err("\n");

  auto ack = bound_ack_from_plan_file(paths.plan.string());
  bool partial = false;
  if (!s.execute) {
    err(ack ? fmt::format("(dry) execute skipped \u2014 to apply: --execute --approval-ack \"{}\"\n", *ack)
            : std::string("(dry) execute skipped \u2014 pass --execute and the plan-bound --approval-ack to apply\n"));
  } else {
    if (ack && *ack != *s.ack) {
      return std::unexpected(
          fmt::format("--approval-ack must equal \"{}\" for this plan (plan-bound; spec 2623101)", *ack));
    }
    err("--- execute ---\n");
    auto executed = handle_execute({"--plan", paths.plan.string(), "--journal", paths.journal.string(),
                                    "--approved-by", s.operator_name, "--approval-ack", *s.ack});
    if (!executed) return std::unexpected(executed.error());
    partial = executed->code == kExitPartial;
    err(fmt::format("journal: {}\n", kit::utf8_lossy(paths.journal.native())));
  }
  if (auto written = write_meta(s.execute ? "executed" : "simulated"); !written) return written;
  print_once_artifacts(paths);
  err("\ndone.\n");
  if (partial) {
    return std::unexpected(fmt::format("{}: some actions failed; the journal {} records them for rollback",
                                       kPartialPrefix, kit::utf8_lossy(paths.journal.native())));
  }
  return {};
}

}  // namespace

CommandResult handle_once(const Args& args) {
  if (args.empty()) {
    fmt::print("{}", help_text());
    std::fflush(stdout);
    return std::unexpected(std::string("ROOT is required"));
  }
  if (args.front() == "-h" || args.front() == "help" || args.front() == "--help") {
    fmt::print("{}", help_text());
    std::fflush(stdout);
    return {};
  }
  auto settings = read_settings(args);
  if (!settings) return std::unexpected(settings.error());
  return run_stages(*settings, args);
}

}  // namespace cli
