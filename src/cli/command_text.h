// The usage a plain command prints when asked with a help word. Called from
// the main thread.
#pragma once

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "cli/options.h"

namespace cli {

// "--help", "-h" or "help" as the first argument: prints the usage and a
// line feed on standard output and answers true.
inline bool usage_asked(const Args& args, std::string_view usage) {
  if (args.empty() || (args.front() != "--help" && args.front() != "-h" && args.front() != "help")) return false;
  fmt::print("{}\n", usage);
  std::fflush(stdout);
  return true;
}

}  // namespace cli
