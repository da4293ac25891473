// The once workflow: the whole structure loop in a fresh run directory under
// the operator's home (scan, suggest, structure-plan, simulate and, only with
// the exact plan-bound acknowledgement, execute), recorded in the run's
// run_meta.json. Each stage is the same workflow function its own command
// runs; an observer hears of every stage so that the front end can print.
//
// Thread rules: main thread only (the scan stage changes the process's
// interrupt handling while it runs).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/act.h"
#include "flow/scan.h"
#include "flow/structure.h"
#include "kit/beneath.h"
#include "plan/action_plan.h"

namespace flow {

// Leads the error text of a run whose execute stage left failed items.
inline constexpr std::string_view kPartialPrefix = "partial/rollback-needed";

struct OnceRequest {
  std::string home;              // the operator's home: the run records live below it
  std::string target_root;       // canonical
  std::string destination_root;  // canonical when it could be resolved
  std::string mode = "quick";    // quick, metadata or full
  std::optional<Preset> preset;
  StructureChoice structure;
  bool include_review = false;
  bool execute = false;
  std::string acknowledgement;  // required when execute
  std::string operator_name;
};

// The option texts of a once run as the operator typed them, and the
// environment values it reads; resolve_once_request checks and resolves them.
struct OnceOptions {
  std::string root;  // the ROOT word
  std::optional<std::string> mode;
  std::optional<std::string> destination_root;
  std::optional<std::string> preset;
  std::optional<std::string> acknowledgement;
  std::optional<std::string> approved_by;
  bool execute = false;
  bool include_review = false;
  StructureChoice structure;
};

struct OnceEnvironment {
  std::optional<std::string> user;  // USER
  std::optional<std::string> home;  // HOME
};

// The request of a run: the root must be a directory and is made canonical;
// the destination defaults to the root and is made canonical when it can be;
// the operator is --approved-by, else USER when not empty, else "operator".
// Errors, in this order: "ROOT is not a directory: {}", "canonicalize ROOT:
// {}", "mode must be quick|metadata|full (got: {})", the --execute-needs-ack
// text, the preset's text, "HOME is not set".
std::expected<OnceRequest, std::string> resolve_once_request(const OnceOptions& options,
                                                             const OnceEnvironment& environment);

// HOME/.governance/receipts/vantrel-dorrik-execute.
std::filesystem::path receipts_root(const std::string& home);

// A run's folder, held open for the whole run as it was made and judged:
// the scan's outputs and run_meta.json are made through it.
struct RunFolder {
  std::filesystem::path dir;  // ROOT/{name}, as the run's paths name it
  kit::Beneath folder;
};

// Creates the receipts root and then a fresh "{stamp}-{8 hex}" directory in
// it (up to 8 names are tried while they already exist), made through the
// root's folder as opened and judged, then opened itself where it was made,
// with no link followed ("open run dir {dir}: {reason}").
std::expected<RunFolder, std::string> allocate_run_dir(const std::filesystem::path& root, std::string_view stamp);

// The fixed paths of a run directory.
struct RunPaths {
  std::filesystem::path run_dir, graph, summary, stats, report_json, report_html, plan, journal, meta;
};
RunPaths run_paths(const std::filesystem::path& run_dir);

// The run_meta.json text: 14 string members in key order, one per line,
// no line break after the closing brace; the structure values as given.
std::string once_meta_text(const RunPaths& paths, std::string_view stamp, std::string_view status,
                           const OnceRequest& request);
// Writes that text as run_meta.json through the run's folder (`run`, held
// for paths.run_dir); "write run_meta: {}" on failure.
std::expected<void, std::string> write_once_meta(const kit::Beneath& run, const RunPaths& paths,
                                                 std::string_view stamp, std::string_view status,
                                                 const OnceRequest& request);

// Every non-directory entry named SUGGESTED_STRUCTURE.md or STRUCTURE.md
// below `dir`, depth first in listing order; unreadable parts are skipped.
void walk_named(const std::filesystem::path& dir, std::vector<std::filesystem::path>& found);

// What a run leaves for the operator to read.
struct RunArtifacts {
  RunPaths paths;
  std::vector<std::filesystem::path> top_documents;  // structure documents directly in the run directory
  std::vector<std::filesystem::path> documents;      // every structure document below it (walk_named)
};
RunArtifacts list_run_artifacts(const RunPaths& paths);

// The first source or target path of the plan's actions that lies in
// `records` (the receipts root, which holds the graphs, plans and journals
// of every once run), or none. A plan that would move those files could
// take away the journal another run needs for its rollback.
std::optional<std::string> path_in_records(const plan::ActionPlan& plan, const std::string& records);

enum class OnceStage { Scan, Suggest, StructurePlan, Simulate, Execute };

// Hears of a run as it goes; every member does nothing by default.
class OnceObserver {
 public:
  virtual ~OnceObserver() = default;
  virtual void run_started(const OnceRequest&, const RunPaths&) {}
  virtual void stage_started(OnceStage) {}
  virtual ScanHooks scan_hooks(const OnceRequest&) { return {}; }
  virtual void scan_cancelled() {}
  virtual void scanned(const ScanOutcome&) {}
  virtual void profile_resolved(const ResolvedProfile&) {}
  virtual void suggested(const SuggestOutcome&) {}
  virtual void planned(const StructurePlanOutcome&, const std::string& destination_root) {}
  // A plan that may not run ends the run with `blocked` as its error.
  virtual void simulated(const SimulateOutcome&) {}
  // `acknowledgement` is the plan's, or why there is none.
  virtual void execute_skipped(const std::expected<std::string, std::string>& acknowledgement) {}
  virtual void executed(const ExecuteOutcome&, const RunPaths&) {}
  virtual void finished(const RunArtifacts&, bool complete) {}
};

// The text of a run stopped because the plan may not run.
std::string simulate_blocked_text(const SimulateOutcome& outcome);

std::expected<void, std::string> run_once(const OnceRequest& request, OnceObserver& observer);

}  // namespace flow
