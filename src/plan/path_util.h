// Component-wise path helpers used by move targets and the plan filter. Paths are compared by their components: repeated
// separators, a trailing separator and "." components inside a path make no
// difference; a leading "." stays. Pure functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plan {

// One path component. The root sorts before "." and "..", which sort before
// any name; names compare by their bytes.
struct PathComponent {
  enum class Kind { Root, CurDir, ParentDir, Name };
  Kind kind = Kind::Name;
  std::string_view text;  // the component's bytes ("/" for the root)

  auto operator<=>(const PathComponent& other) const {
    if (auto c = kind <=> other.kind; c != 0) return c;
    return text.compare(other.text) <=> 0;
  }
  bool operator==(const PathComponent& other) const = default;
};

// The components of a path text; the views point into `text`.
std::vector<PathComponent> path_components(std::string_view text);

// The path rewritten from its components (a/b, a//b and a/./b/ give a/b).
std::string normalized_path_text(std::string_view text);

// Orders two paths by their first differing component; a path that is the
// leading part of the other comes first.
std::strong_ordering compare_path_components(std::string_view a, std::string_view b);

// True when every component of `prefix` leads `path` (/a is a prefix of /a
// and /a/b, not of /ab).
bool path_starts_with(std::string_view path, std::string_view prefix);

}  // namespace plan
