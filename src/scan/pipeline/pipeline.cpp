#include "scan/pipeline/pipeline.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "kit/background_release.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "policy/protected_paths.h"
#include "scan/detect/audio_cluster.h"
#include "scan/detect/derived_ahead.h"
#include "scan/walk/progress_line.h"
#include "scan/detect/project.h"
#include "scan/detect/temporal.h"
#include "scan/pipeline/checkpoint_entries.h"
#include "scan/walk/worker_pool.h"

namespace scan::pipeline {

std::string_view profile_name(StageProfile profile) {
  switch (profile) {
    case StageProfile::Full: return "full";
    case StageProfile::Scan: return "scan";
    case StageProfile::Report: return "report";
    case StageProfile::Project: return "project";
  }
  return "full";
}

std::optional<StageProfile> parse_profile(std::string_view name) {
  for (StageProfile p : {StageProfile::Full, StageProfile::Scan, StageProfile::Report, StageProfile::Project}) {
    if (profile_name(p) == name) return p;
  }
  return std::nullopt;
}

std::string PipelineError::text() const {
  switch (kind) {
    case Kind::Cancelled: return "pipeline cancelled";
    case Kind::Store: return "store error: " + detail;
    case Kind::Validation: return "validation error: " + detail;
    case Kind::InvalidConfig: return "invalid config: " + detail;
  }
  return "pipeline cancelled";
}

}  // namespace scan::pipeline

// ---- The run -------------------------------------------------------------

namespace scan::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t seconds_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// Runs `work` on a thread of its own (or here, at once, when no thread
// can be had) until join(), which the destructor also calls. An exception
// the work throws comes out of join().
class BesideThread {
 public:
  explicit BesideThread(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception&) {  // no thread, or no memory to start one
      run();  // here, its exception kept for join() all the same
    }
  }
  BesideThread(const BesideThread&) = delete;
  BesideThread& operator=(const BesideThread&) = delete;
  ~BesideThread() {
    if (thread_.joinable()) thread_.join();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() {
    try {
      work_();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  std::function<void()> work_;
  std::thread thread_;
  std::exception_ptr failure_;
};

PipelineError cancelled() { return {PipelineError::Kind::Cancelled, {}, {}}; }

// A store write stopped by the scan's cancel check is the run cancelled.
PipelineError store_error(const graph::StoreError& e) {
  if (e.kind == graph::StoreError::Kind::Cancelled) return cancelled();
  return {PipelineError::Kind::Store, e.message(), {}};
}

// Chunks of a staged batch to a commit: 16,000 clusters or edges; file
// nodes, a few hundred commits of 5,000 at a million files, keep a commit
// each (their pages, held until the commit, would add to the scan's peak).
constexpr std::size_t kStagedChunksPerCommit = 16;
constexpr std::size_t kStagedNodeChunksPerCommit = 1;

// How the pipeline writes a batch:
// - in key order: the staged database is promoted only after every stage
//   has succeeded, so which chunk holds which record cannot be seen, and
//   sorted chunks rewrite far fewer pages than chunks of random ids;
// - with no commit synchronised: a scan that dies part-way leaves a staged
//   database that is never promoted, so nothing need reach the disk before
//   the run's one durable commit after its last stage (each synchronised
//   commit costs the writer a wait on the disk, with nothing to gain);
// - stopped before its next chunk when the stage's watch says stop;
// - several chunks to a commit: with nothing synchronised, a commit only
//   costs the writer the pages it rewrites at the edge of the table and
//   the engine's own lists, so fewer of them leave more of its time to
//   the records (a transaction holds a few megabytes of pages at most);
// - with a unit (`what`), counted on the stage's meter as it is written.
graph::BatchWrite staged_batch(const walk::StepWatch& watch = {}, const char* what = nullptr,
                               std::size_t total = 0, std::size_t chunks_per_commit = kStagedChunksPerCommit) {
  graph::BatchWrite how{graph::BatchOrder::Key, graph::BatchSync::Deferred, {}, watch.stop};
  how.chunks_per_commit = chunks_per_commit;
  if (what && watch.meter) {
    watch.begin(total, what);
    how.progress = [meter = watch.meter](std::uint64_t written) { meter->set(written); };
  }
  return how;
}

// A stage's clusters, then its edges.
PipelineOutcome<void> persist_encoded_groups(const graph::GraphStore& store, const derived::EncodedGroups& groups,
                                             const walk::StepWatch& watch) {
  if (watch.stopped()) return std::unexpected(cancelled());
  if (auto r = store.put_encoded(groups.clusters, staged_batch(watch)); !r) {
    return std::unexpected(store_error(r.error()));
  }
  if (auto r = store.put_encoded(groups.edges, staged_batch(watch, "edges written", groups.edges.size())); !r) {
    return std::unexpected(store_error(r.error()));
  }
  return {};
}

// A named stage: the started line, a heartbeat every second with the
// count the body keeps on its watch's meter, the complete line (also after
// a failure, never after a cancellation: a cancelled stage is not done),
// and cancellation before and after. The watch's stop is the scan's cancel
// flag, for the body's long loops to ask.
template <typename T>
PipelineOutcome<T> stage(std::string_view name, const walk::ScanControls& controls,
                         const std::function<PipelineOutcome<T>(const walk::StepWatch&)>& body) {
  if (walk::is_cancelled(controls.cancel)) return std::unexpected(cancelled());
  walk::write_line(controls.lines, fmt::format("[pipeline] {} started", name));
  const Clock::time_point start = Clock::now();
  walk::StageMeter meter;
  const walk::StepWatch watch{[&cancel = controls.cancel] { return walk::is_cancelled(cancel); }, &meter};
  PipelineOutcome<T> outcome = [&] {
    walk::Heartbeat heartbeat(fmt::format("[pipeline] {}", name), controls.lines, &meter);
    return body(watch);
  }();
  if (walk::is_cancelled(controls.cancel) ||
      (!outcome && outcome.error().kind == PipelineError::Kind::Cancelled)) {
    return std::unexpected(cancelled());
  }
  walk::write_line(controls.lines,
                      fmt::format("[pipeline] {} complete | {}", name, kit::format_minutes_seconds(seconds_since(start))));
  return outcome;
}

// After a stage that gave back a large batch: the pages it held go back to
// the system, rather than staying with the allocator of the thread that
// freed them (where the stages after it, on other threads, could not use
// them). That is done beside the stages, on a thread of its own: handing
// back a heap that many threads left full of holes takes thousands of
// calls into the kernel, each of which stops every processor the process
// runs on (seconds on a busy machine), and the writes that follow need
// none of those pages. Each start waits for the one before: a trim left
// to run on into the later stages, whose work keeps every processor busy,
// cost more time in the kernel than that wait saves. The last is waited
// for when the owner goes.
class FreePagesGivenBack {
 public:
  void start() {
    giving_.reset();
    giving_.emplace([] { ::malloc_trim(0); });
  }

 private:
  std::optional<BesideThread> giving_;
};

PipelineOutcome<void> store_void(const graph::StoreResult<void>& r) {
  if (!r) return std::unexpected(store_error(r.error()));
  return {};
}

ScanStats make_stats(const walk::ScanResult& scan, StageProfile profile, std::span<const walk::FileRecord> nodes) {
  ScanStats s;
  s.root = kit::utf8_lossy(scan.root.native());
  s.scan_mode = scan.scan_mode;
  s.stage_profile = std::string(profile_name(profile));
  s.file_count = scan.file_count;
  s.dir_count = scan.dir_count;
  s.total_size_bytes = scan.total_size_bytes;
  s.total_allocated_bytes = scan.total_allocated_bytes;
  s.sparse_bytes = scan.sparse_bytes;
  s.sparse_file_count = scan.sparse_file_count;
  for (const auto& n : nodes) s.sacred_count += n.is_sacred ? 1 : 0;
  s.error_count = scan.errors.size();
  s.links_skipped = std::min<std::uint64_t>(scan.links_skipped, s.error_count);
  s.dirs_not_entered = scan.dirs_not_entered;
  s.held = scan.held;
  s.started_at = scan.started_at;
  s.completed_at = scan.finished_at;
  s.is_partial = !(profile == StageProfile::Full && scan.scan_mode == "full");
  return s;
}

void add_exact(PipelineResult& r, const duplicate::DuplicateStats& s) {
  r.exact_groups += s.groups;
  r.exact_total_files += s.total_files;
  r.space_recoverable_bytes += s.space_recoverable_bytes;
  r.exact_sacred_clusters += s.sacred_clusters;
}

// Project directories and migration artifacts: the last two derived stages
// of the full profile and the only ones of the project profile.
PipelineOutcome<void> run_project_stages(const graph::GraphStore& store, const walk::ScanConfig& config,
                                         const walk::ScanControls& controls, walk::FileRecords& files,
                                         derived::DerivedAhead& ahead, PipelineResult& result) {
  std::vector<walk::FileRecord>& nodes = files.records;
  auto projects =
      stage<void>("project_detection", controls, [&](const walk::StepWatch& watch) -> PipelineOutcome<void> {
        derived::ProjectFindings found = ahead.projects();
        result.project_dirs = found.dirs.size();
        return store_void(store.put_encoded(found.dirs, staged_batch(watch, "folders written", found.dirs.size())));
      });
  if (!projects) return projects;
  return stage<void>("migration_assessment", controls, [&](const walk::StepWatch& watch) -> PipelineOutcome<void> {
    auto artifacts = ahead.migration_artifacts();
    ahead.finish();  // the records change below
    if (artifacts.empty()) return {};
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = nodes.size(); i-- > 0;) index[nodes[i].id] = i;  // the first node of an id wins
    if (watch.stopped()) return std::unexpected(cancelled());
    std::vector<graph::FileNode> updates;
    for (const auto& artifact : artifacts) {
      if (artifact.assessment.classification == graph::Classification::MigrationArtifact) ++result.migration_artifacts;
      if (artifact.assessment.classification == graph::Classification::BackupSnapshot) ++result.backup_artifacts;
      auto it = index.find(artifact.node_id);
      if (it == index.end()) continue;
      walk::FileRecord& record = nodes[it->second];
      if (!record.assessment) record.assessment = files.keep(artifact.assessment);
      updates.push_back(walk::make_file_node(record, config.volume_id));
    }
    if (updates.empty()) return {};
    return store_void(store.put_file_nodes_batch(
        updates, staged_batch(watch, "file nodes written", updates.size(), kStagedNodeChunksPerCommit)));
  });
}

// Whether candidate confirmation looks at every size group: a metadata
// scan of at most 5 GiB or at most 5,000 files.
bool is_small_volume(const ScanStats& stats, std::size_t node_count) {
  return stats.scan_mode != "full" && (stats.total_size_bytes <= 5'368'709'120ull || node_count <= 5'000);
}

// The size-candidate groups of a scan and how many of them (the first ones)
// candidate confirmation hashes.
std::pair<std::vector<duplicate::CandidateDuplicateGroup>, std::size_t> candidate_groups(
    std::span<const walk::FileRecord> nodes, const PipelineOptions& options, const ScanStats& stats) {
  auto groups = is_small_volume(stats, nodes.size())
                    ? duplicate::detect_size_candidates_exhaustive(nodes)
                    : duplicate::detect_size_candidates(nodes, options.size_candidate_min_bytes,
                                                        options.size_candidate_max_group)
                          .groups;
  const std::size_t g = options.max_groups_to_hash;
  const std::size_t hashed = g == 0 || g >= groups.size() ? groups.size() : g;
  return {std::move(groups), hashed};
}

using CandidateGroups = std::pair<std::vector<duplicate::CandidateDuplicateGroup>, std::size_t>;

// The derived stages of the full and project profiles. `ahead` holds the
// candidate files' digests when they were hashed beside the earlier stages,
// and `ahead_groups` the candidate groups they were chosen from (sizes,
// extensions and paths, which no stage changes). The files the stages read
// again are opened through `listed`, the root the walk listed.
PipelineOutcome<void> run_derived_stages(const walk::ScanConfig& config, const graph::GraphStore& store,
                                         const PipelineOptions& options, StageProfile profile,
                                         const walk::ScanControls& controls, walk::FileRecords& files,
                                         PipelineResult& result, derived::DerivedAhead& found,
                                         duplicate::DigestsAhead& ahead, std::optional<CandidateGroups>& ahead_groups,
                                         const walk::ListedRoot& listed, FreePagesGivenBack& given_back) {
  if (profile == StageProfile::Project) return run_project_stages(store, config, controls, files, found, result);
  if (profile != StageProfile::Full) return {};
  std::span<const walk::FileRecord> nodes = files.records;
  std::uint64_t cluster_count = 0, edge_count = 0;
  std::unordered_set<std::string> exact_members;

  // The exact clusters are made (on the pool) while the audio stage, which
  // only reads the files' tags and changes their audio records, goes on
  // here; the exact stage takes them when its turn comes.
  // (Declared after what its thread uses; joined before any return.)
  std::optional<derived::ExactFindings> exact_found;
  BesideThread exact_ahead([&] { exact_found = found.exact(); });
  auto audio_stage =
      stage<void>("audio_metadata", controls, [&](const walk::StepWatch& watch) -> PipelineOutcome<void> {
        auto out = audio_cluster::extract_and_cluster_audio(files, config.volume_id, config.root,
                                                            options.audio_bpm_bucket_width, watch);
        if (!out) return std::unexpected(out.error());
        if (!out->updated_nodes.empty()) {
          if (auto r = store_void(store.put_file_nodes_batch(
                  out->updated_nodes, staged_batch(watch, "file nodes written", out->updated_nodes.size(),
                                                   kStagedNodeChunksPerCommit)));
              !r) {
            return r;
          }
        }
        result.audio = out->counts;
        return persist_duplicate_result(store, out->clusters, out->edges, watch);
      });
  if (!audio_stage) return audio_stage;

  // The temporal clusters are encoded (a burst of a whole tree's files is
  // one cluster of a million members) beside the writes of the stages
  // before theirs, once the exact clusters are made: their stage then only
  // writes. (Declared after what its thread uses; joined before any return.)
  std::optional<derived::EncodedGroups> temporal_found;
  std::optional<BesideThread> temporal_ahead;
  auto exact = stage<void>("exact_duplicates", controls, [&](const walk::StepWatch& watch) -> PipelineOutcome<void> {
    exact_ahead.join();
    derived::ExactFindings r = std::move(*exact_found);
    exact_found.reset();
    temporal_ahead.emplace([&] { temporal_found = found.temporal(); });
    add_exact(result, r.stats);
    cluster_count += r.groups.clusters.size();
    edge_count += r.groups.edges.size();
    exact_members = std::move(r.members);
    return persist_encoded_groups(store, r.groups, watch);
  });
  if (!exact) return exact;
  given_back.start();

  auto perceptual =
      stage<void>("perceptual_duplicates", controls, [&](const walk::StepWatch& watch) -> PipelineOutcome<void> {
        derived::PerceptualFindings r = found.perceptual();
        result.perceptual_groups = r.stats.groups;
        result.perceptual_total_files = r.stats.total_files;
        result.perceptual_space_recoverable_bytes = r.stats.space_recoverable_bytes;
        result.perceptual_sacred_clusters = r.stats.sacred_clusters;
        cluster_count += r.groups.clusters.size();
        edge_count += r.groups.edges.size();
        return persist_encoded_groups(store, r.groups, watch);
      });
  if (!perceptual) return perceptual;

  auto temporal_stage =
      stage<void>("temporal_clusters", controls, [&](const walk::StepWatch& watch) -> PipelineOutcome<void> {
        if (!temporal_ahead) temporal_ahead.emplace([&] { temporal_found = found.temporal(); });
        temporal_ahead->join();
        derived::EncodedGroups r = std::move(*temporal_found);
        temporal_found.reset();
        result.temporal_clusters = r.clusters.size();
        edge_count += r.edges.size();
        return persist_encoded_groups(store, r, watch);
      });
  if (!temporal_stage) return temporal_stage;
  given_back.start();
  if (auto projects = run_project_stages(store, config, controls, files, found, result); !projects) return projects;

  const bool full_mode = result.stats.scan_mode == "full";
  const bool small_volume = is_small_volume(result.stats, nodes.size());
  auto confirm =
      stage<void>("candidate_confirmation", controls, [&](const walk::StepWatch& watch) -> PipelineOutcome<void> {
        if (full_mode) return {};
        duplicate::ReadyDigests ready = ahead.take();  // after which ahead_groups may be read
        auto [groups, hashed] =
            ahead_groups ? std::move(*ahead_groups) : candidate_groups(nodes, options, result.stats);
        if (groups.empty()) return {};
        auto confirmed = duplicate::confirm_candidates_with_hash(std::span(groups).first(hashed), nodes, exact_members,
                                                                 &ready, watch.stop, &listed);
        if (watch.stopped()) return std::unexpected(cancelled());
        result.candidate_groups.assign(std::make_move_iterator(groups.begin() + static_cast<std::ptrdiff_t>(hashed)),
                                       std::make_move_iterator(groups.end()));
        if (!confirmed.clusters.empty()) {
          if (auto stored = persist_duplicate_result(store, confirmed.clusters, confirmed.edges, watch); !stored) {
            return stored;
          }
        }
        result.confirmed_candidates = std::move(confirmed);
        return {};
      });
  if (!confirm) return confirm;

  for (const auto& g : result.candidate_groups) {
    result.candidate_total_files += g.file_count;
    result.candidate_potential_bytes += g.size_bytes * (g.file_count > 0 ? g.file_count - 1 : 0);
  }
  result.candidate_group_count = result.candidate_groups.size();
  if (result.confirmed_candidates) {
    add_exact(result, result.confirmed_candidates->stats);
    cluster_count += result.confirmed_candidates->clusters.size();
    edge_count += result.confirmed_candidates->edges.size();
  }
  const AudioStageCounts& audio = result.audio;
  result.total_clusters = cluster_count + result.temporal_clusters + audio.bpm_clusters + audio.key_clusters +
                          audio.genre_clusters;
  result.total_edges =
      edge_count + (audio.clustered_tracks > audio.bpm_clusters ? audio.clustered_tracks - audio.bpm_clusters : 0);
  result.verified = full_mode || (small_volume && result.candidate_groups.empty());
  return {};
}

}  // namespace

template <typename T>
PipelineOutcome<T> run_cancelable_pipeline_stage(std::string_view name, const walk::ScanControls& controls,
                                                 const std::function<PipelineOutcome<T>()>& body) {
  return stage<T>(name, controls, [&](const walk::StepWatch&) { return body(); });
}

template PipelineOutcome<void> run_cancelable_pipeline_stage<void>(std::string_view, const walk::ScanControls&,
                                                                   const std::function<PipelineOutcome<void>()>&);

void propagate_sacred_inheritance(walk::FileRecords& files, const policy::SacredPathConfig& sacred) {
  // The planners' predicate: what they leave alone is what the scan marks.
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  // The protecting folder's text, kept once for all the files below it.
  std::optional<std::string> kept_for;
  std::string_view kept_from;
  for (walk::FileRecord& node : files.records) {
    const std::string_view path = node.path.native();
    std::optional<std::string> by;
    const std::optional<std::string>* folder = &by;
    if (path.starts_with('/') && kit::is_plain_path(path)) {
      // Files come folder by folder: each folder is judged once and kept,
      // and the file pass judged each file itself.
      folder = &policy::folder_protection(protection, path);
    } else {
      by = policy::protecting_path(protection, path, policy::PathKind::File);
      if (by && *by == path) {
        node.is_sacred = node.sacred_direct = true;
        continue;
      }
    }
    if (!*folder) continue;
    node.is_sacred = true;
    if (kept_for != **folder) {
      kept_from = files.keep(kit::utf8_lossy(**folder));
      kept_for = **folder;
    }
    // A record's protection is its own, then the folder's.
    if (node.inherited_from.empty()) node.inherited_from = kept_from;
  }
}

PipelineOutcome<void> persist_duplicate_result(const graph::GraphStore& store,
                                               std::span<const graph::ClusterNode> clusters,
                                               std::span<const graph::Edge> edges,
                                               const walk::StepWatch& watch) {
  return persist_encoded_groups(store,
                                {graph::encode_batch(clusters, graph::BatchOrder::Key),
                                 graph::encode_batch(edges, graph::BatchOrder::Key)},
                                watch);
}

namespace {

// What a run holds from the walk to its end: the walk's result, then its
// records, taken from it.
struct Working {
  std::optional<walk::ScanResult> scanned;
  walk::FileRecords files;
};

// The stages after the walk, on `working`, which outlives every thread they
// start (those are joined before this returns).
PipelineOutcome<PipelineResult> run_stages(const walk::ScanConfig& config, const graph::GraphStore& store,
                                           const PipelineOptions& options, StageProfile profile,
                                           const walk::ScanControls& controls, const std::string& root_text,
                                           Working& working) {
  const walk::CancelFlag& cancel = controls.cancel;
  auto& scanned = working.scanned;
  // The walk's listing, many small blocks freed by many threads, was given
  // back as the file pass ended: its pages go back to the system while the
  // first stage writes.
  FreePagesGivenBack given_back;
  given_back.start();

  // The scan's files as compact records (scan/walk/file_record.h): the stages
  // read them, and each file node is made from its record only when the
  // write encodes it.
  walk::FileRecords& files = working.files;
  std::vector<walk::FileRecord>& nodes = files.records;
  PipelineResult result;
  // A metadata scan confirms its size candidates by reading them whole: the
  // choice of the groups and that reading start early, on threads of their
  // own, beside the graph writes of the stages before it, which keep the
  // calling thread busy. The stage still leaves out the members of exact
  // clusters and hashes any file not hashed ahead. (`ahead` is declared
  // after what its threads use, so that it stops and joins them first.)
  std::optional<CandidateGroups> ahead_groups;
  duplicate::DigestsAhead ahead;
  // The derived stages only read the nodes to find what they write: that
  // starts early too, on threads of its own, so that each stage, when its
  // turn comes, only writes what was found (see derived_ahead.h for what
  // the nodes may and may not undergo meanwhile).
  derived::DerivedAhead found;

  // The nodes' write, its first chunks encoded by the thread below.
  std::optional<graph::FileNodeBatch> node_batch;

  // The file pass made the records, in listing order. Once the scan is
  // cancelled the stages stop before they write, and the records are never
  // read.
  const std::function<bool()> stopped = [&cancel] { return walk::is_cancelled(cancel); };
  files = std::move(scanned->files);
  // The checkpoint is written straight from the records' texts, which
  // nothing changes until the records are given back.
  std::vector<graph::CheckpointEntryView> entries = checkpoint_entries(nodes);

  // The work ahead is started on a thread of its own while this thread
  // writes the checkpoint; both only read the members the checkpoint views.
  // The thread is joined before anything it fills is read here, and before
  // any return (it is declared after what it uses).
  auto prepare = [&] {
    propagate_sacred_inheritance(files, config.sacred);
    if (stopped()) return;
    result.stats = make_stats(*scanned, profile, nodes);
    // The first chunks of the nodes' write are encoded here, while the pool
    // is still free of the work started below.
    graph::FileNodeSource source;
    source.count = nodes.size();
    source.id = [&nodes](std::size_t i) { return nodes[i].id; };
    source.hash = [&nodes](std::size_t i) { return nodes[i].blake3_hash; };
    source.make = [&nodes, &config](std::size_t i, graph::FileNode& node) {
      walk::fill_file_node(nodes[i], config.volume_id, node);
    };
    node_batch.emplace(std::move(source), graph::BatchOrder::Key);

    if (profile == StageProfile::Full && result.stats.scan_mode != "full") {
      ahead.start(
          [&, stats = result.stats] {
            ahead_groups = candidate_groups(nodes, options, stats);
            const auto& [groups, hashed] = *ahead_groups;
            return duplicate::files_to_confirm(std::span(groups).first(hashed), nodes);
          },
          walk::usable_cpu_count(), [&cancel] { return walk::is_cancelled(cancel); }, scanned->listed_root);
    }
    if (profile == StageProfile::Full || profile == StageProfile::Project) {
      derived::AheadPlan plan;
      plan.groups = profile == StageProfile::Full;
      plan.exact_when_taken = true;
      // Only a metadata scan's candidate confirmation leaves out the members
      // of exact clusters; a full scan confirms nothing.
      plan.exact_members = result.stats.scan_mode != "full";
      plan.projects = true;
      plan.perceptual_threshold = options.perceptual_duplicate_threshold;
      plan.root = config.root;
      plan.volume_id = config.volume_id;
      plan.listed = scanned->listed_root;
      found.start(std::span<const walk::FileRecord>(nodes), std::move(plan),
                  [&cancel] { return walk::is_cancelled(cancel); });
    }
  };
  BesideThread preparing(prepare);

  // Like every write of the stages, the checkpoint's commit is not
  // synchronised: the run ends with one durable commit. The stage also
  // waits for the work started beside it (its heartbeat goes on meanwhile).
  auto saved = stage<void>("save_checkpoint", controls, [&](const walk::StepWatch& watch) {
    watch.begin(entries.size(), "checkpoint entries written");
    auto written = store_void(store.save_scan_checkpoint_views(
        root_text, entries, graph::BatchSync::Deferred, watch.stop,
        [&watch](std::uint64_t done) { watch.set(done); }));
    preparing.join();
    return written;
  });
  preparing.join();
  if (!saved) return std::unexpected(saved.error());
  entries = {};

  auto persisted =
      stage<void>("persist_file_nodes", controls, [&](const walk::StepWatch& watch) -> PipelineOutcome<void> {
        auto r = store.put_file_nodes_batch_cancelable(
            *node_batch, watch.stop,
            staged_batch(watch, "file nodes written", nodes.size(), kStagedNodeChunksPerCommit));
        node_batch.reset();
        return store_void(r);
      });
  if (!persisted) return std::unexpected(persisted.error());
  given_back.start();

  if (auto derived =
          run_derived_stages(config, store, options, profile, controls, files, result, found, ahead, ahead_groups,
                             scanned->listed_root, given_back);
      !derived) {
    return std::unexpected(derived.error());
  }
  // The detections are over (and the digests made ahead were taken by the
  // last stage): the records are what the store's nodes are made of.
  found.finish();
  // Every stage succeeded: what they wrote reaches the disk in one go. The
  // reader of the final records, which only reads, is shown them meanwhile
  // (the commit goes on beside it), before they are given back on a thread
  // of their own; a commit that fails still fails the run.
  graph::StoreResult<void> durable;
  if (options.final_records) {
    BesideThread committing([&] { durable = store.make_durable(); });
    options.final_records(nodes);
    committing.join();
  } else {
    durable = store.make_durable();
  }
  if (!durable) return std::unexpected(store_error(durable.error()));
  return result;
}

}  // namespace

PipelineOutcome<PipelineResult> build_graph_with_stage_profile_and_controls(const walk::ScanConfig& config,
                                                                            const graph::GraphStore& store,
                                                                            const PipelineOptions& options,
                                                                            StageProfile profile,
                                                                            const walk::ScanControls& controls,
                                                                            walk::WalkAhead* walk_ahead) {
  const walk::CancelFlag& cancel = controls.cancel;
  if (walk::is_cancelled(cancel)) return std::unexpected(cancelled());
  const std::string root_text = kit::utf8_lossy(config.root.native());

  std::optional<std::vector<graph::CheckpointEntry>> checkpoint;
  if (!options.fresh) {
    auto loaded = stage<void>("load_checkpoint", controls, [&](const walk::StepWatch&) -> PipelineOutcome<void> {
      auto r = store.load_scan_checkpoint(root_text);
      if (!r) return std::unexpected(store_error(r.error()));
      checkpoint = std::move(*r);
      return {};
    });
    if (!loaded) return std::unexpected(loaded.error());
  }
  auto cleared =
      stage<void>("clear_store", controls, [&](const walk::StepWatch&) { return store_void(store.clear_all()); });
  if (!cleared) return std::unexpected(cleared.error());

  if (walk_ahead && checkpoint) walk_ahead->give_up();
  auto walked = walk_ahead && !checkpoint ? walk_ahead->take()
                                          : walk::scan_with_controls(config, checkpoint, controls);
  checkpoint.reset();
  if (!walked) return std::unexpected(cancelled());

  // Whatever happens next, the working data goes back on a thread of its
  // own: a million nodes take seconds to free, and a cancelled scan should
  // not wait for that before it ends.
  auto working = std::make_unique<Working>();
  working->scanned = std::move(*walked);
  auto outcome = walk::is_cancelled(cancel) ? PipelineOutcome<PipelineResult>(std::unexpected(cancelled()))
                                               : run_stages(config, store, options, profile, controls, root_text,
                                                            *working);
  auto releasing = kit::release_in_background(std::move(working));
  if (outcome) {
    outcome->releasing = std::move(releasing);
  } else {
    outcome.error().releasing = std::move(releasing);
  }
  return outcome;
}

PipelineOutcome<PipelineResult> build_graph_with_controls(const walk::ScanConfig& config,
                                                          const graph::GraphStore& store,
                                                          const PipelineOptions& options,
                                                          const walk::ScanControls& controls,
                                                          walk::WalkAhead* walk_ahead) {
  return build_graph_with_stage_profile_and_controls(config, store, options, options.stage_profile, controls,
                                                     walk_ahead);
}

}  // namespace scan::pipeline
