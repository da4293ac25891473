// watch reads its numbers by the same rule and with the same texts as the
// plan options.
#include "cli/handlers.h"

#include <gtest/gtest.h>

namespace cli {
namespace {

TEST(WatchOptions, TimeoutIsReadByThePlanNumberRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "invalid --timeout-ms \"abc\": invalid digit found in string"},
      {"-5", "invalid --timeout-ms \"-5\": invalid digit found in string"},
      {"", "invalid --timeout-ms \"\": cannot parse integer from empty string"},
      {"99999999999999999999999", "invalid --timeout-ms \"99999999999999999999999\": number too large to fit in target type"},
  };
  for (const auto& [value, text] : cases) {
    const CommandResult result = handle_watch({"/nonexistent", "--timeout-ms", value});
    ASSERT_FALSE(result) << value;
    EXPECT_EQ(result.error(), text) << value;
  }
}

}  // namespace
}  // namespace cli
