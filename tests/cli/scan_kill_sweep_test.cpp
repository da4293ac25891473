// The built program scans a tree over the outputs of an earlier scan of
// another tree and is killed with SIGKILL before each of its file-system
// changes (a rename, link, unlink or mkdir: staging, the promotion record,
// each backup name, each promotion, each removal), in turn, and at times
// from its start, while it makes its staged database. After every kill,
// the next command that reads the database sees the outputs of one scan
// (the database, summary, statistics and JSON report agree on the tree and
// its file count), and the next scan leaves nothing of its own but the
// outputs. The sweep itself is tests/support's; set VD_KILL_SWEEP_SYSCALLS
// to widen its set.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program.h"
#include "support/child_process.h"
#include "support/kill_sweep.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::read_whole_file;
using cli::testing::run_binary;
using cli::testing::run_program;

void make(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class ScanKillSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two trees of different sizes: which one an output describes shows.
    for (int i = 0; i < 3; ++i) make(base_ / "one" / ("f" + std::to_string(i) + ".txt"), "one " + std::to_string(i));
    for (int i = 0; i < 7; ++i) make(base_ / "two" / ("g" + std::to_string(i) + ".txt"), "two " + std::to_string(i));
    env_ = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + base_.string(), "ASAN_OPTIONS=detect_leaks=0"};
  }

  fs::path out() const { return base_ / "o"; }
  std::string o(const std::string& name) const { return (out() / name).string(); }

  std::vector<std::string> scan_args(const std::string& tree) const {
    return {"scan",      (base_ / tree).string(), "--db",          o("g.vorn"),        "--output",
            o("s.md"),   "--stats",               o("stats.json"), "--report-json",    o("report.json"),
            "--mode",    "full"};
  }

  // The tree the outputs describe, read by a command that opens the
  // database first ("" when they disagree or cannot be read).
  std::string described_tree() const {
    const auto census = run_program(base_, {"locality-census", "--db", o("g.vorn")}, env_);
    EXPECT_EQ(census.status, 0) << census.err;
    if (census.status != 0) return "";
    const auto in_db = nlohmann::json::parse(census.out, nullptr, false);
    const auto stats = nlohmann::json::parse(read_whole_file(out() / "stats.json"), nullptr, false);
    const auto report = nlohmann::json::parse(read_whole_file(out() / "report.json"), nullptr, false);
    if (in_db.is_discarded() || stats.is_discarded() || report.is_discarded()) return "";
    const std::uint64_t files = stats["scan"]["file_count"];
    const std::string root = stats["target_root"];
    EXPECT_EQ(in_db["total_files"], files) << "database against statistics";
    EXPECT_NE(read_whole_file(out() / "s.md").find("- Files: " + std::to_string(files) + "\n"), std::string::npos)
        << "summary against statistics";
    EXPECT_EQ(report["scan"]["target_root"], root) << "report against statistics";
    EXPECT_EQ(report["scan"]["file_count"], files) << "report against statistics";
    if (in_db["total_files"] != files) return "";
    return fs::path(root).filename().string();
  }

  // The names in the output folder, the database's store lock aside (a
  // reader may leave it).
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(out())) found.insert(e.path().filename().string());
    found.erase("g.vorn.dorrik.lock");
    return found;
  }

  const vd_test::TempDir tmp_{"vd-scan-kill"};
  const fs::path base_ = tmp_.path();
  std::vector<std::string> env_;
};

TEST_F(ScanKillSweep, EveryStepOfAPromotionOverAnEarlierScanOfAnotherTree) {
  // The earlier scan's outputs, laid anew before every run.
  const fs::path saved = base_ / "saved";
  {
    const auto first = run_program(base_, scan_args("one"), env_);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(described_tree(), "one");
    fs::rename(out(), saved);
  }
  const char* set = std::getenv("VD_KILL_SWEEP_SYSCALLS");
  vd_test::KillSweep sweep;
  sweep.syscalls = set && *set ? std::string(set) : std::string(vd_test::kChangeCalls);
  sweep.trace_file = (base_ / "trace.txt").string();
  sweep.min_points = 10;
  sweep.prepare = [&] {
    fs::remove_all(out());
    fs::copy(saved, out(), fs::copy_options::recursive);
  };
  sweep.run = [&](const std::vector<std::string>& prefix) {
    std::vector<std::string> args = prefix;
    args.push_back(VD_BINARY_DIR "/bin/vantrel-dorrik");
    for (const std::string& a : scan_args("two")) args.push_back(a);
    const auto r = run_binary(base_, args, env_);
    return vd_test::SweepRun{r.status, r.signal, r.err};
  };
  sweep.traced = [&] { EXPECT_EQ(described_tree(), "two"); };
  const std::set<std::string> outputs = {"g.vorn", "s.md", "stats.json", "report.json"};
  sweep.check = [&](const vd_test::KillPoint& point) {
    const std::string tree = described_tree();
    EXPECT_TRUE(tree == "one" || tree == "two") << point.where() << ": the outputs describe " << tree;
    const auto next = run_program(base_, scan_args("two"), env_);
    ASSERT_EQ(next.status, 0) << point.where() << ": " << next.err;
    EXPECT_EQ(names(), outputs) << point.where();
    EXPECT_EQ(described_tree(), "two") << point.where();
  };
  vd_test::run_kill_sweep(sweep);
}

// Killed as it starts, while it makes its staged database (whose header
// may then be partly written): at 10 to 60 ms after it was started, and at
// 0 to 8 ms after its staged database appeared (how long a scan takes to
// get there depends on the build and the machine). Then run again: the
// second scan removes everything the first left.
TEST_F(ScanKillSweep, AScanKilledAsItStartsLeavesNothingOnceScannedAgain) {
  ASSERT_EQ(run_program(base_, scan_args("one"), env_).status, 0);
  const std::set<std::string> outputs = {"g.vorn", "s.md", "stats.json", "report.json"};
  std::vector<std::string> args = scan_args("two");
  args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
  vd_test::ChildSpec spec = cli::testing::program_spec(std::move(args), env_);
  spec.out = vd_test::ChildStream::null();
  spec.err = vd_test::ChildStream::null();
  struct Kill {
    bool after_staging;  // counted from when the staged database appeared, else from the start
    int ms;
  };
  std::vector<Kill> kills;
  for (int ms = 10; ms <= 60; ms += 5) kills.push_back({false, ms});
  for (int round = 0; round < 3; ++round) {
    for (const int ms : {0, 1, 2, 3, 5, 8}) kills.push_back({true, ms});
  }
  for (const Kill& kill : kills) {
    SCOPED_TRACE("killed " + std::to_string(kill.ms) + " ms after " +
                 (kill.after_staging ? "its staged database appeared" : "it started"));
    const pid_t pid = vd_test::start_child(spec);
    ASSERT_GT(pid, 0);
    bool ended = false;  // (then reaped: its id may be another process's)
    if (kill.after_staging) {
      const fs::path staged = out() / (".g.vorn.cli-scan-" + std::to_string(pid) + ".tmp");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(staged) && !(ended = ::waitpid(pid, nullptr, WNOHANG) == pid) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kill.ms));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    const auto next = run_program(base_, scan_args("two"), env_);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(names(), outputs);
  }
  EXPECT_EQ(described_tree(), "two");
}

}  // namespace
