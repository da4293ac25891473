// Whether two paths name one file: the same device and inode, the last
// name of each not followed (a symbolic link is a file of its own). A
// path that cannot be looked at names no file here, so two such paths are
// never one file.
//
// Reentrant; no shared state.
#pragma once

#include <string>

namespace kit {

bool same_file(const std::string& a, const std::string& b);

}  // namespace kit
