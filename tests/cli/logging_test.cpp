/*
 * Checks how a log filter text becomes spdlog levels, in three steps: parsing the text, turning
 * two optional values into settings with a fallback and a notice, and installing the result as the
 * default logger. The first two work on plain arguments, while the last reads SPDLOG_LEVEL and
 * changes spdlog's process-wide registry, so its test drops the named loggers it adds.
 */
#include "cli/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace cli {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, ParsesLevelsAndTargets) {
  struct Case {
    std::string text;
    level_enum default_level;
    std::vector<std::pair<std::string, level_enum>> targets;
  };
  // A bare level sets the default and the last one wins: "info,,trace" skips the empty piece and
  // ends at trace. Spaces around names and levels are dropped.
  const Case cases[] = {
      {"", level_enum::info, {}},
      {"debug", level_enum::debug, {}},
      {"WARN", level_enum::warn, {}},
      {"info,,trace", level_enum::trace, {}},
      {"graph=debug,error", level_enum::err, {{"graph", level_enum::debug}}},
      {" scan = trace , off ", level_enum::off, {{"scan", level_enum::trace}}},
  };
  for (const Case& c : cases) {
    const auto filter = parse_log_filter(c.text);
    ASSERT_TRUE(filter.has_value()) << c.text << ": " << filter.error();
    EXPECT_EQ(filter->default_level, c.default_level) << c.text;
    EXPECT_EQ(filter->target_levels, c.targets) << c.text;
  }
  // One bad piece rejects the whole text: "info,x=y=z" fails although "info" alone parses.
  for (const char* bad : {"verbose", "=debug", "graph=loud", "graph=", "info,x=y=z"}) {
    EXPECT_FALSE(parse_log_filter(bad).has_value()) << bad;
  }
}

TEST(LoggerSettings, FollowsTheEnvironment) {
  const LoggerSettings unset = logger_settings(nullptr, nullptr);
  EXPECT_EQ(unset.filter.default_level, level_enum::info);
  EXPECT_TRUE(unset.colour);
  EXPECT_FALSE(unset.notice.has_value());

  EXPECT_TRUE(logger_settings(nullptr, "").colour);
  EXPECT_FALSE(logger_settings(nullptr, "1").colour);

  // Unknown text switches logging off, while undecodable bytes further down fall back to info;
  // both leave a notice.
  const LoggerSettings invalid = logger_settings("bogus", nullptr);
  EXPECT_EQ(invalid.filter.default_level, level_enum::off);
  EXPECT_TRUE(invalid.filter.target_levels.empty());
  ASSERT_TRUE(invalid.notice.has_value());
  EXPECT_NE(invalid.notice->find("SPDLOG_LEVEL"), std::string::npos);
  EXPECT_NE(invalid.notice->find("\"bogus\""), std::string::npos);
  EXPECT_NE(invalid.notice->find("unknown level"), std::string::npos);

  const LoggerSettings not_utf8 = logger_settings("debug\xc0\xaf", nullptr);  // overlong "/"
  EXPECT_EQ(not_utf8.filter.default_level, level_enum::info);
  ASSERT_TRUE(not_utf8.notice.has_value());
  EXPECT_NE(not_utf8.notice->find("SPDLOG_LEVEL"), std::string::npos);
  EXPECT_NE(not_utf8.notice->find("UTF-8"), std::string::npos);

  // Valid UTF-8 that is no filter turns logging off like any invalid text.
  EXPECT_EQ(logger_settings("d\xc3\xa9" "bug", nullptr).filter.default_level, level_enum::off);
}

TEST(InstallLogger, TargetLevelsReachLoggersMadeLater) {
  ::setenv("SPDLOG_LEVEL", "graph=debug,warn", 1);
  install_logger();
  ::unsetenv("SPDLOG_LEVEL");

  EXPECT_EQ(spdlog::default_logger()->level(), level_enum::warn);
  const auto& sinks = spdlog::default_logger()->sinks();
  auto graph = std::make_shared<spdlog::logger>("graph", sinks.begin(), sinks.end());
  auto scan = std::make_shared<spdlog::logger>("scan", sinks.begin(), sinks.end());
  // A logger constructed directly is not registered; initialize_logger gives it the level stored
  // for its name, or else the global one, and registers it. The drops below free both names, since
  // spdlog throws on a duplicate.
  spdlog::initialize_logger(graph);
  spdlog::initialize_logger(scan);
  EXPECT_EQ(graph->level(), level_enum::debug);
  EXPECT_EQ(scan->level(), level_enum::warn);
  spdlog::drop("graph");
  spdlog::drop("scan");
}

}  // namespace
}  // namespace cli
