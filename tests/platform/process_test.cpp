#include "platform/process.h"

#include <gtest/gtest.h>

namespace {

TEST(RunCapture, CapturesOutputAndStatusWithoutAShell) {
  auto r = platform::run_capture({"sh", "-c", "printf 'a b'; printf oops >&2; exit 3"}, {.capture_stderr = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "a b");
  EXPECT_EQ(r->stderr_text, "oops");
  EXPECT_EQ(r->exit_status, 3);
  // Shell syntax in an argument is passed through as text.
  auto echo = platform::run_capture({"echo", "$(id); rm -rf /"});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->stdout_text, "$(id); rm -rf /\n");
}

TEST(RunCapture, MissingProgramAndOutputCap) {
  EXPECT_FALSE(platform::run_capture({"vd-no-such-program-xyz"}));
  EXPECT_FALSE(platform::run_capture({}));
  auto big = platform::run_capture({"head", "-c", "100000", "/dev/zero"}, {.max_output_bytes = 1000});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->stdout_text.size(), 1000u);
  EXPECT_EQ(big->exit_status, 0);
}

}  // namespace
