// Temporal clusters: files modified in one burst. All file nodes are ordered
// by modification time and the sequence is cut wherever two neighbours lie
// further apart than a time window; every run of at least a minimum number
// of files becomes a TemporalGroup cluster with a TemporallyAssociatedWith
// edge between each pair of neighbours. Nothing here writes to the store.
//
// Thread rules: pure functions that share nothing but their arguments; the
// edges of a cluster are made on the worker pool while the caller waits.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "graph/records.h"
#include "graph/store.h"
#include "scan/walk/file_record.h"

namespace scan::temporal {

// A length of time in whole seconds plus nanoseconds (0 to 999,999,999).
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

struct TemporalConfig {
  Duration window;             // largest gap between neighbours of one cluster
  std::uint64_t min_files = 0; // smallest run that makes a cluster
};

// The window and minimum the scan pipeline uses: one day, three files.
inline constexpr TemporalConfig kPipelineConfig{{86'400, 0}, 3};

// Clusters and edges in time order.
struct TemporalClusterResult {
  std::vector<graph::ClusterNode> clusters;
  std::vector<graph::Edge> edges;
};

// One cluster and the edges between its neighbouring members.
struct TemporalCluster {
  graph::ClusterNode cluster;
  std::vector<graph::Edge> edges;
};

// Reads each node's id, modified_at and is_sacred; files with equal times keep
// their input order. Once `stop` answers true (asked between pieces of the
// work), what was found is given up and nothing is returned.
TemporalClusterResult detect_temporal_clusters(std::span<const walk::FileRecord> nodes, const TemporalConfig& config,
                                               const std::function<bool()>& stop = {});
TemporalClusterResult detect_temporal_clusters(std::span<const graph::FileNode> nodes, const TemporalConfig& config,
                                               const std::function<bool()>& stop = {});

// The clusters and edges detect_temporal_clusters finds, encoded for the
// store in key order: the clusters here, the edges each made and encoded
// only as their chunk is written (a burst of a million files never holds a
// million edges, nor their keys or encoding). The records must stay alive
// and unchanged until the edges are written or dropped.
struct EncodedTemporalClusters {
  graph::EncodedBatch clusters;
  graph::EncodedBatch edges;
};
EncodedTemporalClusters detect_temporal_clusters_encoded(std::span<const walk::FileRecord> nodes,
                                                         const TemporalConfig& config,
                                                         const std::function<bool()>& stop = {});

// The same found ahead of its write with the clusters not yet encoded:
// each cluster without its members, which `members` reads from the records
// (so a burst of a million files holds neither a million member strings
// nor their JSON until the clusters are written). Encoded, the clusters
// are those detect_temporal_clusters_encoded gives (ids aside, which are
// fresh each time).
struct TemporalFinding {
  std::vector<graph::ClusterNode> clusters;
  graph::ClusterMembers members;
  graph::EncodedBatch edges;
};
TemporalFinding find_temporal_clusters(std::span<const walk::FileRecord> nodes, const TemporalConfig& config,
                                       const std::function<bool()>& stop = {});
// The finding's clusters encoded for the store in key order.
graph::EncodedBatch encode_clusters(const TemporalFinding& finding);

// Builds the cluster of one run; `run` holds the members oldest first (an
// empty run gives an empty cluster and no edges).
TemporalCluster build_temporal_cluster(std::span<const walk::FileRecord* const> run);

// A span of whole seconds as "{}m" below an hour, "{}h" below a day, else
// "{}d" (truncated).
std::string duration_text(std::uint64_t seconds);

}  // namespace scan::temporal
