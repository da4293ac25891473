// Reads a whole file as UTF-8 text, for the operator's schema and template
// files.
//
// Thread rules: no shared state; any thread may call it.
#pragma once

#include <expected>
#include <string>

namespace report {

// The file's content, or the I/O error's description: the system's text
// for a file that cannot be opened or read ("No such file or directory
// (/path)"), "stream did not contain valid UTF-8" for invalid UTF-8.
std::expected<std::string, std::string> read_utf8_file(const std::string& path);

}  // namespace report
