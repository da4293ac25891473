#include "kit/scanned_root.h"

namespace kit {

std::string_view path_below_scanned_root(std::string_view path, std::string_view relative) {
  if (relative.empty() || relative.size() >= path.size() || !path.ends_with(relative)) return path;
  const std::size_t slash = path.size() - relative.size() - 1;
  return path[slash] == '/' ? path.substr(slash) : path;
}

}  // namespace kit
