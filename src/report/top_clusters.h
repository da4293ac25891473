// The report's top duplicate clusters: for each exact, perceptual or
// temporal cluster, its keeper, the other copies and their folders, the
// bytes at stake and a review checklist; the ten largest by size.
//
// Thread rules: pure function; any thread may call it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/records.h"
#include "report/report_records.h"

namespace report {

// What the selection reads of a file node.
struct ClusterMember {
  std::string_view path;
  std::uint64_t size = 0;
  bool is_sacred = false;
};

// File node id -> what the selection reads of that node. Ids and paths are
// views: what they view must outlive the index.
using FileIndex = std::unordered_map<std::string_view, ClusterMember>;

// The member as views of the node's own path.
ClusterMember cluster_member(const graph::FileNode& node);

// Whether clusters of the type can have an entry: exact, perceptual and
// temporal ones. Only their members and keepers need to be in the index.
bool has_top_cluster_entry(graph::ClusterType type);

// `clusters` in id order; members are resolved through `files`; paths are
// shown relative to `root`. At most 10 entries, largest first, equal sizes
// by canonical folder.
std::vector<ReportTopCluster> select_top_clusters(std::span<const graph::ClusterNode> clusters,
                                                  const FileIndex& files, std::string_view root);

}  // namespace report
