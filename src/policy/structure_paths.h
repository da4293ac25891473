// Checks of the relative folder paths that structure templates, prompt
// overlays and model drafts bring in. Such paths are untrusted: a path that
// could leave the target root, or only looks like a harmless one, is refused
// with a reason, never repaired.
//
// Pure functions; any thread may call them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "policy/structure_profile.h"

namespace policy::structure_profile {

// The template reader's folder path check: kit::rel_path_fault on the path
// with one trailing "/" allowed. The caller passes the path already
// trimmed; a failure is PathRejected with `label` and the fault's reason
// ("empty path", "NUL byte", "parent traversal (..)", ...).
std::expected<void, StructureProfileError> validate_structure_folder_path(std::string_view label,
                                                                          std::string_view path);

// The check of overlay and draft paths, on the trimmed path t, stricter in
// form than the folder check: "empty path", "absolute path rejected: {t}"
// (leading "/" or "\", or ":" as second byte), "parent traversal rejected:
// {t}" (".." anywhere, even inside a name), "empty segment in path: {t}" and
// "invalid segment in path: {t}" (a "." segment), segments being cut at "/"
// and "\"; then every fault of kit::rel_path_fault as "{reason} in path:
// {t}". In every message t has its control characters escaped.
std::expected<void, std::string> validate_template_rel_path(std::string_view path);

}  // namespace policy::structure_profile
