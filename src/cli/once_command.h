// The once command: the whole structure loop in one run directory under the
// operator's home (scan, suggest, structure-plan, simulate and, only with
// --execute and the exact plan-bound acknowledgement, execute). Each stage is
// the command handler itself, called with an argument vector built here as
// if the operator had typed it. The pieces below are exposed for tests.
//
// Thread rules: main thread only (stages print and change the process's
// signal handling through the scan stage).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "plan/action_plan.h"

namespace cli::once {

// Leads the error text of a run whose execute stage left failed items; the
// dispatcher gives such a run the partial exit class.
inline constexpr std::string_view kPartialPrefix = "partial/rollback-needed";

// The usage line and the help text printed for "once", "once help".
std::string_view usage_line();
std::string help_text();

// ROOT: the first argument that is neither an option word nor the value of
// a value-taking option; none when every argument is one of those.
std::optional<std::string> find_root(const Args& args);

// HOME/.governance/receipts/vantrel-dorrik-execute.
std::filesystem::path receipts_root(const std::string& home);

// Creates the receipts root and then a fresh "{stamp}-{8 hex}" directory in
// it; up to 8 names are tried while they already exist.
std::expected<std::filesystem::path, std::string> allocate_run_dir(const std::filesystem::path& root,
                                                                   std::string_view stamp);

// The fixed paths of a run directory.
struct RunPaths {
  std::filesystem::path run_dir, graph, summary, stats, report_json, report_html, plan, journal, meta;
};
RunPaths run_paths(const std::filesystem::path& run_dir);

// The run_meta.json text: 14 string members in key order, one per line,
// no line break after the closing brace. The structure values are read
// from the once arguments.
std::string once_meta_text(const RunPaths& paths, std::string_view stamp, std::string_view status,
                           const std::string& target_root, const std::string& destination_root,
                           std::string_view mode, const Args& args);
// Writes that text to paths.meta; "write run_meta: {}" on failure.
std::expected<void, std::string> write_once_meta(const RunPaths& paths, std::string_view stamp,
                                                 std::string_view status, const std::string& target_root,
                                                 const std::string& destination_root, std::string_view mode,
                                                 const Args& args);

// Every non-directory entry named SUGGESTED_STRUCTURE.md or STRUCTURE.md
// below `dir`, depth first in listing order; unreadable parts are skipped.
void walk_named(const std::filesystem::path& dir, std::vector<std::filesystem::path>& found);
// The artifacts listing on standard error.
void print_once_artifacts(const RunPaths& paths);

// The first source or target path of the plan's actions that lies in
// `records` (the receipts root, which holds the graphs, plans and journals
// of every once run), or none. A plan that would move those files could
// take away the journal another run needs for its rollback.
std::optional<std::string> path_in_records(const plan::ActionPlan& plan, const std::string& records);

// The plan-bound acknowledgement of the plan file, or why there is none.
std::expected<std::string, std::string> bound_ack_from_plan_file(const std::string& plan_path);

}  // namespace cli::once
