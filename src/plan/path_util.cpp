/*
 * Splits path texts into components and bases rewriting, ordering and prefix tests on that one
 * split, so they agree on which texts are the same path. Only the text counts: ".." stays a
 * component and is not resolved against the name before it.
 */
#include "plan/path_util.h"

#include <algorithm>

namespace plan {

std::vector<PathComponent> path_components(std::string_view text) {
  std::vector<PathComponent> parts;
  std::size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    parts.push_back({PathComponent::Kind::Root, text.substr(0, 1)});
    pos = 1;
  }
  // False after a root, so "/./a" loses its "." while "./a" keeps it.
  bool first = parts.empty();
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (part == ".") {
      // Only a leading "." of a relative path is kept.
      if (first) parts.push_back({PathComponent::Kind::CurDir, part});
    } else if (part == "..") {
      parts.push_back({PathComponent::Kind::ParentDir, part});
    } else if (!part.empty()) {
      parts.push_back({PathComponent::Kind::Name, part});
    }
    first = false;
    pos = end + 1;
  }
  return parts;
}

std::string normalized_path_text(std::string_view text) {
  std::string out;
  for (const PathComponent& part : path_components(text)) {
    if (part.kind == PathComponent::Kind::Root) {
      out = "/";
      continue;
    }
    // No separator is added after the root, which gives "/a" and not "//a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += part.text;
  }
  return out;
}

// Differs from byte order: "a/b" comes before "a-b", since "a" is the leading part of "a-b".
std::strong_ordering compare_path_components(std::string_view a, std::string_view b) {
  std::vector<PathComponent> left = path_components(a);
  std::vector<PathComponent> right = path_components(b);
  return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(),
                                                right.end());
}

// The size test must come first, as std::equal reads lead.size() components of `whole`. An empty
// prefix leads every path.
bool path_starts_with(std::string_view path, std::string_view prefix) {
  std::vector<PathComponent> whole = path_components(path);
  std::vector<PathComponent> lead = path_components(prefix);
  return lead.size() <= whole.size() && std::equal(lead.begin(), lead.end(), whole.begin());
}

}  // namespace plan
