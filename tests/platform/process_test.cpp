#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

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

namespace {

// True once no process `pid` runs any more (gone, or a zombie waiting for
// its reaper), waiting up to a minute for it.
bool ends(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state = line.find(") ");
    if (state != std::string::npos && state + 2 < line.size() && line[state + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(RunCapture, TimeLimitStopsAHungProgramAndWhatItStarted) {
  const vd_test::TempDir tmp("vd-run-capture");
  const std::string pid_file = (tmp.path() / "sleeper").string();
  // The shell's own child (sleep) holds the output pipe open too: only
  // killing the whole group ends it. A machine under load may kill the
  // shell before it has printed: the limit grows until the output is there.
  std::optional<platform::ProcessOutput> hung;
  for (const auto limit : {300, 1200, 5000, 20000}) {
    std::filesystem::remove(pid_file);
    const auto started = std::chrono::steady_clock::now();
    auto run = platform::run_capture({"sh", "-c", "printf early; sleep 300 & echo $! > \"$0\"; wait", pid_file},
                                     {.time_limit = std::chrono::milliseconds(limit)});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(run->exit_status, -1);
    EXPECT_LT(elapsed, std::chrono::milliseconds(limit) + std::chrono::seconds(20)) << "the limit stops the run";
    ASSERT_TRUE(run->stdout_text.empty() || run->stdout_text == "early") << run->stdout_text;
    hung = std::move(*run);
    if (hung->stdout_text == "early" && std::filesystem::exists(pid_file)) break;
  }
  EXPECT_EQ(hung->stdout_text, "early") << "what was written before the limit is kept";
  std::ifstream pid_text(pid_file);
  pid_t sleeper = 0;
  ASSERT_TRUE(pid_text >> sleeper) << "the shell never started its child";
  EXPECT_TRUE(ends(sleeper)) << "the shell's child " << sleeper << " was left running";

  // A child that closes its output but keeps running is also stopped.
  auto quiet = platform::run_capture({"sh", "-c", "exec >&- 2>&-; sleep 30"},
                                     {.time_limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->timed_out);

  auto quick = platform::run_capture({"sh", "-c", "exit 2"}, {.time_limit = std::chrono::seconds(20)});
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->exit_status, 2);
}

TEST(RunCapture, EnvironmentEntriesReplaceInheritedOnes) {
  ::setenv("VD_PROCESS_TEST_A", "old", 1);
  auto r = platform::run_capture({"sh", "-c", "printf '%s/%s' \"$VD_PROCESS_TEST_A\" \"$VD_PROCESS_TEST_B\""},
                                 {.environment = {"VD_PROCESS_TEST_A=new", "VD_PROCESS_TEST_B=b"}});
  ::unsetenv("VD_PROCESS_TEST_A");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, "new/b");
}

TEST(FindOnPath, OnlyAbsoluteEntriesAndExecutableFiles) {
  namespace fs = std::filesystem;
  const vd_test::TempDir tmp("vd-find-on-path");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "dir-named-tool" / "tool");
  auto make = [](const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  make(dir / "bin" / "tool", fs::perms::owner_all);
  make(dir / "bin" / "plain", fs::perms::owner_read | fs::perms::owner_write);
  const std::string bin = (dir / "bin").string();
  EXPECT_EQ(platform::find_on_path("tool", (dir / "dir-named-tool").string() + "::" + bin), bin + "/tool");
  EXPECT_FALSE(platform::find_on_path("plain", bin));
  EXPECT_FALSE(platform::find_on_path("bin/tool", dir.string()));
  // A relative entry would resolve against the working directory: skipped.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  EXPECT_FALSE(platform::find_on_path("tool", "bin:."));
  fs::current_path(cwd);
}

}  // namespace
