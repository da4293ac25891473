// DerivedAhead: what the derived stages of a scan find (exact, perceptual
// and temporal groups, project directories, migration artifacts), worked
// out from the scan's file records on threads of their own while the
// calling thread writes the file nodes to the store. Each finding comes with its records
// already encoded for the store, so the stage that takes it only inserts
// and commits, in the order and chunks it always has.
//
// Thread rules: each taker runs at most once, after start has returned;
// the takers of different findings may run at once on different threads
// (the scan encodes the temporal clusters beside the exact stage's
// writes), and finish() runs after the last of them. A taker waits for its
// finding and passes on an exception the detection threw (or, for exact
// groups found when taken, finds them there). Until finish() has returned (or the instance is
// destroyed, which stops what has not begun and waits for the rest), the
// detections read the records' ids, paths, sizes, times, hashes,
// extensions, media sizes and protection: those must not change, nor the
// vector be resized; other members (the audio record, the assessment) may
// change.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "graph/records.h"
#include "graph/store.h"
#include "scan/detect/duplicate.h"
#include "scan/detect/project.h"
#include "scan/detect/temporal.h"
#include "scan/walk/file_record.h"
#include "scan/walk/scanner.h"

namespace scan::derived {

// The clusters and edges of one grouping stage, encoded in key order.
struct EncodedGroups {
  graph::EncodedBatch clusters;
  graph::EncodedBatch edges;
};

struct ExactFindings {
  duplicate::DuplicateStats stats;
  EncodedGroups groups;
  std::unordered_set<std::string> members;  // ids of every exact cluster's members, when planned
};

struct PerceptualFindings {
  duplicate::DuplicateStats stats;
  EncodedGroups groups;
};

struct ProjectFindings {
  graph::EncodedBatch dirs;  // in key order
};

// Which detections run, with what.
struct AheadPlan {
  bool groups = false;    // exact, perceptual and temporal groups
  bool projects = false;  // project directories and migration artifacts
  double perceptual_threshold = 0.95;
  std::filesystem::path root;
  std::string volume_id;
  // The exact clusters are made when taken (exact()), on the taker's
  // thread, not ahead: the largest of the findings is then not held while
  // the file nodes are written. Only their compact groups (the hash sort
  // and the look at each member's links) are found ahead.
  bool exact_when_taken = false;
  // Whether the exact findings list their members' ids (only a metadata
  // scan's candidate confirmation reads them).
  bool exact_members = true;
  // The root the walk listed: the files the groups read again are opened
  // through it (see duplicate::detect_exact_duplicates); by path without.
  std::optional<walk::ListedRoot> listed;
};

class DerivedAhead {
 public:
  DerivedAhead() = default;
  DerivedAhead(const DerivedAhead&) = delete;
  DerivedAhead& operator=(const DerivedAhead&) = delete;
  ~DerivedAhead();

  // Starts the planned detections side by side, from a thread of its own
  // (or, when no thread can be had, on the caller's, before this returns),
  // at low priority: they take the processors the node writes leave idle.
  // The exact groups, taken first, are found at the worker pool's priority.
  // `stop`, asked before each detection and inside the long ones, ends the
  // work early when true; what it leaves unfinished is then incomplete.
  void start(std::span<const walk::FileRecord> nodes, AheadPlan plan, std::function<bool()> stop);
  // The same over file nodes (records viewing them are kept meanwhile).
  void start(std::span<const graph::FileNode> nodes, AheadPlan plan, std::function<bool()> stop);

  ExactFindings exact();
  PerceptualFindings perceptual();
  // The temporal clusters are encoded when taken, on the taker's thread:
  // until then the finding holds no member list (see
  // temporal::find_temporal_clusters).
  EncodedGroups temporal();
  ProjectFindings projects();
  std::vector<project::MigrationArtifact> migration_artifacts();

  // Waits until the detections are over.
  void finish();

 private:
  void run(std::span<const walk::FileRecord> nodes, const AheadPlan& plan);
  // Settles every finding not settled yet with `thrown`.
  void fail_unsettled(std::exception_ptr thrown) noexcept;
  ExactFindings find_exact(std::span<const walk::FileRecord> nodes);
  ExactFindings make_exact(const duplicate::ExactGroups& groups);
  bool stopped() const;

  AheadPlan plan_;
  walk::FileRecords viewed_;
  std::function<bool()> stop_;
  std::span<const walk::FileRecord> nodes_;
  std::atomic<bool> exact_taken_{false};
  std::atomic<bool> halt_{false};
  std::promise<ExactFindings> exact_done_;
  std::promise<duplicate::ExactGroups> exact_groups_done_;
  std::future<duplicate::ExactGroups> exact_groups_;
  std::promise<PerceptualFindings> perceptual_done_;
  std::promise<temporal::TemporalFinding> temporal_done_;
  std::promise<ProjectFindings> projects_done_;
  std::promise<std::vector<project::MigrationArtifact>> artifacts_done_;
  std::future<ExactFindings> exact_;
  std::future<PerceptualFindings> perceptual_;
  std::future<temporal::TemporalFinding> temporal_;
  std::future<ProjectFindings> projects_;
  std::future<std::vector<project::MigrationArtifact>> artifacts_;
  std::thread thread_;
};

}  // namespace scan::derived
