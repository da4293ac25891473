/*
 * Reorders file and directory records in place by comparing their native path text with
 * kit::path_less; records with equal paths keep the order in which they arrived.
 */
#include "plan/node_order.h"

#include <algorithm>

#include "kit/path_text.h"

namespace plan {

void sort_by_path(std::vector<graph::FileNode>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const graph::FileNode& a, const graph::FileNode& b) {
    return kit::path_less(a.path.native(), b.path.native());
  });
}

void sort_by_path(std::vector<graph::DirectoryNode>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const graph::DirectoryNode& a, const graph::DirectoryNode& b) {
    return kit::path_less(a.path.native(), b.path.native());
  });
}

}  // namespace plan
