// How the report shows a path: relative to the scan root. (Byte amounts
// are shown by kit::format_bytes, kit/byte_size.h: one decimal up to TB in
// the report's findings, two decimals in GB in the run summary.)
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace report {

// "/" for the root itself; "/" + the rest for a path below the root (whole
// components, backslashes turned into "/"); otherwise the path's own text.
// Invalid UTF-8 is shown as U+FFFD.
std::string display_relative_path(std::string_view path, std::string_view root);

// The same text as a view of the path itself when it is the path's own
// bytes from the root's end on (a plain UTF-8 path below a plain root, with
// no backslash: nearly every path shown), else none.
std::optional<std::string_view> display_relative_view(std::string_view path, std::string_view root);

}  // namespace report
