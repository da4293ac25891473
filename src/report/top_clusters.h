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

// File node id -> file node; the ids are views of the nodes' own, so the
// nodes must outlive the index.
using FileIndex = std::unordered_map<std::string_view, const graph::FileNode*>;

// `clusters` in id order; members are resolved through `files`; paths are
// shown relative to `root`. At most 10 entries, largest first, equal sizes
// by canonical folder.
std::vector<ReportTopCluster> select_top_clusters(std::span<const graph::ClusterNode> clusters,
                                                  const FileIndex& files, std::string_view root);

}  // namespace report
