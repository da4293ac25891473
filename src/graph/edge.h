// Recognises Finder alias files, which the tree walk records as skipped
// instead of following them. Stateless and reentrant.
#pragma once

#include <filesystem>

namespace graph::edge {

// True when `path` is an alias file: not a symbolic link, and either named
// with the extension "alias" (any ASCII case), or holding a bookmark header
// ("book", four zero bytes, "mark") at its start, or carrying Finder
// information of type "alis" (attribute "com.apple.FinderInfo", or its Linux
// user-namespace form "user.com.apple.FinderInfo"). Content that merely
// begins with "book" or "alis" is an ordinary file. Every file-system error
// counts as no evidence; never fails.
bool is_macos_alias_file(const std::filesystem::path& path);

}  // namespace graph::edge
