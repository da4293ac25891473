// The protected-path rule shared by the router and the watcher: a path is
// skipped when it lies in or below something protected (see
// policy::ProtectedPaths: a sacred path, an application bundle, a ".git"
// folder or a Git working tree, at any depth). Hidden files are not
// skipped. Reads the file system; any thread.
#pragma once

#include <string>

#include "policy/protected_paths.h"
#include "policy/sacred_path.h"

namespace packs {

bool should_skip_path(const std::string& path, const policy::SacredPathConfig& policy);

// The same, keeping the per-folder answers in `paths` for the next call.
bool should_skip_path(const std::string& path, policy::ProtectedPaths& paths);

}  // namespace packs
