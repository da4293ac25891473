// What the plain command handlers share around their options and output:
// the usage printed for a help word, a failure text, a line on either
// stream. Called from the main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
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

inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The text as it is on standard error, flushed.
inline void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The text and a line feed on standard output, flushed.
inline void print_out_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace cli
