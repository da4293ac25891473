/*
 * Groups files whose modification times lie close together. detect_temporal_clusters sorts the
 * nodes by time, cuts the sequence wherever the gap between neighbours exceeds the window, and
 * passes each run that is long enough to build_temporal_cluster. That yields a cluster node plus a
 * chain of edges, which are gathered into one result. Until then the work is done on pointers into
 * the caller's nodes and spans over the sorted pointer list, so neither may change or move
 * meanwhile.
 */
#include "scan/temporal.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "kit/time.h"
#include "kit/uuid.h"

namespace temporal {
namespace {

using graph::FileNode;

// later - earlier for later >= earlier, without going through a 64-bit
// nanosecond count (which would overflow for gaps of centuries).
Duration gap_between(kit::Timestamp earlier, kit::Timestamp later) {
  auto seconds = static_cast<std::uint64_t>(later.seconds - earlier.seconds);
  std::uint32_t nanos = later.nanos;
  // Borrows a second when the fraction runs backwards: 10.9 s to 12.1 s starts as 2 s and becomes
  // 1 s plus 0.2 s. As later >= earlier, there is always a second to borrow.
  if (nanos < earlier.nanos) {
    seconds -= 1;
    nanos += 1'000'000'000u;
  }
  return {seconds, nanos - earlier.nanos};
}

// Strict, so a gap exactly as long as the window does not split a run.
bool longer_than(Duration a, Duration b) { return std::tie(a.seconds, a.nanos) > std::tie(b.seconds, b.nanos); }

// Half the confidence comes from size, full at ten members, and half from a short span. Four files
// across two and a half hours give 0.2 + 0.5 / 3, about 0.37; reaching one full hour already
// halves the time part.
double cluster_confidence(std::size_t members, std::uint64_t span_seconds) {
  double size_factor = std::min(static_cast<double>(members) / 10.0, 1.0) * 0.5;
  double time_factor = 0.5;
  if (span_seconds >= 3'600) {
    std::uint64_t hours = span_seconds / 3'600;
    time_factor = 0.5 * std::min(1.0 / static_cast<double>(hours + 1), 1.0);
  }
  return std::clamp(size_factor + time_factor, 0.0, 1.0);
}

std::string minute_text(kit::Timestamp t) { return kit::format_time(t, "%Y-%m-%d %H:%M"); }

}  // namespace

std::string duration_text(std::uint64_t seconds) {
  // Each unit is cut down, not rounded: 59 seconds read "0m" and 47 hours read "1d".
  if (seconds < 3'600) return fmt::format("{}m", seconds / 60);
  if (seconds < 86'400) return fmt::format("{}h", seconds / 3'600);
  return fmt::format("{}d", seconds / 86'400);
}

// Expects the run in ascending order of modification time, because the span and every gap are
// taken as later minus earlier.
TemporalCluster build_temporal_cluster(std::span<const FileNode* const> run) {
  if (run.empty()) return {};
  const FileNode& first = *run.front();
  const FileNode& last = *run.back();
  std::uint64_t span = gap_between(first.modified_at, last.modified_at).seconds;
  double k = cluster_confidence(run.size(), span);

  TemporalCluster out;
  out.edges.reserve(run.size() - 1);
  // Links neighbours only, so n files give n - 1 edges. Each edge carries the confidence of the
  // whole cluster, while its text states its own gap.
  for (std::size_t i = 0; i + 1 < run.size(); ++i) {
    Duration gap = gap_between(run[i]->modified_at, run[i + 1]->modified_at);
    out.edges.push_back({run[i]->id, run[i + 1]->id, graph::EdgeType::TemporallyAssociatedWith, k,
                         {fmt::format("modified within {} of each other", duration_text(gap.seconds))}});
  }

  graph::NodeAssessment assessment;
  // Closeness in time does not tell what the files are, so the confidence here speaks for the
  // grouping alone.
  assessment.classification = graph::Classification::Unknown;
  assessment.classification_confidence = k;
  assessment.source = graph::DecisionSource::DeterministicGraph;
  assessment.evidence = {{graph::EvidenceKind::TemporalSignal,
                          fmt::format("{} files modified within {} window", run.size(), duration_text(span)), k,
                          graph::DecisionSource::DeterministicGraph}};

  graph::ClusterNode& cluster = out.cluster;
  // A fresh random id on each call, so the same files get a different cluster id on every run.
  cluster.id = kit::new_uuid_v4();
  cluster.cluster_type = graph::ClusterType::TemporalGroup;
  for (const FileNode* member : run) {
    cluster.members.push_back(member->id);
    // One sacred member is enough to mark the whole cluster.
    cluster.contains_sacred = cluster.contains_sacred || member->is_sacred;
  }
  cluster.confidence = k;
  cluster.rationale = fmt::format("Temporal cluster: {} files, {} to {}", run.size(), minute_text(first.modified_at),
                                  minute_text(last.modified_at));
  cluster.assessment = std::move(assessment);
  return out;
}

TemporalClusterResult detect_temporal_clusters(std::span<const FileNode> nodes, const TemporalConfig& config) {
  TemporalClusterResult result;
  if (nodes.empty()) return result;

  // Sorting (time, input position) keys keeps equal times in input order and
  // never touches the large node records while sorting.
  std::vector<std::pair<kit::Timestamp, std::size_t>> keys;
  keys.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) keys.emplace_back(nodes[i].modified_at, i);
  std::sort(keys.begin(), keys.end());
  std::vector<const FileNode*> sorted;
  sorted.reserve(nodes.size());
  for (const auto& key : keys) sorted.push_back(&nodes[key.second]);

  // Cut the sequence into runs first, so the edge list is allocated once.
  std::vector<std::span<const FileNode* const>> runs;
  std::size_t edge_count = 0;
  auto close_run = [&](std::span<const FileNode* const> run) {
    // With min_files at 0 or 1, a lone file forms a cluster without edges.
    if (run.empty() || run.size() < config.min_files) return;
    runs.push_back(run);
    edge_count += run.size() - 1;
  };
  std::size_t run_start = 0;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // The window limits the gap between neighbours, not the whole span. With a ten-minute window,
    // files at minutes 0, 8, 16 and 40 give one run of three and one of a single file.
    if (longer_than(gap_between(sorted[i - 1]->modified_at, sorted[i]->modified_at), config.window)) {
      close_run(std::span(sorted).subspan(run_start, i - run_start));
      run_start = i;
    }
  }
  // No gap follows the last run, so the loop never closes it.
  close_run(std::span(sorted).subspan(run_start));

  result.clusters.reserve(runs.size());
  result.edges.reserve(edge_count);
  for (std::span<const FileNode* const> run : runs) {
    TemporalCluster built = build_temporal_cluster(run);
    result.clusters.push_back(std::move(built.cluster));
    result.edges.insert(result.edges.end(), std::make_move_iterator(built.edges.begin()),
                        std::make_move_iterator(built.edges.end()));
  }
  return result;
}

}  // namespace temporal
