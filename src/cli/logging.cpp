/*
 * Turns two environment values into the process-wide logger in three steps: the filter text is
 * parsed item by item, the result is joined with the colour choice into one settings value, and
 * that value is applied to spdlog's global registry. The first two steps touch no global state and
 * report trouble as a returned error or a notice, so they can be called with plain strings;
 * install_logger alone reads the environment and writes. The filter is applied last, because it
 * also sets the level of loggers that are already registered.
 */
#include "cli/logging.h"

#include "kit/text.h"

#include <fmt/core.h>
#include <spdlog/details/registry.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace cli {
namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Letter case is ignored, and an unknown name gives no value, so the caller can tell a misspelt
// level from a wish for off.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  using spdlog::level::level_enum;
  const std::string lower = kit::ascii_lower(name);
  if (lower == "trace") return level_enum::trace;
  if (lower == "debug") return level_enum::debug;
  if (lower == "info") return level_enum::info;
  if (lower == "warn" || lower == "warning") return level_enum::warn;
  if (lower == "error" || lower == "err") return level_enum::err;
  if (lower == "critical") return level_enum::critical;
  if (lower == "off") return level_enum::off;
  return std::nullopt;
}

}  // namespace

std::expected<LogFilter, std::string> parse_log_filter(std::string_view text) {
  LogFilter filter;
  size_t start = 0;
  // For "info,db=debug" the first pass takes "info" and sets start to 5; the second finds no
  // comma, takes the other eight characters and sets start to 14, which is past the size of 13 and
  // ends the loop. Empty items are skipped, so an empty text gives the default filter.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim_spaces(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;

    // The split is at the first equals sign: "a=b=info" gives target "a" and level text "b=info",
    // which is refused.
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      const auto level = level_named(item);
      if (!level) return std::unexpected(fmt::format("unknown level \"{}\"", item));
      filter.default_level = *level;
      continue;
    }
    const std::string_view target = trim_spaces(item.substr(0, eq));
    const std::string_view level_text = trim_spaces(item.substr(eq + 1));
    if (target.empty()) return std::unexpected(fmt::format("missing target in \"{}\"", item));
    const auto level = level_named(level_text);
    if (!level) return std::unexpected(fmt::format("unknown level \"{}\" in \"{}\"", level_text, item));
    filter.target_levels.emplace_back(std::string(target), *level);
  }
  return filter;
}

LoggerSettings logger_settings(const char* filter_value, const char* no_color_value) {
  LoggerSettings settings;
  settings.colour = no_color_value == nullptr || no_color_value[0] == '\0';
  if (filter_value == nullptr) return settings;

  const std::string_view value(filter_value);
  if (!kit::is_valid_utf8(value)) {
    settings.notice = fmt::format("ignoring {}: its value is not valid UTF-8; logging at level info",
                                  kLogFilterVariable);
    return settings;
  }
  auto parsed = parse_log_filter(value);
  if (!parsed) {
    settings.notice = fmt::format("invalid {} value \"{}\": {}; no log events will be written",
                                  kLogFilterVariable, value, parsed.error());
    settings.filter = LogFilter{spdlog::level::off, {}};
    return settings;
  }
  settings.filter = std::move(*parsed);
  return settings;
}

void install_logger(bool to_stderr) {
  const LoggerSettings settings =
      logger_settings(std::getenv(kLogFilterVariable), std::getenv("NO_COLOR"));
  // Written directly to standard error, since a filter set to off would drop it as a log event.
  if (settings.notice) {
    std::fputs(settings.notice->c_str(), stderr);
    std::fputc('\n', stderr);
  }

  const auto colour = settings.colour ? spdlog::color_mode::always : spdlog::color_mode::never;
  spdlog::sink_ptr sink;
  if (to_stderr) {
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(colour);
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour);
  }
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("vantrel-dorrik", std::move(sink)));
  spdlog::set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc);

  spdlog::details::registry::log_levels levels;
  // Assigning through the map lets the last item win when a target is named twice.
  for (const auto& [target, level] : settings.filter.target_levels) levels[target] = level;
  auto default_level = settings.filter.default_level;
  spdlog::details::registry::instance().set_levels(std::move(levels), &default_level);
}

}  // namespace cli
