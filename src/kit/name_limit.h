// The longest file name and path a destination's file system can hold,
// asked of the nearest folder on the way to it that exists (the folders
// still to be made live on the same file system). Used to tell, before
// anything is written, which planned names the destination cannot hold.
//
// Reentrant; reads the file system only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kit {

struct NameLimits {
  std::size_t name_max = 255;   // bytes of one path component
  std::size_t path_max = 4096;  // bytes of a whole path, its final NUL included
};

// The limits at the nearest existing ancestor of `path` (the current folder
// for a relative path with none); the usual Linux values when the system
// does not say.
NameLimits name_limits_for(std::string_view path);

// Why `path` cannot be created under `limits` (naming the component or the
// length), or nothing when it can.
std::optional<std::string> name_limit_problem(std::string_view path, const NameLimits& limits);

}  // namespace kit
