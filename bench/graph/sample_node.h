// A file node shaped like those of a real scan, for the graph benchmarks.
#pragma once

#include <string>

#include "graph/records.h"

namespace graph_bench {

// Builds one file node purely from the index, which varies the id, paths, size and name tokens
// while the other fields stay fixed, so equal indexes give equal nodes.
inline graph::FileNode sample_node(int i) {
  graph::FileNode node;
  // The large addend keeps the last group at twelve digits: index 5 ends in 100000000005.
  node.id = "6f0c2a9e-3b1d-4f7a-9c55-" + std::to_string(100000000000 + i);
  node.path = "/Volumes/Archive/Projects/2023/client-work/final_renders/shot_" + std::to_string(i) + ".mov";
  node.relative_path = "Projects/2023/client-work/final_renders/shot_" + std::to_string(i) + ".mov";
  node.size = 123456789 + i;
  node.allocated_size = 123457536;
  node.blake3_hash = std::string(64, 'a');
  node.mime_type = "video/quicktime";
  node.created_at = kit::Timestamp{1700000000, 250000000};
  node.modified_at = kit::Timestamp{1700000100, 0};
  node.extension = "mov";
  node.filename_tokens = {"shot", std::to_string(i), "mov"};
  node.volume_id = "root-Archive";
  return node;
}

}  // namespace graph_bench
