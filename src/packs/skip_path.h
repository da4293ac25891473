// The protected-path rule shared by the router and the watcher: a path is
// skipped when the sacred-path rules protect it or any of its components is
// ".git" (nothing inside a Git working tree is touched). Hidden files are
// not skipped. Pure function; any thread.
#pragma once

#include <string>

#include "policy/sacred_path.h"

namespace packs {

bool should_skip_path(const std::string& path, const policy::SacredPathConfig& policy);

}  // namespace packs
