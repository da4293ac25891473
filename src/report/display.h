// The report's display forms: paths relative to the scan root and byte
// amounts in 1024-based units with one decimal. (The run summary has a
// formatter of its own with different texts.)
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace report {

// "/" for the root itself; "/" + the rest for a path below the root (whole
// components, backslashes turned into "/"); otherwise the path's own text.
// Invalid UTF-8 is shown as U+FFFD.
std::string display_relative_path(std::string_view path, std::string_view root);

}  // namespace report
