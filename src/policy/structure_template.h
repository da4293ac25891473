// Structure templates: the TOML form of a structure profile that operators
// write and that style-export and style-draft produce. The reader treats a
// template as untrusted input (every folder path must be a clean relative
// path inside the target root) and returns the whole profile or an error,
// never part of one; the writer (StructureProfile::to_toml_string) produces
// text that the reader reads back to an equal profile.
//
// Template shape: id (required, not blank), title, [[folders]] (path,
// purpose), [type_map] (category = folder, at least one entry),
// [[glob_rules]] and [[date_bucket_rules]] (glob, pattern, match, dest) and
// [[category_overrides]] (category, dest). Unknown keys are ignored; tables
// may be inline; an entry may be an array of its values in key order with
// trailing values left off.
//
// Pure functions apart from the file read of load_from_path; any thread.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "policy/structure_profile.h"

namespace policy::structure_profile {

// One [[glob_rules]] or [[date_bucket_rules]] entry as written.
struct PathRuleToml {
  std::string glob;
  std::string pattern;
  std::string match;
  std::string dest;
};

// The rules of one list, in order: the matcher is the first non-empty of
// glob, match and pattern (possibly empty), the dest is checked under the
// label "{list}[{i}].dest", trimmed and stripped of surrounding "/".
std::expected<std::vector<PathRule>, StructureProfileError> validated_rules(
    std::string_view list, const std::vector<PathRuleToml>& rules);

// When `map` is not empty, lacks `name` and holds `source`, maps `name` to
// a copy of source's folder.
void alias_if_missing(std::map<std::string, std::string>& map, std::string_view name,
                      std::string_view source);

}  // namespace policy::structure_profile
