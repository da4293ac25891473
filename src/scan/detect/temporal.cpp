#include "scan/detect/temporal.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "kit/time.h"
#include "kit/uuid.h"
#include "scan/walk/worker_pool.h"

namespace scan::temporal {
namespace {

using FileNode = walk::FileRecord;

// later - earlier for later >= earlier, without going through a 64-bit
// nanosecond count (which would overflow for gaps of centuries).
Duration gap_between(kit::Timestamp earlier, kit::Timestamp later) {
  auto seconds = static_cast<std::uint64_t>(later.seconds - earlier.seconds);
  std::uint32_t nanos = later.nanos;
  if (nanos < earlier.nanos) {
    seconds -= 1;
    nanos += 1'000'000'000u;
  }
  return {seconds, nanos - earlier.nanos};
}

bool longer_than(Duration a, Duration b) { return std::tie(a.seconds, a.nanos) > std::tie(b.seconds, b.nanos); }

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

// The unit ('m', 'h' or 'd') and whole count of units duration_text writes
// for a span of seconds.
std::pair<char, std::uint64_t> duration_step(std::uint64_t seconds) {
  if (seconds < 3'600) return {'m', seconds / 60};
  if (seconds < 86'400) return {'h', seconds / 3'600};
  return {'d', seconds / 86'400};
}

}  // namespace

std::string duration_text(std::uint64_t seconds) {
  const auto [unit, count] = duration_step(seconds);
  return fmt::format("{}{}", count, unit);
}

namespace {

// Edges and member ids are made on the worker pool this many at a time.
constexpr std::size_t kEdgesPerTask = 2048;
// The chunks of a found batch of edges encoded when it is made.
constexpr std::size_t kChunksEncodedAhead = 8;

// The evidence text of an edge, remembered for the last rounded gap:
// neighbours in one burst mostly share it.
class EvidenceText {
 public:
  const std::string& of(std::uint64_t gap_seconds) {
    const auto step = duration_step(gap_seconds);
    if (!last_ || step != last_step_) {
      last_step_ = step;
      last_ = fmt::format("modified within {} of each other", duration_text(gap_seconds));
    }
    return *last_;
  }

 private:
  std::pair<char, std::uint64_t> last_step_;
  std::optional<std::string> last_;
};

// The weight of a run's edges and its cluster's confidence.
double run_confidence(std::span<const FileNode* const> run) {
  return cluster_confidence(run.size(), gap_between(run.front()->modified_at, run.back()->modified_at).seconds);
}

// Fills edge `i` of a run: from member i to member i + 1.
void fill_temporal_edge(std::span<const FileNode* const> run, std::size_t i, double k, EvidenceText& evidence,
                        graph::Edge& edge) {
  Duration gap = gap_between(run[i]->modified_at, run[i + 1]->modified_at);
  edge.source = run[i]->id;
  edge.target = run[i + 1]->id;
  edge.edge_type = graph::EdgeType::TemporallyAssociatedWith;
  edge.weight = k;
  edge.evidence.assign(1, evidence.of(gap.seconds));
}

// Fills `cluster` and the `edges` of a run of at least one member (its
// run.size() - 1 edges, or none when `edges` is empty); edges and member
// ids are made on the worker pool.
void fill_temporal_cluster(std::span<const FileNode* const> run, graph::ClusterNode& cluster,
                           std::span<graph::Edge> edges, const std::function<bool()>& stop = {},
                           bool with_members = true) {
  const FileNode& first = *run.front();
  const FileNode& last = *run.back();
  std::uint64_t span = gap_between(first.modified_at, last.modified_at).seconds;
  double k = run_confidence(run);

  walk::worker_arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, edges.size(), kEdgesPerTask),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        if (stop && stop()) return;
                        EvidenceText evidence;
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          fill_temporal_edge(run, i, k, evidence, edges[i]);
                        }
                      });
  });

  graph::NodeAssessment assessment;
  assessment.classification = graph::Classification::Unknown;
  assessment.classification_confidence = k;
  assessment.source = graph::DecisionSource::DeterministicGraph;
  assessment.evidence = {{graph::EvidenceKind::TemporalSignal,
                          fmt::format("{} files modified within {} window", run.size(), duration_text(span)), k,
                          graph::DecisionSource::DeterministicGraph}};

  cluster.id = kit::new_uuid_v4();
  cluster.cluster_type = graph::ClusterType::TemporalGroup;
  if (with_members) {
    cluster.members.resize(run.size());
    walk::for_each_index(run.size(), kEdgesPerTask, [&](std::size_t i) { cluster.members[i] = run[i]->id; });
  }
  cluster.contains_sacred = std::any_of(run.begin(), run.end(), [](const FileNode* member) { return member->is_sacred; });
  cluster.confidence = k;
  cluster.rationale = fmt::format("Temporal cluster: {} files, {} to {}", run.size(), minute_text(first.modified_at),
                                  minute_text(last.modified_at));
  cluster.assessment = std::move(assessment);
}

}  // namespace

TemporalCluster build_temporal_cluster(std::span<const FileNode* const> run) {
  if (run.empty()) return {};
  TemporalCluster out;
  out.edges.resize(run.size() - 1);
  fill_temporal_cluster(run, out.cluster, out.edges);
  return out;
}

namespace {

// The file records in time order (equal times in input order) and the
// runs that make clusters, each a part of that order.
struct TemporalRuns {
  std::vector<const FileNode*> sorted;
  std::vector<std::span<const FileNode* const>> runs;
  std::size_t edge_count = 0;
};

TemporalRuns temporal_runs(std::span<const FileNode> nodes, const TemporalConfig& config) {
  TemporalRuns out;
  if (nodes.empty()) return out;
  std::vector<const FileNode*>& sorted = out.sorted;
  std::vector<std::span<const FileNode* const>>& runs = out.runs;
  std::size_t& edge_count = out.edge_count;

  // Sorting (time, input position) keys keeps equal times in input order and
  // never touches the large node records while sorting.
  std::vector<std::pair<kit::Timestamp, std::size_t>> keys;
  keys.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) keys.emplace_back(nodes[i].modified_at, i);
  std::sort(keys.begin(), keys.end());
  sorted.reserve(nodes.size());
  for (const auto& key : keys) sorted.push_back(&nodes[key.second]);

  // Cut the sequence into runs first, so the edge list is allocated once.
  auto close_run = [&](std::span<const FileNode* const> run) {
    if (run.empty() || run.size() < config.min_files) return;
    runs.push_back(run);
    edge_count += run.size() - 1;
  };
  std::size_t run_start = 0;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (longer_than(gap_between(sorted[i - 1]->modified_at, sorted[i]->modified_at), config.window)) {
      close_run(std::span(sorted).subspan(run_start, i - run_start));
      run_start = i;
    }
  }
  close_run(std::span(sorted).subspan(run_start));
  return out;
}

}  // namespace

TemporalClusterResult detect_temporal_clusters(std::span<const FileNode> nodes, const TemporalConfig& config,
                                               const std::function<bool()>& stop) {
  TemporalClusterResult result;
  if (stop && stop()) return result;
  const TemporalRuns found = temporal_runs(nodes, config);
  const auto& runs = found.runs;
  // Every run fills its cluster and its slice of the edges in place.
  result.clusters.resize(runs.size());
  result.edges.resize(found.edge_count);
  std::size_t first_edge = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (stop && stop()) return {};
    fill_temporal_cluster(runs[r], result.clusters[r], std::span(result.edges).subspan(first_edge, runs[r].size() - 1),
                          stop);
    first_edge += runs[r].size() - 1;
  }
  if (stop && stop()) return {};
  return result;
}

TemporalFinding find_temporal_clusters(std::span<const FileNode> nodes, const TemporalConfig& config,
                                       const std::function<bool()>& stop) {
  if (stop && stop()) return {};
  // What the members and edges are read from when they are written; the
  // finding keeps it.
  struct Made {
    TemporalRuns found;
    std::vector<double> weights;
    std::vector<std::size_t> first_edges;  // the index of each run's first edge

    // Edge e is edge e - first_edges[r] of the run r it falls in.
    std::pair<std::size_t, std::size_t> locate(std::size_t e) const {
      const auto r = static_cast<std::size_t>(std::upper_bound(first_edges.begin(), first_edges.end(), e) -
                                              first_edges.begin()) - 1;
      return {r, e - first_edges[r]};
    }
    std::span<const FileNode* const> run(std::size_t r) const { return found.runs[r]; }
  };
  auto made = std::make_shared<Made>();
  made->found = temporal_runs(nodes, config);
  const auto& runs = made->found.runs;
  TemporalFinding out;
  made->weights.resize(runs.size());
  made->first_edges.resize(runs.size());
  out.clusters.resize(runs.size());
  std::size_t first_edge = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (stop && stop()) return {};
    fill_temporal_cluster(runs[r], out.clusters[r], {}, {}, false);
    made->weights[r] = run_confidence(runs[r]);
    made->first_edges[r] = first_edge;
    first_edge += runs[r].size() - 1;
  }
  out.members.count = [made](std::size_t r) { return made->run(r).size(); };
  out.members.member = [made](std::size_t r, std::size_t k) { return made->run(r)[k]->id; };
  graph::EdgeSource source;
  source.count = made->found.edge_count;
  source.type = graph::EdgeType::TemporallyAssociatedWith;
  source.stop = stop;
  // The finding waits for its stage while the file nodes are written: a
  // few chunks encoded ahead are enough for the write to start at once,
  // where hundreds would be held (a few hundred bytes an edge) until then.
  source.chunks_encoded_ahead = kChunksEncodedAhead;
  source.source = [made](std::size_t e) {
    const auto [r, i] = made->locate(e);
    return made->run(r)[i]->id;
  };
  source.target = [made](std::size_t e) {
    const auto [r, i] = made->locate(e);
    return made->run(r)[i + 1]->id;
  };
  source.make = [made](std::size_t e, graph::Edge& edge) {
    const auto [r, i] = made->locate(e);
    thread_local EvidenceText evidence;
    fill_temporal_edge(made->run(r), i, made->weights[r], evidence, edge);
  };
  walk::worker_arena().execute([&] { out.edges = graph::encode_batch(std::move(source), graph::BatchOrder::Key); });
  if (stop && stop()) return {};
  return out;
}

graph::EncodedBatch encode_clusters(const TemporalFinding& finding) {
  graph::EncodedBatch out;
  walk::worker_arena().execute([&] {
    out = graph::encode_batch(std::span<const graph::ClusterNode>(finding.clusters), finding.members,
                              graph::BatchOrder::Key);
  });
  return out;
}

EncodedTemporalClusters detect_temporal_clusters_encoded(std::span<const FileNode> nodes,
                                                         const TemporalConfig& config,
                                                         const std::function<bool()>& stop) {
  TemporalFinding found = find_temporal_clusters(nodes, config, stop);
  if (stop && stop()) return {};
  return {encode_clusters(found), std::move(found.edges)};
}

TemporalClusterResult detect_temporal_clusters(std::span<const graph::FileNode> nodes, const TemporalConfig& config,
                                               const std::function<bool()>& stop) {
  return detect_temporal_clusters(walk::FileRecords::viewing(nodes).records, config, stop);
}

}  // namespace scan::temporal
