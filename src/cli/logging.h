// The process logger: human-readable lines (UTC time, level, target, message)
// on standard output (standard error under --json), installed once at start-up before anything else runs.
//
// The level filter comes from SPDLOG_LEVEL: a comma-separated list whose items
// are either a level ("info", the default for every target) or
// "TARGET=LEVEL" for one named logger. Unset gives info; a value that is not
// a valid filter turns logging off (after one notice on standard error); a
// value that is not valid UTF-8 keeps info (after one notice). Colour codes
// are written unless NO_COLOR holds a non-empty value.
//
// Lower subsystems log through a spdlog logger named by their target, made
// with the default logger's sinks and passed to spdlog::initialize_logger so
// that the filter applies to it. Installing is not thread-safe: it runs in
// main before any other thread exists.
#pragma once

#include <spdlog/common.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

struct LogFilter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> target_levels;
};

// Parses a filter text; the error names the offending item.
std::expected<LogFilter, std::string> parse_log_filter(std::string_view text);

struct LoggerSettings {
  LogFilter filter;
  bool colour = true;
  std::optional<std::string> notice;  // written to standard error once
};

// Decides the settings from the two environment values (null when unset).
LoggerSettings logger_settings(const char* filter_value, const char* no_color_value);

// Reads the environment, writes the notice if any, and installs the logger.
// Log lines go to standard output, or to standard error when
// `to_stderr` (a command given --json keeps standard output to its one
// JSON document).
void install_logger(bool to_stderr = false);

}  // namespace cli
