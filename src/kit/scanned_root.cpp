/*
 * Cuts a path down to its part below a folder, keeping the leading "/", and falls back to the
 * whole path.
 */
#include "kit/scanned_root.h"

#include <optional>

#include "kit/path_text.h"

namespace kit {

std::string_view path_below_scanned_root(std::string_view path, std::string_view relative) {
  if (relative.empty() || relative.size() >= path.size() || !path.ends_with(relative)) return path;
  // For "/d/x/a.pdf" and "x/a.pdf" this is index 2, a "/"; "/d/xa.pdf" with "a.pdf" hits "x" and
  // stays whole.
  const std::size_t slash = path.size() - relative.size() - 1;
  return path[slash] == '/' ? path.substr(slash) : path;
}

std::string path_below_root(std::string_view path, std::string_view root) {
  const std::optional<std::string> below = root.empty() ? std::nullopt : path_strip_prefix(path, root);
  return below ? "/" + *below : std::string(path);
}

}  // namespace kit
