// Small texts the plain command handlers print: the usage asked for with a
// help word, and a count map in its one-line form. Pure except for the
// printing; called from the main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/options.h"
#include "kit/json_write.h"

namespace cli {

// "--help", "-h" or "help" as the first argument: prints the usage and a
// line feed on standard output and answers true.
inline bool usage_asked(const Args& args, std::string_view usage) {
  if (args.empty() || (args.front() != "--help" && args.front() != "-h" && args.front() != "help")) return false;
  fmt::print("{}\n", usage);
  std::fflush(stdout);
  return true;
}

// The map as {"key": count, ...}, keys quoted with JSON escapes; {} when
// empty.
inline std::string count_map_text(const std::map<std::string, std::uint64_t>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, count] : map) {
    if (!first) out += ", ";
    first = false;
    out += kit::json::escape(key);
    out += fmt::format(": {}", count);
  }
  return out + "}";
}

}  // namespace cli
