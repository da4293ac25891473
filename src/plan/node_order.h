// The order in which graph nodes are handed to censuses and
// planners. The store lists nodes by their identifiers, which are random
// and new with every scan; in path order the same tree gives the same
// census, suggestions and plan (and so the same digests and plan checksum)
// after a fresh scan.
#pragma once

#include <vector>

#include "graph/records.h"

namespace plan {

// Stable sorts by path, component by component.
void sort_by_path(std::vector<graph::FileNode>& nodes);
void sort_by_path(std::vector<graph::DirectoryNode>& nodes);

}  // namespace plan
