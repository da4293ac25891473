// Where a file belongs under a structure profile: the simple glob of path
// rules, the precedence of glob rules, date-bucket rules and the category
// folder, and the category lookup with its singular/plural fallbacks and
// the fixed defaults of the media-archive style.
//
// All results are folder paths relative to the target root, exactly as the
// profile stores them, or nothing. Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "policy/structure_profile.h"

namespace policy {

// Whole-text match of a simple glob: "*" matches any run of characters
// without "/" (the empty run included; "**" is the same as "*"); every
// other character, "?" included, matches only itself, case-sensitively.
// Runs in time proportional to the product of the two lengths.
bool simple_glob_matches(std::string_view pattern, std::string_view text);

// True when the trimmed pattern matches the path's last normal component,
// or the "/"-joined run of its last normal components for some start
// (anchored at the end, floating at the start). Root, "." and ".." are
// dropped, invalid UTF-8 reads as U+FFFD and a backslash inside a component
// reads as "/". An empty pattern or a path without normal components never
// matches.
bool path_matches_rule(std::string_view pattern, std::string_view path);

// The first matching glob rule's dest, else the first matching date-bucket
// rule's dest, else soft_pack_folder_for_profile of the category.
std::optional<std::string> destination_for_path(const StructureProfile& profile,
                                                std::string_view path, std::string_view category);

// The category's folder (ASCII-lowered, not trimmed): category_overrides,
// then type_map, then the singular/plural fallbacks in type_map
// (spreadsheets also fall back to documents), then, for profiles whose id
// before any "+" is "media-archive-v1", the style's fixed defaults.
std::optional<std::string> soft_pack_folder_for_profile(const StructureProfile& profile,
                                                        std::string_view category);

}  // namespace policy
