/*
 * Two gatekeepers for relative folder paths: one for template folders, one for overlay and draft
 * paths. Both end in kit::rel_path_fault, the shared check, and differ in what they do before it
 * and in the error type they return. They report a reason and never hand back a corrected path, so
 * a caller goes on using its own string.
 */
#include "policy/structure_paths.h"

#include <fmt/format.h>

#include "kit/path_confine.h"
#include "kit/text.h"

namespace policy::structure_profile {
namespace {

std::unexpected<StructureProfileError> rejected(std::string_view label, std::string_view reason) {
  return std::unexpected(StructureProfileError{StructureProfileError::Kind::PathRejected,
                                               std::string(label), std::string(reason)});
}

}  // namespace

std::expected<void, StructureProfileError> validate_structure_folder_path(std::string_view label,
                                                                          std::string_view path) {
  // One trailing "/" is allowed here; the reader removes it when storing.
  std::string_view checked = path;
  // "a/" is checked as "a", while "/" and "a//" keep their slashes and are judged whole by the
  // shared check.
  if (checked.size() >= 2 && checked.ends_with('/') && checked[checked.size() - 2] != '/') {
    checked.remove_suffix(1);
  }
  if (auto fault = kit::rel_path_fault(checked)) return rejected(label, kit::rel_path_reason(*fault));
  return {};
}

std::expected<void, std::string> validate_template_rel_path(std::string_view path) {
  std::string_view t = kit::trim_unicode_whitespace(path);
  if (t.empty()) return std::unexpected(std::string("empty path"));
  // Messages quote this escaped copy, so control characters in a refused path do not reach the
  // error text raw.
  const std::string shown = kit::escape_control(t);
  if (t.front() == '/' || t.front() == '\\' || (t.size() >= 2 && t[1] == ':')) {
    return std::unexpected(fmt::format("absolute path rejected: {}", shown));
  }
  // This is a plain substring test, so "a..b" is refused along with "../a".
  if (t.find("..") != std::string_view::npos) {
    return std::unexpected(fmt::format("parent traversal rejected: {}", shown));
  }
  std::string_view rest = t;
  for (;;) {
    std::size_t separator = rest.find_first_of("/\\");
    std::string_view segment = rest.substr(0, separator);
    // A trailing separator ends here too: "a/b/" yields "a", "b" and then an empty segment, so
    // this check is stricter than the folder check above.
    if (segment.empty()) return std::unexpected(fmt::format("empty segment in path: {}", shown));
    if (segment == ".") return std::unexpected(fmt::format("invalid segment in path: {}", shown));
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  // What the shared check refuses beyond the above: NUL, control characters,
  // backslashes and look-alike slashes inside the path, look-alike dots.
  if (auto fault = kit::rel_path_fault(t)) {
    return std::unexpected(fmt::format("{} in path: {}", kit::rel_path_reason(*fault), shown));
  }
  return {};
}

}  // namespace policy::structure_profile
