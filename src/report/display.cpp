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

// A plain path below a plain root, whose text after the root's is shown as
// it is.
bool plainly_below(std::string_view path, std::string_view root) {
  return path.size() > root.size() && path[root.size()] == '/' && path.starts_with(root) && kit::is_plain_path(path) &&
         kit::is_plain_path(root);
}

}  // namespace

std::string display_relative_path(std::string_view path, std::string_view root) {
  // Nearly every path shown is a plain path below a plain root.
  if (plainly_below(path, root)) return shown_rest(path.substr(root.size() + 1));
  auto rest = kit::path_strip_prefix(path, root);
  if (!rest) return kit::utf8_lossy(path);
  return shown_rest(*rest);
}

std::optional<std::string_view> display_relative_view(std::string_view path, std::string_view root) {
  // shown_rest of the text after the root's changes nothing of it when it
  // is UTF-8 with no backslash, and its leading "/" is the path's own.
  if (!plainly_below(path, root)) return std::nullopt;
  const std::string_view shown = path.substr(root.size());
  if (shown.find('\\') != std::string_view::npos || !kit::is_valid_utf8(shown)) return std::nullopt;
  return shown;
}

}  // namespace report
