// The staged scan pipeline: asks for a checkpoint of the root (none in the
// new store a scan builds), empties the store, scans the tree, saves the new
// checkpoint, writes the file nodes and runs the profile's derived stages,
// each announced to the scan's line sink (ScanControls::lines) with a
// heartbeat. Returns the counters the summary, statistics and report print.
//
// Thread rules: a run and every stage body execute on the calling thread,
// which hands per-file work (the scan itself, making file nodes) to the
// worker pool and waits for it; each named stage has one heartbeat thread
// for its duration; what the derived stages write is found on a thread of
// its own while the file nodes are written (scan/detect/derived_ahead.h);
// what a stage freed goes back to the system from a thread of its own, which
// the run waits for before it returns; the cancel flag and the line sink are
// the only state shared with the outside.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>
#include <filesystem>
#include <functional>

#include "graph/store.h"
#include "kit/time.h"
#include "policy/sacred_path.h"
#include "scan/detect/duplicate.h"
#include "scan/walk/file_record.h"
#include "scan/walk/scanner.h"
#include "scan/walk/walk_ahead.h"

namespace scan::pipeline {

enum class StageProfile { Full, Scan, Report, Project };

// "full", "scan", "report", "project".
std::string_view profile_name(StageProfile profile);
std::optional<StageProfile> parse_profile(std::string_view name);

struct PipelineOptions {
  double perceptual_duplicate_threshold = 0.95;
  std::uint64_t size_candidate_min_bytes = 1024;
  std::uint64_t size_candidate_max_group = 50;
  std::uint64_t max_groups_to_hash = 200;
  std::uint32_t audio_bpm_bucket_width = 5;
  StageProfile stage_profile = StageProfile::Full;
  bool fresh = false;
  // Shown the run's file records, in the run's order, once every stage has
  // written the nodes made of them, just before they are given back:
  // make_file_node of each is then exactly what the store holds (for a
  // reader that would otherwise list the nodes back). Runs on the calling
  // thread while the run's durable commit is made on another; the store
  // may be read meanwhile. A run whose commit then fails fails.
  std::function<void(std::span<const walk::FileRecord>)> final_records;
};

struct ScanStats {
  std::string root;
  std::string scan_mode;
  std::string stage_profile;
  std::uint64_t file_count = 0;
  std::uint64_t dir_count = 0;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t total_allocated_bytes = 0;
  std::uint64_t sparse_bytes = 0;
  std::uint64_t sparse_file_count = 0;
  std::uint64_t sacred_count = 0;
  std::uint64_t error_count = 0;
  std::uint64_t links_skipped = 0;  // of error_count: links not followed by design
  std::uint64_t dirs_not_entered = 0;
  // What the walk left out of the folders where runs hold files, and the
  // files of a passing shape it left out.
  std::vector<kit::HeldFiles::Tally> held;
  kit::Timestamp started_at;
  kit::Timestamp completed_at;
  bool is_partial = true;
};

// The audio stage's ten counters, in this order.
struct AudioStageCounts {
  std::uint64_t tracks_with_metadata = 0;
  std::uint64_t from_rekordbox = 0;
  std::uint64_t from_id3 = 0;
  std::uint64_t unresolved = 0;
  std::uint64_t bpm_clusters = 0;
  std::uint64_t clustered_tracks = 0;
  std::uint64_t key_clusters = 0;
  std::uint64_t genre_clusters = 0;
  std::uint64_t truth_conflicts = 0;
  std::uint64_t skipped_nonsense_bpm = 0;
};

struct PipelineResult {
  ScanStats stats;
  std::vector<duplicate::CandidateDuplicateGroup> candidate_groups;
  std::optional<duplicate::ConfirmedCandidateResult> confirmed_candidates;
  std::uint64_t exact_groups = 0;
  std::uint64_t exact_total_files = 0;
  std::uint64_t space_recoverable_bytes = 0;
  std::uint64_t exact_sacred_clusters = 0;
  std::uint64_t perceptual_groups = 0;
  std::uint64_t perceptual_total_files = 0;
  std::uint64_t perceptual_space_recoverable_bytes = 0;
  std::uint64_t perceptual_sacred_clusters = 0;
  std::uint64_t candidate_group_count = 0;
  std::uint64_t candidate_total_files = 0;
  std::uint64_t candidate_potential_bytes = 0;
  std::uint64_t temporal_clusters = 0;
  std::uint64_t project_dirs = 0;
  std::uint64_t migration_artifacts = 0;
  std::uint64_t backup_artifacts = 0;
  AudioStageCounts audio;  // tracks_with_metadata ... skipped_nonsense_bpm
  std::uint64_t total_edges = 0;
  std::uint64_t total_clusters = 0;
  bool verified = false;
  // The scan's working data (file nodes, the listing), still being given
  // back on a thread of its own while the caller writes the summary and
  // reports; the last copy of the result to go waits for that thread.
  std::shared_ptr<void> releasing;
};

struct PipelineError {
  enum class Kind { Cancelled, Store, Validation, InvalidConfig };
  Kind kind = Kind::Cancelled;
  std::string detail;
  // As PipelineResult::releasing: the working data of a run that failed
  // after its walk, still being given back.
  std::shared_ptr<void> releasing;

  // "pipeline cancelled", "store error: {}", "validation error: {}",
  // "invalid config: {}".
  std::string text() const;
};

template <typename T>
using PipelineOutcome = std::expected<T, PipelineError>;

// Runs one named stage: the started line, a heartbeat every second, the
// complete line (also after a failure, never after a cancellation), and
// cancellation before and after.
template <typename T>
PipelineOutcome<T> run_cancelable_pipeline_stage(std::string_view name, const walk::ScanControls& controls,
                                                 const std::function<PipelineOutcome<T>()>& body);

// Marks every record lying below a protected folder as the planners judge
// it (policy::ProtectedPaths: a sacred path, an application bundle, a
// ".git" folder or a Git working tree, above the scanned root too), the
// outermost such folder named as the one it inherits from. What a file is
// by itself was judged by the file pass. Reads the file system once per
// folder.
void propagate_sacred_inheritance(walk::FileRecords& files, const policy::SacredPathConfig& sacred);

// Stores a duplicate stage's clusters, then (only if that worked) its edges.
// No commit is synchronised (the scan's database is staged): a later
// GraphStore::make_durable makes them durable. The watch's stop is asked
// before each chunk (true ends the write as cancelled); its meter counts
// the edges written.
PipelineOutcome<void> persist_duplicate_result(const graph::GraphStore& store,
                                               std::span<const graph::ClusterNode> clusters,
                                               std::span<const graph::Edge> edges,
                                               const walk::StepWatch& watch = {});

// Runs the scan and the profile's stages into `store`. The stages' commits
// are not synchronised; once every stage has succeeded, one durable commit
// brings them all to stable storage, and a run that fails or is cancelled
// returns before it.
//
// With `walk_ahead` (a scan already running, without a checkpoint), the
// scan is that one, taken once the stages before it are done, unless a
// checkpoint was loaded: then the walk ahead is given up (none of its lines
// is printed) and the scan starts then, with the checkpoint. The caller
// keeps the walk ahead; dropping it untaken cancels it.
PipelineOutcome<PipelineResult> build_graph_with_stage_profile_and_controls(const walk::ScanConfig& config,
                                                                            const graph::GraphStore& store,
                                                                            const PipelineOptions& options,
                                                                            StageProfile profile,
                                                                            const walk::ScanControls& controls,
                                                                            walk::WalkAhead* walk_ahead = nullptr);

PipelineOutcome<PipelineResult> build_graph_with_controls(const walk::ScanConfig& config,
                                                          const graph::GraphStore& store,
                                                          const PipelineOptions& options,
                                                          const walk::ScanControls& controls,
                                                          walk::WalkAhead* walk_ahead = nullptr);

}  // namespace scan::pipeline
