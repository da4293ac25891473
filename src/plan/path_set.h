// Ordered sets of path texts compared component by component ("a//b" and
// "a/b/" are the same member, and a folder sorts right before everything
// below it). Plain values; one thread at a time.
#pragma once

#include <set>
#include <string>

#include "kit/path_text.h"

namespace plan {

struct PathTextLess {
  bool operator()(const std::string& a, const std::string& b) const { return kit::path_less(a, b); }
};

using PathTextSet = std::set<std::string, PathTextLess>;

// True when some member lies strictly below `folder`.
inline bool holds_path_below(const PathTextSet& set, const std::string& folder) {
  auto it = set.lower_bound(folder);
  if (it != set.end() && kit::compare_paths(*it, folder) == 0) ++it;
  return it != set.end() && kit::path_starts_with(*it, folder);
}

}  // namespace plan
