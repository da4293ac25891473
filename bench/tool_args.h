// What the helper programs built with the benchmarks share around their
// arguments: "--help" or "-h" anywhere prints the usage on standard output
// and ends with status 0 before anything is opened, and a database the
// helper reads must already be a file (a missing path is never created, and
// a word such as "--help" is never taken for one). Main thread only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace bench_tool {

// The usage on standard output and status 0 when help is asked for, else
// none.
inline std::optional<int> answer_help(int argc, char** argv, std::string_view usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      std::fputc('\n', stdout);
      return 0;
    }
  }
  return std::nullopt;
}

// True when `path` names an existing regular file (a symbolic link to one
// counts); else names the path on standard error and answers false.
inline bool existing_database(std::string_view tool, const char* path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::path(path), ec)) return true;
  std::fprintf(stderr, "%.*s: no database at %s\n", static_cast<int>(tool.size()), tool.data(), path);
  return false;
}

}  // namespace bench_tool
