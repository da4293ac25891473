#include "packs/skip_path.h"

#include "kit/path_text.h"

namespace packs {

bool should_skip_path(const std::string& path, const policy::SacredPathConfig& policy) {
  if (policy::is_sacred_path(path, policy)) return true;
  for (const auto& c : kit::path_components(path)) {
    if (c.text == ".git") return true;
  }
  return false;
}

}  // namespace packs
