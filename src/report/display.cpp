#include "report/display.h"

#include <algorithm>

#include <fmt/format.h>

#include "kit/path_text.h"
#include "kit/text.h"

namespace report {

std::string display_relative_path(std::string_view path, std::string_view root) {
  auto rest = kit::path_strip_prefix(path, root);
  if (!rest) return kit::utf8_lossy(path);
  if (rest->empty()) return "/";
  std::string text = kit::utf8_lossy(*rest);
  std::replace(text.begin(), text.end(), '\\', '/');
  return "/" + text;
}

}  // namespace report
