/*
 * Takes a run from checked options to a plan and, when asked, to moved files, keeping what it
 * produces in one new folder. resolve_once_request turns option texts into a request without
 * making anything; run_once then calls the stages in a fixed order. They are joined by files named
 * in RunPaths: the scan fills the graph, suggest and structure_plan read it, and simulate, the
 * acknowledgement and execute read the plan file. An error from a stage ends the run at once, so
 * later stages can rely on the files before them. The observer is told of progress but cannot
 * change the order.
 */
#include "flow/once.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "flow/output_paths.h"
#include "kit/beneath.h"
#include "kit/json_write.h"
#include "kit/own_files.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/time.h"
#include "kit/try.h"
#include "kit/dir_sync.h"
#include "kit/uuid.h"
#include "packs/pack_move_plan.h"
#include "plan/plan_json.h"
#include "policy/protected_paths.h"

namespace flow {
namespace {

namespace fs = std::filesystem;

// Serves messages and run_meta.json. The stages get the run's paths through string() instead,
// because a lossy text may no longer name the same file.
std::string text_of(const fs::path& path) { return kit::utf8_lossy(path.native()); }

// The match is exact and case matters: "structure.md" is not taken.
bool is_document_name(const fs::path& name) { return name == "SUGGESTED_STRUCTURE.md" || name == "STRUCTURE.md"; }

// symlink_status looks at the entry itself, so a link to a directory is no directory here. That
// keeps walk_named inside the run folder and free of link cycles. An entry that cannot be examined
// also gives false and is then judged by its name alone.
bool is_directory_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// Why the structure plan must not go on when it would move a file of the
// run records (ROOT or the destination holds HOME); none otherwise. An
// unreadable plan is left to the simulate stage to report.
std::optional<std::string> touched_records(const RunPaths& paths) {
  // Read back from disk, so the check judges the same plan file that simulate and execute are
  // given later.
  auto plan = plan::load_plan_file(paths.plan.string());
  if (!plan) return std::nullopt;
  std::error_code ec;
  // The parent of the run folder is the receipts root, so the records of other runs are covered
  // too. It is made canonical because plan paths are compared with it as text: if HOME is /home/a,
  // a link to /data/a, a plan under /data/a would not match the /home/a spelling. If that fails,
  // the path as built is used.
  fs::path root = fs::canonical(paths.run_dir.parent_path(), ec);
  if (ec) root = paths.run_dir.parent_path();
  const std::string records = kit::utf8_lossy(root.native());
  auto touched = path_in_records(*plan, records);
  if (!touched) return std::nullopt;
  return fmt::format("the structure plan would move {} inside the run records under {}; choose a ROOT or "
                     "--destination-root that does not hold them",
                     *touched, records);
}

}  // namespace

fs::path receipts_root(const std::string& home) {
  return fs::path(home) / kit::kReceiptsStorePlace;
}

std::expected<RunFolder, std::string> allocate_run_dir(const fs::path& root, std::string_view stamp) {
  // The folder the runs are kept in is opened as every output's folder is
  // (judged, made through no link put on the way); the run's folder is
  // made in it, then opened where it was made, through no link, and held
  // for the run.
  auto held = open_output_folder(root.native());
  if (!held) return std::unexpected(fmt::format("create receipts root {}: {}", text_of(root), held.error()));
  // Two runs can share a stamp, so the name also takes the first eight characters of a fresh UUID:
  // a UUID starting "1a2b3c4d-" gives "{stamp}-1a2b3c4d". Each attempt draws a new one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = fmt::format("{}-{}", stamp, kit::new_uuid_v4().substr(0, 8));
    const fs::path candidate = root / name;
    // mkdirat creates the folder or fails in one step. Anything already under that name, even a
    // dangling link, gives EEXIST, so a run cannot take over another run's folder. The mode 0777
    // is narrowed by the process's umask.
    if (::mkdirat(held->fd(), name.c_str(), 0777) == 0) {
      // Flushes the parent folder before the run writes anything, so that the new folder's name
      // survives a crash along with its contents.
      kit::sync_dir_at(held->fd());
      policy::ProtectedPaths protection = policy::base_protected_paths();
      // Opened below the resolved path of the held folder, not below `root`, so links in `root`
      // are not followed a second time. The returned `dir` still uses the caller's spelling.
      auto run = policy::open_written_folder(protection, (fs::path(held->resolved()) / name).native(),
                                             policy::WrittenFolder::kOutput);
      if (!run) return std::unexpected(fmt::format("open run dir {}: {}", text_of(candidate), run.error()));
      return RunFolder{candidate, std::move(*run)};
    }
    // Only a taken name is worth another try; a missing permission or a full disk would fail the
    // same way with the next name.
    if (errno != EEXIST) {
      return std::unexpected(fmt::format("create run dir {}: {}", text_of(candidate), system_error_text(errno)));
    }
  }
  return std::unexpected(fmt::format("could not allocate a unique run dir under {} after 8 attempts", text_of(root)));
}

// The values fill RunPaths by position, and its fields share one type, so a swapped pair would
// compile and send a stage to the wrong file. Keep this order equal to the field order in the
// header.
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
                           const OnceRequest& request) {
  // The keys stand in alphabetical order by hand; nothing sorts them later, so a new member has to
  // be put in its place. Structure options that were not given are written as empty strings rather
  // than left out.
  const std::pair<std::string_view, std::string> members[] = {
      {"command", "once"},
      {"db", text_of(paths.graph)},
      {"destination_root", request.destination_root},
      {"journal", text_of(paths.journal)},
      {"mode", request.mode},
      {"plan", text_of(paths.plan)},
      {"run_dir", text_of(paths.run_dir)},
      {"schema", "vantrel-dorrik/skill-structure-loop/v1"},
      {"status", std::string(status)},
      {"structure_prompt", request.structure.prompt.value_or("")},
      {"structure_style", request.structure.style.value_or("")},
      {"structure_template", request.structure.template_path.value_or("")},
      {"target_root", request.target_root},
      {"ts", std::string(stamp)},
  };
  std::string text = "{\n";
  // The array's own size drives the loop, so adding a member needs no change here. With 14
  // members, indexes 0 to 12 end in a comma and index 13 does not, as JSON allows no trailing
  // comma.
  for (std::size_t i = 0; i < std::size(members); ++i) {
    text += "  " + kit::json::escape(members[i].first) + ": " + kit::json::escape(members[i].second);
    text += i + 1 < std::size(members) ? ",\n" : "\n";
  }
  text += "}";
  return text;
}

std::expected<void, std::string> write_once_meta(const kit::Beneath& run, const RunPaths& paths,
                                                 std::string_view stamp, std::string_view status,
                                                 const OnceRequest& request) {
  const std::string text = once_meta_text(paths, stamp, status, request);
  // Only the file name is taken from `paths`; the place comes from the held folder. The file
  // therefore lands in the folder this run made even if its path has come to lead elsewhere.
  if (auto written = write_output_in(run, paths.meta.filename().native(), text); !written) {
    return std::unexpected(fmt::format("write run_meta: {}", written.error()));
  }
  return {};
}

// Adds to `found` without clearing it, which lets the recursion share one list. A directory that
// itself bears a document name is walked, not listed.
void walk_named(const fs::path& dir, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Gives up on this folder only; the caller goes on with the next entry.
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (is_directory_entry(entry)) {
      walk_named(entry.path(), found);
    } else if (is_document_name(entry.path().filename())) {
      found.push_back(entry.path());
    }
  }
}

// A document directly in the run folder appears in both lists, since the walk starts there too.
// With SUGGESTED_STRUCTURE.md at the top and x/STRUCTURE.md below, top_documents has one entry and
// documents has two. A run folder that cannot be opened gives two empty lists, not an error.
RunArtifacts list_run_artifacts(const RunPaths& paths) {
  RunArtifacts artifacts{paths, {}, {}};
  std::error_code ec;
  fs::directory_iterator it(paths.run_dir, ec);
  if (!ec) {
    for (const fs::directory_entry& entry : it) {
      if (!is_directory_entry(entry) && is_document_name(entry.path().filename())) {
        artifacts.top_documents.push_back(entry.path());
      }
    }
  }
  walk_named(paths.run_dir, artifacts.documents);
  return artifacts;
}

// Compares path texts without touching the disk, so `records` must be spelled as the plan spells
// its paths; touched_records sees to that.
std::optional<std::string> path_in_records(const plan::ActionPlan& plan, const std::string& records) {
  for (const plan::PlannedAction& action : plan.actions) {
    // The source is tested before the target, so an action with both inside the records is
    // reported by its source. An action without a target is judged by its source alone.
    if (kit::path_starts_with(action.source_path.native(), records)) return kit::utf8_lossy(action.source_path.native());
    if (action.target_path && kit::path_starts_with(action.target_path->native(), records)) {
      return kit::utf8_lossy(action.target_path->native());
    }
  }
  return std::nullopt;
}

std::string simulate_blocked_text(const SimulateOutcome& outcome) {
  // With two issues the first line reads "simulate BLOCKED: 2 issue(s)" and the issue lines follow
  // below it.
  return fmt::format("simulate BLOCKED: {} issue(s)\n{}", outcome.result.issues.size(),
                     exec::executor::simulation_issue_lines(outcome.result, outcome.plan));
}

std::expected<OnceRequest, std::string> resolve_once_request(const OnceOptions& options,
                                                             const OnceEnvironment& environment) {
  // A ROOT the system cannot resolve (a link loop, ".." after a missing
  // name or a file) is refused as it is named.
  if (auto place = kit::resolved_place(options.root); !place) {
    return std::unexpected(fmt::format("ROOT {}", place.error().text));
  }
  std::error_code ec;
  // With an error code passed in, is_directory returns false instead of throwing, so a missing
  // ROOT gets the same message as one that is a plain file.
  if (!fs::is_directory(options.root, ec)) {
    return std::unexpected(fmt::format("ROOT is not a directory: {}", options.root));
  }
  const fs::path canonical = fs::canonical(options.root, ec);
  if (ec) return std::unexpected(fmt::format("canonicalize ROOT: {}", ec.message()));

  OnceRequest request;
  request.target_root = kit::utf8_lossy(canonical.native());
  // Without --mode the request keeps its default, "quick". The words are compared exactly, so
  // "Full" is refused. run_once relies on this check, because it treats an unknown word as quick.
  if (options.mode) {
    if (*options.mode != "quick" && *options.mode != "metadata" && *options.mode != "full") {
      return std::unexpected(fmt::format("mode must be quick|metadata|full (got: {})", *options.mode));
    }
    request.mode = *options.mode;
  }
  request.destination_root = request.target_root;
  if (options.destination_root) {
    // Where the path leads as the system takes it, whether or not the
    // folder exists yet ("link/../new" is beside the link's target); one
    // the system cannot resolve is refused.
    VD_TRY_ASSIGN(const auto place, packs::resolve_folder_option(*options.destination_root, "--destination-root"));
    request.destination_root = kit::utf8_lossy(place.native());
  }
  request.execute = options.execute;
  request.include_review = options.include_review;
  // An empty USER (a container, cron) names nobody: "operator" stands in.
  const bool user_named = environment.user && !environment.user->empty();
  // value_or evaluates its argument even when --approved-by is given, so user_named has to guard
  // the dereference of an unset USER.
  request.operator_name = options.approved_by.value_or(user_named ? *environment.user : "operator");
  // Only the presence of an acknowledgement can be checked here. Whether it fits is decided in
  // run_once, once the plan it is bound to exists.
  if (request.execute && !options.acknowledgement) {
    return std::unexpected(
        "--execute requires --approval-ack \"<plan-bound ack>\"; run `once` without --execute first to obtain the "
        "exact ack for this plan");
  }
  // Left empty when none was given, which does no harm: run_once looks at it only on the execute
  // path.
  request.acknowledgement = options.acknowledgement.value_or("");
  if (options.preset) {
    VD_TRY_ASSIGN(auto parsed, parse_preset(*options.preset));
    request.preset = parsed;
  }
  request.structure = options.structure;
  if (!environment.home) return std::unexpected(std::string("HOME is not set"));
  request.home = *environment.home;
  return request;
}

std::expected<void, std::string> run_once(const OnceRequest& request, OnceObserver& observer) {
  // Only the template or else the style goes to the stages, as with the
  // commands themselves; the prompt adjusts either. It is read before
  // anything is made: a template that does not load leaves no run folder.
  StructureChoice structure = request.structure;
  if (structure.template_path) structure.style.reset();
  VD_TRY_ASSIGN(const ResolvedProfile profile, resolve_structure_profile(structure));

  // One stamp serves both the folder name and the "ts" member, so the two agree even when the run
  // takes long.
  const std::string stamp = kit::format_time(kit::now_utc(), "%Y%m%dT%H%M%SZ");
  VD_TRY_ASSIGN(auto run, allocate_run_dir(receipts_root(request.home), stamp));
  const RunPaths paths = run_paths(run.dir);
  // Called only after simulate, with the status then known. A run that ends earlier, say in the
  // scan, leaves its folder without run_meta.json.
  auto write_meta = [&](std::string_view status) { return write_once_meta(run.folder, paths, stamp, status, request); };

  observer.run_started(request, paths);
  observer.stage_started(OnceStage::Scan);
  ScanRequest scan;
  scan.target_root = request.target_root;
  scan.summary_path = paths.summary.string();
  scan.db_path = paths.graph.string();
  // Scan mode and stage profile are chosen separately: "metadata" gives ScanMode::Metadata with
  // the Project profile, "quick" gives Quick with Project, and only "full" raises both.
  scan.mode = request.mode == "full"       ? scan::walk::ScanMode::Full
              : request.mode == "metadata" ? scan::walk::ScanMode::Metadata
                                           : scan::walk::ScanMode::Quick;
  scan.profile = request.mode == "full" ? scan::pipeline::StageProfile::Full : scan::pipeline::StageProfile::Project;
  scan.preset = request.preset;
  scan.fresh = true;
  scan.stats_path = paths.stats.string();
  scan.report_json_path = paths.report_json.string();
  scan.report_html_path = paths.report_html.string();
  // The database and every output of the scan are made through the run's
  // folder, held since it was made.
  scan.held_folder_path = paths.run_dir.string();
  // A borrowed pointer: `run` has to stay alive and unmoved until run_scan returns.
  scan.held_folder = &run.folder;
  auto scanned = run_scan(scan, observer.scan_hooks(request));
  if (!scanned) {
    // A cancelled scan is told to the observer separately, yet still ends the run with an error
    // like other scan failures.
    if (scanned.error().kind == ScanErrorKind::Cancelled) observer.scan_cancelled();
    return std::unexpected(scanned.error().text);
  }
  observer.scanned(*scanned);

  observer.stage_started(OnceStage::Suggest);
  // The profile is resolved once but used by two stages that each move it into their request, so
  // each works on its own copy. The observer must be called before the move, while the copy is
  // still whole.
  ResolvedProfile suggest_profile = profile;
  observer.profile_resolved(suggest_profile);
  SuggestRequest suggestion;
  suggestion.target_root = request.target_root;
  suggestion.db_path = paths.graph.string();
  suggestion.output_dir = paths.run_dir.string();
  suggestion.scan_mode = request.mode;
  suggestion.profile = std::move(suggest_profile.profile);
  suggestion.profile_from_template = structure.template_path.has_value();
  VD_TRY_ASSIGN(auto suggested, suggest(suggestion));
  observer.suggested(suggested);

  observer.stage_started(OnceStage::StructurePlan);
  ResolvedProfile plan_profile = profile;
  observer.profile_resolved(plan_profile);
  StructurePlanRequest planning;
  planning.db_path = paths.graph.string();
  planning.destination_root = request.destination_root;
  planning.output_path = paths.plan.string();
  planning.include_review = request.include_review;
  planning.profile = std::move(plan_profile.profile);
  VD_TRY_ASSIGN(auto planned, structure_plan(planning));
  observer.planned(planned, request.destination_root);
  // Checked as soon as the plan file exists and whether or not execute was asked for, so a dry run
  // does not hand out an acknowledgement for such a plan.
  if (auto records = touched_records(paths)) return std::unexpected(*records);

  observer.stage_started(OnceStage::Simulate);
  auto simulated = simulate({paths.plan.string(), std::nullopt});
  if (simulated) observer.simulated(*simulated);
  // Two cases meet here: simulate could not run, or it ran and found issues. Both are recorded as
  // "simulate_blocked", but only the second has an outcome to show the observer. If the record
  // cannot be written, that error is returned in place of the simulation's.
  if (!simulated || !simulated->result.would_succeed) {
    if (auto written = write_meta("simulate_blocked"); !written) return written;
    observer.finished(list_run_artifacts(paths), false);
    return std::unexpected(simulated ? simulate_blocked_text(*simulated) : simulated.error());
  }

  auto ack = bound_acknowledgement(paths.plan.string());
  bool partial = false;
  if (!request.execute) {
    observer.execute_skipped(ack);
  } else {
    // The plan was made anew in this run, so a text from an earlier run passes only if it equals
    // the one bound to this plan. A mismatch returns before execute is called, with no file moved.
    if (ack && *ack != request.acknowledgement) {
      return std::unexpected(
          fmt::format("--approval-ack must equal \"{}\" for this plan (plan-bound)", *ack));
    }
    observer.stage_started(OnceStage::Execute);
    VD_TRY_ASSIGN(auto executed, execute({paths.plan.string(), paths.journal.string(), request.operator_name,
                                          request.acknowledgement, std::nullopt}));
    // Stopping early counts as partial even with no failed action: failed == 0 with `stopped` set
    // still gives true.
    partial = executed.failed != 0 || executed.stopped.has_value();
    observer.executed(executed, paths);
  }
  // A partial execute is also recorded as "executed" and finished as complete, since the run went
  // through its stages. The caller learns of the failures from the returned error, which starts
  // with kPartialPrefix.
  if (auto written = write_meta(request.execute ? "executed" : "simulated"); !written) return written;
  observer.finished(list_run_artifacts(paths), true);
  if (partial) {
    return std::unexpected(fmt::format("{}: some actions failed; the journal {} records them for rollback",
                                       kPartialPrefix, kit::utf8_lossy(paths.journal.native())));
  }
  return {};
}

}  // namespace flow
