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
  std::string text;
  text.reserve(rest->size() + 1);
  text.push_back('/');
  if (kit::is_valid_utf8(*rest)) {
    text.append(*rest);
  } else {
    text.append(kit::utf8_lossy(*rest));
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace report
