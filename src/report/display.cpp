#include "report/display.h"

#include <algorithm>

#include <fmt/format.h>

#include "kit/path_text.h"
#include "kit/text.h"

namespace report {

namespace {

// "/" and the rest below the root, made valid UTF-8 with "/" for "\\".
std::string shown_rest(std::string_view rest) {
  if (rest.empty()) return "/";
  std::string text;
  text.reserve(rest.size() + 1);
  text.push_back('/');
  if (kit::is_valid_utf8(rest)) {
    text.append(rest);
  } else {
    text.append(kit::utf8_lossy(rest));
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

std::string display_relative_path(std::string_view path, std::string_view root) {
  // A plain path below a plain root (nearly every path shown) is its text
  // after the root's, taken as it is.
  if (path.size() > root.size() && path[root.size()] == '/' && path.starts_with(root) && kit::is_plain_path(path) &&
      kit::is_plain_path(root)) {
    return shown_rest(path.substr(root.size() + 1));
  }
  auto rest = kit::path_strip_prefix(path, root);
  if (!rest) return kit::utf8_lossy(path);
  return shown_rest(*rest);
}

}  // namespace report
