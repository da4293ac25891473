#include "flow/scan.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "flow/stage_summary.h"
#include "flow/output_paths.h"
#include "flow/staged_outputs.h"
#include "graph/open_graph_store.h"
#include "graph/store_error.h"
#include "graph/store_lock.h"
#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/json_read.h"
#include "kit/json_tree.h"
#include "kit/json_write.h"
#include "kit/own_files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "policy/resolve_bundle.h"
#include "report/generate.h"
#include "report/report_files.h"
#include "report/report_schema.h"
#include "report/schema_validation.h"
#include "report/stats_json.h"
#include "report/summary.h"
#include "scan/walk/resource_shortage.h"
#include "scan/walk/walk_ahead.h"

namespace flow {
namespace {

namespace fs = std::filesystem;

std::unexpected<ScanError> failed(std::string text) { return std::unexpected(ScanError{ScanErrorKind::Failed, std::move(text), {}}); }

// The atomic writer's options for a staged output, which is written whole
// into the folder the scan holds for it, by its name there. Neither the
// file nor its folder is flushed then: the promotion flushes every staged
// file before it takes its final name and the folder after the rename
// (kit::sync_and_rename), and a staged file that never gets promoted is
// thrown away.
kit::AtomicWriteOptions staged_write_options() {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  options.sync_file = false;
  options.sync_dir = false;
  return options;
}

std::string staged_write_failure(const std::string& path, const kit::AtomicWriteError& error, const char* what) {
  return fmt::format("failed to write {} {}: {}", what, kit::utf8_lossy(path), error.system_message);
}

// Written through the folder the scan opened and judged for it.
std::expected<void, std::string> write_staged(const OutputFolders& folders, const fs::path& path,
                                              std::string_view text, const char* what) {
  const graph::FileAt at = folders.at(path);
  kit::AtomicWriteOptions options = staged_write_options();
  options.dir_fd = at.folder;
  options.shown_path = at.path.native();
  if (auto written = kit::atomic_write(at.name.native(), text, options); !written) {
    return std::unexpected(staged_write_failure(path.native(), written.error(), what));
  }
  return {};
}

std::string report_files_failure(const report::ReportFileError& e, const StagedScanOutputs& staged) {
  using Step = report::ReportFileStep;
  switch (e.step) {
    case Step::Generate: return fmt::format("failed to generate report json: {}", e.error.to_string());
    case Step::Validate: return fmt::format("report schema validation failed: {}", e.error.to_string());
    case Step::Render: return fmt::format("failed to render report html: {}", e.error.to_string());
    case Step::WriteJson: return staged_write_failure(staged.report_json.value_or("").native(), *e.write, "report json");
    case Step::WriteHtml: return staged_write_failure(staged.report_html.value_or("").native(), *e.write, "report html");
  }
  return e.error.to_string();
}

// The statistics document with the scan's own seven members, keys sorted.
std::expected<std::string, std::string> stats_document(const std::string& generated, const std::string& root,
                                                       std::uint64_t elapsed_ms, const std::string& summary_path,
                                                       const std::string& db_path,
                                                       scan::pipeline::StageProfile profile) {
  auto parsed = kit::json::parse(generated);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  kit::json::OrderedTree doc = kit::json::to_tree(*parsed);
  if (!doc.is_object()) return std::unexpected(std::string("run statistics are not a JSON object"));
  const std::string profile_text(scan::pipeline::profile_name(profile));
  doc["target_root"] = root;
  doc["elapsed_ms"] = elapsed_ms;
  doc["summary_path"] = summary_path;
  doc["db_path"] = db_path;
  doc["stage_profile"] = profile_text;
  doc["pipeline_stage"] = profile_text;
  doc["derived_phases_complete"] = profile == scan::pipeline::StageProfile::Full;
  // The generated members are sorted at every level; the added ones join
  // them in key order.
  std::map<std::string, kit::json::OrderedTree> sorted;
  for (auto& [key, value] : doc.items()) sorted.emplace(key, value);
  kit::json::OrderedTree out = kit::json::OrderedTree::object();
  for (auto& [key, value] : sorted) out[key] = std::move(value);
  return kit::json::to_pretty(out);
}

std::string trimmed_lower(std::string_view text) { return kit::ascii_lower(kit::trim_unicode_whitespace(text)); }

std::unexpected<ScanError> cancelled_by_operator() {
  return std::unexpected(ScanError{ScanErrorKind::Cancelled, "scan cancelled by operator", {}});
}

// What holds the final database's store lock while the staged files take
// their final names: the database opened to read (when there is one to
// read), else the lock alone. Nothing when there is no database yet: no
// process holds one open then.
struct FinalDatabaseHold {
  graph::LockFile lock;
  std::optional<graph::GraphStore> store;
};

// Takes the store lock of the final database `db` when there is one,
// waiting as any command does while another process (a review, a reader)
// holds it; `stop` ends the wait. Refuses when that database holds a
// decision recorded since `turn_began`: replacing it would lose what the
// operator decided while the scan ran. A database that cannot be read there
// is replaced as before.
std::expected<FinalDatabaseHold, std::string> hold_final_database(const graph::FileAt& db, kit::Timestamp turn_began,
                                                                  const std::function<bool()>& stop) {
  FinalDatabaseHold hold;
  struct stat st {};
  const auto present = [&] { return ::fstatat(db.folder, db.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; };
  if (!present()) return hold;
  auto lock = graph::hold_lock_file(db, graph::lock_file_of(db), stop);
  if (!lock) return std::unexpected(lock.error());
  hold.lock = std::move(*lock);
  if (!present() || !S_ISREG(st.st_mode) || st.st_size == 0) return hold;
  auto store = graph::open_locked_graph_store(db, hold.lock);
  if (!store) return hold;
  if (auto decisions = store->list_user_decisions()) {
    const auto recorded =
        std::ranges::count_if(*decisions, [&](const graph::UserDecision& d) { return d.decided_at >= turn_began; });
    if (recorded > 0) {
      return std::unexpected(fmt::format(
          "refusing to replace {}: {} review decision(s) were recorded in it while this scan ran; they are kept "
          "there and nothing was replaced (make the plan from them, then scan again)",
          kit::utf8_lossy(db.path.native()), recorded));
    }
  }
  hold.store.emplace(std::move(*store));
  return hold;
}

}  // namespace

std::string path_scoped_volume_id(std::string_view path) {
  std::string slug;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += static_cast<char>(c);
    else if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
    else if (c == '_' || c == '-' || c == '/') slug += '-';
  }
  for (std::size_t at; (at = slug.find("--")) != std::string::npos;) slug.erase(at, 1);
  while (!slug.empty() && slug.front() == '-') slug.erase(0, 1);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return "root-" + slug;
}

std::expected<Preset, std::string> parse_preset(std::string_view value) {
  const std::string v = trimmed_lower(value);
  if (v.empty()) return std::unexpected(std::string("--preset requires a non-empty name"));
  if (v == "migration") return Preset::Migration;
  return std::unexpected(fmt::format("unknown --preset: {}. Supported: {}", v, "migration"));
}

scan::pipeline::PipelineOptions scan_pipeline_options(const policy::BundleConfig& bundle, std::optional<Preset> preset,
                                                std::uint32_t bpm_bucket_width, scan::pipeline::StageProfile profile,
                                                bool fresh) {
  scan::pipeline::PipelineOptions o;
  o.perceptual_duplicate_threshold = bundle.confidence.perceptual_duplicate_threshold;
  if (bundle.candidates) {
    o.size_candidate_min_bytes = bundle.candidates->size_candidate_min_bytes;
    o.size_candidate_max_group = bundle.candidates->size_candidate_max_group;
    o.max_groups_to_hash = bundle.candidates->max_groups_to_hash.value_or(200);
  }
  if (preset == Preset::Migration) {
    o.size_candidate_min_bytes = 256;
    o.size_candidate_max_group = 100;
    o.max_groups_to_hash = 400;
  }
  o.audio_bpm_bucket_width = bpm_bucket_width;
  o.stage_profile = profile;
  o.fresh = fresh;
  return o;
}

std::expected<policy::BundleConfig, std::string> resolve_bundle(const std::optional<std::string>& bundle_path) {
  std::vector<std::string> args;
  if (bundle_path) args = {"--bundle", *bundle_path};
  return policy::resolve_bundle(args);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  double ns = static_cast<double>(elapsed.count());
  if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f}\u00b5s", ns / 1e3);
  return fmt::format("{:.2f}ns", ns);
}

std::expected<void, std::string> check_scan_root(const std::string& target_root) {
  // A root the system cannot resolve is named with the part that fails,
  // never taken for the folder its text would suggest.
  if (auto place = kit::resolved_place(target_root); !place) {
    return std::unexpected(fmt::format("target root {}", place.error().text));
  }
  struct stat st;
  if (::stat(target_root.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("target root does not exist: {}", target_root));
  }
  // A quarantine is the program's own folder: a scan of one would find
  // nothing of the operator's. (A scan of an offload tier counts the
  // operator's files there and leaves the run's copies out.)
  std::error_code ec;
  const fs::path resolved = fs::canonical(target_root, ec);
  const std::string root = ec ? target_root : resolved.native();
  if (auto held = kit::held_place_of(root); held && held->quarantine) {
    return std::unexpected(fmt::format("target root is held by the program: {}; scan the folder around it",
                                       kit::utf8_lossy(kit::held_place_text(root, *held))));
  }
  return {};
}

namespace {

// The run; `releasing` takes the pipeline's working data, still being given
// back, as soon as the pipeline has ended (well or not).
std::expected<ScanOutcome, ScanError> run_scan_keeping(const ScanRequest& request, const ScanHooks& hooks,
                                                      std::shared_ptr<void>& releasing) {
  if (auto root = check_scan_root(request.target_root); !root) return failed(root.error());
  auto bundle = resolve_bundle(request.bundle_path);
  if (!bundle) return failed(bundle.error());

  FinalOutputPaths finals{request.summary_path, request.db_path, request.stats_path, request.report_json_path,
                          request.report_html_path};
  // Every output's folder is opened once, made and judged, and held to the
  // end: whatever the scan makes, moves or removes beside its outputs is
  // reached by its name there, never by its path again.
  auto opened_folders = OutputFolders::open(finals, request.held_folder_path, request.held_folder);
  if (!opened_folders) return failed(opened_folders.error());
  const OutputFolders& folders = *opened_folders;
  const graph::FileAt database = folders.at(finals.database);
  // The scans of one database take turns: a second one waits here, with the
  // store's notice and deadline, before it stages anything, and holds its
  // turn until its staged files are promoted or gone. Other commands read
  // the database meanwhile.
  auto turn = graph::hold_removable_lock_file(database, folders.at(scan_turn_lock_path(finals.database)));
  if (!turn) return failed(turn.error());
  const kit::Timestamp turn_began = kit::now_utc();
  // A promotion an earlier scan of this database began and did not end is
  // finished first (or undone, when it was being undone), so that its
  // outputs are one scan's again; then what an earlier scan of these
  // outputs left when its process was killed (a staged database may be
  // gigabytes) goes before this one stages its own.
  if (auto settled = graph::settle_promotion(promotion_scope(finals, folders)); !settled) {
    return failed(settled.error());
  } else if (*settled && hooks.line) {
    hooks.line(fmt::format("finished the promotion of an earlier scan that did not end: {}",
                           kit::utf8_lossy(graph::promotion_record_path(request.db_path).native())));
  }
  for (const fs::path& gone : remove_abandoned_staging(finals, folders)) {
    if (hooks.line) {
      hooks.line(fmt::format("removed a file left by an earlier scan that did not finish: {}",
                             kit::utf8_lossy(gone.native())));
    }
  }
  // Ctrl-C is caught from before the first staged file exists, so an
  // interrupt at any point leaves none of them behind.
  const scan::walk::CancelFlag cancel = install_scan_cancel_handler(scan::walk::make_cancel_flag());
  struct HandlerGuard {
    ~HandlerGuard() { uninstall_scan_cancel_handler(); }
  } handler_guard;
  StagedScanOutputs staged(finals, folders);

  std::error_code ec;
  const fs::path root = fs::canonical(request.target_root, ec);
  if (ec) return failed(fmt::format("failed to canonicalize {}: {}", request.target_root, ec.message()));
  const std::string root_text = kit::utf8_lossy(root.native());
  if (hooks.started) hooks.started();

  scan::walk::ScanConfig config;
  config.root = root;
  config.volume_id = path_scoped_volume_id(root_text);
  config.sacred = bundle->sacred_paths;
  config.mode = request.mode;
  config.quick_inventory_depth = bundle->cold_start ? bundle->cold_start->quick_inventory_depth : 2;
  config.hash_sample_threshold_bytes = bundle->scanning.hash_sample_threshold_bytes;
  config.hash_sample_head_bytes = bundle->scanning.hash_sample_head_bytes;
  config.hash_sample_tail_bytes = bundle->scanning.hash_sample_tail_bytes;
  config.last_used_budget = request.last_used_budget;
  config.probe_last_used = request.probe_last_used;
  // The scan's own files, when it writes them into the tree it scans, are
  // not part of it.
  config.left_out = scan_own_files(finals, folders, root);

  // The database a scan builds is new, so the walk needs nothing from it
  // (a checkpoint found there after all, in a file left by an earlier
  // process, makes the pipeline give this walk up and walk again): the walk
  // starts now, on a thread of its own, while the database opens here. Its
  // lines wait until the stage lines before them are out; when the open
  // fails, it is cancelled and waited for before the staged files go.
  scan::walk::ScanControls controls;
  controls.cancel = cancel;
  controls.lines = hooks.line;
  const auto started = std::chrono::steady_clock::now();
  scan::walk::WalkAhead walk_ahead(config, controls);

  // Every scan builds a new database in its staged file, closed and removed
  // on every failure path by the staged outputs' release. A failed open
  // leaves no lock file of its own behind either (one that was there
  // already, or that another process holds, stays).
  std::optional<graph::GraphStore> store;
  const graph::FileAt staged_database = folders.at(staged.database);
  const graph::FileAt staged_lock = graph::lock_file_of(staged_database);
  {
    struct stat lock_st {};
    const bool lock_was_there =
        ::fstatat(staged_lock.folder, staged_lock.name.c_str(), &lock_st, AT_SYMLINK_NOFOLLOW) == 0;
    auto opened = graph::open_graph_store(staged_database, graph::kScanCacheBytes, false, true);
    if (!opened) {
      if (!lock_was_there && !graph::is_lock_conflict(opened.error())) {
        ::unlinkat(staged_lock.folder, staged_lock.name.c_str(), 0);
      }
      return failed(opened.error());
    }
    store.emplace(std::move(*opened));
  }
  struct StoreCloser {
    std::optional<graph::GraphStore>& store;
    const graph::FileAt& lock;
    ~StoreCloser() {
      store.reset();
      ::unlinkat(lock.folder, lock.name.c_str(), 0);
    }
  } closer{store, staged_lock};

  scan::pipeline::PipelineOptions options = scan_pipeline_options(*bundle, request.preset, request.bpm_bucket_width,
                                                            request.profile, request.fresh);
  // The report keeps what it needs of the file nodes while the run still
  // holds them, rather than reading a million of them back afterwards: of
  // each record little more than its path, the graph's clusters being read
  // once the run has let go of its records. What the run's later stages
  // gave back is first returned to the system, so that what the report
  // keeps does not raise the scan's peak of memory.
  const bool reports = request.report_json_path || request.report_html_path;
  std::optional<std::expected<report::CapturedRecords, report::ReportError>> captured;
  if (reports) {
    options.final_records = [&](std::span<const scan::walk::FileRecord> records) {
      ::malloc_trim(0);
      captured.emplace(report::capture_records(
          records, [&cancel] { return scan_interrupt_received() || scan::walk::is_cancelled(cancel); }));
    };
  }
  if (hooks.pipeline_ready) hooks.pipeline_ready(options);

  if (scan_interrupt_received()) return cancelled_by_operator();  // while the database opened
  auto result =
      scan::pipeline::build_graph_with_controls(config, *store, options, controls, &walk_ahead);
  releasing = result ? std::move(result->releasing) : std::move(result.error().releasing);
  if (!result) {
    if (scan::walk::is_cancelled(controls.cancel)) return cancelled_by_operator();
    return failed(fmt::format("pipeline failed: {}", result.error().text()));
  }
  // What the folders where runs hold files made the walk leave out, named
  // before the outputs are made.
  if (hooks.line) {
    for (const std::string& line : report::summary::left_out_lines(result->stats)) hooks.line(line);
  }
  if (hooks.outputs_started) hooks.outputs_started();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Each output is made with an interrupt check (the interrupt itself, read
  // at once, or the cancel flag) between its steps and, for the report,
  // inside its reading of the graph; a heartbeat goes on while it is made.
  const std::function<bool()> interrupted = [&cancel] {
    return scan_interrupt_received() || scan::walk::is_cancelled(cancel);
  };
  const auto elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  // The report's graph is gathered beside the summary and statistics. What
  // it is gathered from stays here (a thread that could not be started
  // would have taken it along), and the gathering is done here, when it is
  // waited for, without a thread to be had.
  std::optional<report::CapturedRecords> taken;
  std::future<std::expected<report::GatheredGraph, report::ReportError>> gathering;
  if (captured && *captured) {
    taken.emplace(std::move(**captured));
    const auto gather = [&store, &interrupted, &taken] {
      return report::gather_graph_from_captured(*store, std::move(*taken), interrupted);
    };
    try {
      gathering = std::async(std::launch::async, gather);
    } catch (const std::exception&) {
      gathering = std::async(std::launch::deferred, gather);
    }
  }
  captured.reset();

  std::string summary_text;
  // The report's record, given back on a thread of its own once its files
  // are written; handed on with the run's working data.
  std::shared_ptr<void> report_releasing;
  struct HandOn {
    std::shared_ptr<void>& releasing;
    std::shared_ptr<void>& report;
    ~HandOn() {
      if (report) releasing = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
                      std::move(releasing), std::move(report));
    }
  } hand_on{releasing, report_releasing};
  // Declared before the heartbeat that reads it, so that it outlives it.
  scan::walk::StageMeter report_meter;
  std::optional<scan::walk::Heartbeat> heartbeat(std::in_place, "[outputs] summary", hooks.line);
  if (request.profile == scan::pipeline::StageProfile::Full) {
    auto summary = report::summary::generate_summary(*result, *store, false);
    if (!summary) return failed(summary.error().to_string());
    summary_text = std::move(*summary);
  } else {
    summary_text = generate_bounded_stage_summary(*result, request.profile);
  }
  if (request.preset == Preset::Migration) {
    summary_text = render_migration_preset_summary(summary_text, tally_migration_duplicates(*store));
  }
  // An interrupt is acted on between the steps that make the outputs too,
  // so Ctrl-C ends this phase without waiting for the rest of it.
  if (interrupted()) return cancelled_by_operator();
  if (hooks.summary_ready) hooks.summary_ready(summary_text);
  if (auto w = write_staged(folders, staged.summary, summary_text, "summary"); !w) return failed(w.error());
  if (interrupted()) return cancelled_by_operator();

  if (request.stats_path) {
    heartbeat.reset();
    heartbeat.emplace("[outputs] stats", hooks.line);
    auto generated = report::summary::generate_stats_json(*result);
    if (!generated) return failed(generated.error().to_string());
    auto doc = stats_document(*generated, root_text, elapsed_ms, request.summary_path, request.db_path,
                              request.profile);
    if (!doc) return failed(doc.error());
    if (auto w = write_staged(folders, *staged.stats, *doc, "stats"); !w) return failed(w.error());
  }
  if (interrupted()) return cancelled_by_operator();

  if (request.report_json_path || request.report_html_path) {
    heartbeat.reset();
    report_meter.begin(0, "bytes of report written");
    heartbeat.emplace("[outputs] report", hooks.line, &report_meter);
    // Each file by its name in the folder held for it.
    const std::optional<graph::FileAt> json_at =
        staged.report_json ? std::optional(folders.at(*staged.report_json)) : std::nullopt;
    const std::optional<graph::FileAt> html_at =
        staged.report_html ? std::optional(folders.at(*staged.report_html)) : std::nullopt;
    report::ReportFileTargets targets{json_at ? std::optional(json_at->name.native()) : std::nullopt,
                                      html_at ? std::optional(html_at->name.native()) : std::nullopt,
                                      request.report_schema_path,
                                      request.report_template_path,
                                      staged_write_options(),
                                      interrupted,
                                      [&report_meter](std::uint64_t bytes) { report_meter.add(bytes); },
                                      &report_releasing};
    if (json_at) targets.json_folder = json_at->folder;
    if (html_at) targets.html_folder = html_at->folder;
    // A report gathered from the scan's own records needs the store no
    // more: the store is closed on a thread of its own while it is written.
    std::optional<std::expected<report::GatheredGraph, report::ReportError>> gathered;
    if (gathering.valid()) gathered.emplace(gathering.get());
    std::future<void> closing;
    if (gathered && *gathered) {
      try {
        closing = std::async(std::launch::async, [&closer] { closer.store.reset(); });
      } catch (const std::exception&) {  // no thread: the store is closed later, here
      }
    }
    auto w = gathered && *gathered
                 ? report::write_report_files(*result, std::move(**gathered), root, elapsed_ms, targets)
                 : report::write_report_files(*result, *store, root, elapsed_ms, targets);
    if (closing.valid()) closing.get();
    gathered.reset();
    if (!w) {
      if (interrupted()) return cancelled_by_operator();
      return failed(report_files_failure(w.error(), staged));
    }
    if (interrupted()) return cancelled_by_operator();
  }
  heartbeat.reset();

  ScanOutcome outcome;
  outcome.file_count = result->stats.file_count;
  outcome.summary = std::move(summary_text);
  outcome.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  closer.store.reset();
  // An interrupt after the pipeline (while the summary and reports were
  // made) still cancels: nothing the operator had is replaced.
  if (interrupted()) return cancelled_by_operator();
  auto hold = hold_final_database(database, turn_began, interrupted);
  if (!hold) {
    if (interrupted()) return cancelled_by_operator();
    return failed(hold.error());
  }
  if (auto promoted = staged.promote(finals); !promoted) return failed(promoted.error());
  return outcome;
}

}  // namespace

std::expected<ScanOutcome, ScanError> run_scan(const ScanRequest& request, const ScanHooks& hooks) {
  std::shared_ptr<void> releasing;
  // A scan that ran short of file handles or memory stops: its staged
  // files are gone by the time the shortage gets here, and nothing the
  // operator had was replaced.
  auto outcome = [&]() -> std::expected<ScanOutcome, ScanError> {
    try {
      return run_scan_keeping(request, hooks, releasing);
    } catch (const scan::walk::ResourceShortage& e) {
      return failed(fmt::format("{}; the scan stopped there and replaced nothing", e.what()));
    }
  }();
  if (outcome) {
    outcome->releasing = std::move(releasing);
  } else {
    outcome.error().releasing = std::move(releasing);
  }
  return outcome;
}

}  // namespace flow
