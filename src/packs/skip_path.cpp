/*
 * Both overloads end in policy::is_protected_path; the config form builds its ProtectedPaths anew
 * on each call, so loops should keep one.
 */
#include "packs/skip_path.h"

namespace packs {

bool should_skip_path(const std::string& path, const policy::SacredPathConfig& policy) {
  policy::ProtectedPaths paths = policy::protected_paths(policy);
  return should_skip_path(path, paths);
}

bool should_skip_path(const std::string& path, policy::ProtectedPaths& paths) {
  return policy::is_protected_path(paths, path);
}

}  // namespace packs
