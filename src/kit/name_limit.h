// The file system's limits on names and paths where a path would be made:
// the longest file name and the longest path the file system takes, read
// with pathconf at the nearest folder of the path that exists (folders
// still to be made live on the same file system). Used to tell, before
// anything is written, which planned names a destination cannot hold.
//
// Thread rules: pure functions apart from reading the file system; any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kit {

struct NameLimits {
  std::size_t name_max = 255;   // bytes of one file name
  std::size_t path_max = 4096;  // bytes of a whole path, its final NUL included
};

// The limits at the nearest existing folder above `path` (the path itself
// when it is a folder; the current folder for a relative path with none);
// the defaults above when no folder answers.
NameLimits name_limits(std::string_view path);

// Why `path` cannot be created under `limits` (naming the component or the
// length), or nothing when it can.
std::optional<std::string> name_limit_problem(std::string_view path, const NameLimits& limits);

// The longest prefix of `text` that is at most `bytes` long and does not
// end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes);

}  // namespace kit
