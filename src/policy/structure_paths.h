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

// The template reader's folder path check. The caller passes the path
// already trimmed; a failure is PathRejected with `label` and the first
// reason that applies, in this order: "empty path", "NUL byte",
// "non-normalized component (unicode homoglyph slash, backslash, or control
// character)", "non-normalized empty path component" ("//"), "absolute path"
// (leading "/" or a drive letter and ":"), and per component, from the
// first: "non-normalized '.' component", "parent traversal (..)",
// "unicode-confusable '.' or '..' component (renders as traversal)" (a
// component of dots and dot-like characters that reads as one or two dots).
// One trailing "/" is allowed.
std::expected<void, StructureProfileError> validate_structure_folder_path(std::string_view label,
                                                                          std::string_view path);

// The stricter check of overlay and draft paths, on the trimmed path t:
// "empty path", "absolute path rejected: {t}" (leading "/" or "\", or ":"
// as second byte), "parent traversal rejected: {t}" (".." anywhere, even
// inside a name), "empty segment in path: {t}" and "invalid segment in path:
// {t}" (a "." segment), segments being cut at "/" and "\".
std::expected<void, std::string> validate_template_rel_path(std::string_view path);

}  // namespace policy::structure_profile
