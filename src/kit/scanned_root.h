// The part of a scanned file's path that words in a path may speak for.
//
// Thread rules: a pure function; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace kit {

// The part of a scanned file's `path` below the folder the scan started
// from, with the "/" before it ("/Downloads/a.pdf"), taken from the
// `relative` path the scan recorded: all that words in a path may tell
// about a file, since the folders above the scanned one say nothing of it.
// The whole path when the record tells no such part (no relative path, or
// one the path does not end with).
std::string_view path_below_scanned_root(std::string_view path, std::string_view relative);

// The same taken from the folder `root` a command was given (a routed or
// organised folder): the part of `path` below it with the "/" before it;
// the whole path when `root` is empty or `path` is not below it.
std::string path_below_root(std::string_view path, std::string_view root);

}  // namespace kit
