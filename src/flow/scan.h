// The scan workflow: one run of the scan pipeline into a new graph database,
// then the summary, the run statistics, the schema-checked JSON report and
// the HTML report, every output staged beside its final path and promoted
// only when all of them were made (see staged_outputs.h). The front end
// parses the command line into a ScanRequest and prints what the hooks and
// the outcome carry; `once` runs the same function.
//
// Thread rules: main thread only; while the scan runs the process's
// interrupt handler only cancels the scan (see staged_outputs.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/beneath.h"
#include "policy/bundle.h"
#include "scan/pipeline/pipeline.h"
#include "scan/walk/scanner.h"

namespace flow {

// "root-" followed by a slug of the path: ASCII letters lower-cased, digits
// kept, "_", "-" and "/" as "-", everything else dropped, no "--", no
// leading or trailing "-".
std::string path_scoped_volume_id(std::string_view path);

enum class Preset { Migration };

// The preset named by a --preset value (trimmed, case-insensitive).
// Errors: "--preset requires a non-empty name", "unknown --preset: {}.
// Supported: migration".
std::expected<Preset, std::string> parse_preset(std::string_view value);

// The pipeline's tuning from the bundle, then the preset's fixed numbers.
scan::pipeline::PipelineOptions scan_pipeline_options(const policy::BundleConfig& bundle, std::optional<Preset> preset,
                                                std::uint32_t bpm_bucket_width, scan::pipeline::StageProfile profile,
                                                bool fresh);

// The bundle named by a --bundle path, or the compiled-in one.
std::expected<policy::BundleConfig, std::string> resolve_bundle(const std::optional<std::string>& bundle_path);

// "12.35s", "850.00ms", "3.20µs", "12.00ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

struct ScanRequest {
  std::string target_root;  // as typed; resolved by the file system
  std::string summary_path;
  std::string db_path;
  scan::walk::ScanMode mode = scan::walk::ScanMode::Quick;
  scan::pipeline::StageProfile profile = scan::pipeline::StageProfile::Full;
  std::optional<Preset> preset;
  bool fresh = false;
  std::uint32_t bpm_bucket_width = 5;
  std::optional<std::string> bundle_path;
  std::optional<std::string> stats_path;
  std::optional<std::string> report_json_path;
  std::optional<std::string> report_html_path;
  std::optional<std::string> report_schema_path;    // else the built-in schema
  std::optional<std::string> report_template_path;  // else the built-in template
  std::uint64_t last_used_budget = 500;
  bool probe_last_used = false;
  // A folder the caller opened as an output's folder is opened and holds
  // for a whole run (once's run folder): `held_folder_path` as the outputs
  // name it. The outputs that lie in it are made, moved and removed through
  // it rather than through the folder opened anew. Not owned.
  std::string held_folder_path;
  const kit::Beneath* held_folder = nullptr;
};

// Moments of a run the operator hears about while it goes on; any may be
// empty.
struct ScanHooks {
  std::function<void()> started;  // the root is resolved; the database is about to open
  std::function<void(const scan::pipeline::PipelineOptions&)> pipeline_ready;
  std::function<void(const std::string& summary)> summary_ready;  // before any output is written
  std::function<void()> outputs_started;  // the pipeline is done; the summary and reports are being made
  // Each line the scan has for the operator while it runs (walk, file pass,
  // stages, what could not be read), without its line feed; called from
  // any thread, at times from several at once.
  scan::walk::LineSink line;
};

struct ScanOutcome {
  std::string summary;
  std::uint64_t file_count = 0;
  std::chrono::nanoseconds elapsed{0};
  // The scan's working data, still being given back on a thread of its own
  // (see PipelineResult::releasing): dropping the last copy waits for it, so
  // a caller that ends the process next may keep it instead.
  std::shared_ptr<void> releasing;
};

enum class ScanErrorKind { Failed, Cancelled };

struct ScanError {
  ScanErrorKind kind = ScanErrorKind::Failed;
  std::string text;  // the command's failure text
  // As ScanOutcome::releasing, for a run that failed or was cancelled after
  // its walk.
  std::shared_ptr<void> releasing;
};

// The root of a scan must be there to be looked at: "target root {root}
// cannot be resolved: {part} ..." when the system cannot resolve it
// (kit::resolved_place: a link loop, ".." after a missing name or a file),
// "target root does not exist: {}" (the root as typed) when it cannot be
// reached; and outside every
// quarantine where a run holds files (kit/own_files.h), which is the
// program's own folder: "target root is held by the program:
// {kit::held_place_text}; scan the folder around it". A root on an offload
// tier is scanned: the run's copies are left out, and so is everything a
// run holds below the root (named on standard error and in the summary,
// report::summary::left_out_lines). The front end asks before it reads the other options;
// run_scan asks again.
std::expected<void, std::string> check_scan_root(const std::string& target_root);

std::expected<ScanOutcome, ScanError> run_scan(const ScanRequest& request, const ScanHooks& hooks = {});

}  // namespace flow
