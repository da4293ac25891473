// Runs of the built program that meet at one graph database: two scans of
// one --db take turns, a scan waits for a review that holds the database and
// never loses what it records, and a scan killed with -9 leaves nothing that
// the next scan keeps.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/program.h"
#include "graph/open_graph_store.h"
#include "kit/path_confine.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::BackgroundRun;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;
using cli::testing::run_program;

constexpr const char* kBusy = "graph database busy: another Dorrik process holds exclusive access to ";

class ScanTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two trees of different sizes: which one an output describes shows.
    for (int i = 0; i < 3; ++i) make(base_ / "one" / ("f" + std::to_string(i) + ".txt"), "one " + std::to_string(i));
    for (int i = 0; i < 5; ++i) make(base_ / "two" / ("g" + std::to_string(i) + ".txt"), "two " + std::to_string(i));
    // A last-used probe that waits until the test lets it go holds a scan
    // in the middle of its run; it says so on the scan's standard error.
    fs::create_directories(base_ / "bin");
    make(base_ / "bin/mdls", "#!/bin/sh\necho 'probe waiting' >&2\nwhile [ ! -e '" + go().string() +
                                 "' ]; do sleep 0.05; done\necho '(null)'\n");
    fs::permissions(base_ / "bin/mdls", fs::perms::owner_all);
    env_ = {"PATH=" + (base_ / "bin").string() + ":" + std::getenv("PATH"), "HOME=" + base_.string(),
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  static void make(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path go() const { return base_ / "go"; }
  fs::path out() const { return base_ / "o"; }
  std::string db() const { return (out() / "g.vorn").string(); }

  std::vector<std::string> scan_args(const std::string& tree, bool held = false) const {
    std::vector<std::string> args = {
        "scan",    (base_ / tree).string(),         "--db",   db(),  "--output", (out() / "summary.md").string(),
        "--stats", (out() / "stats.json").string(), "--mode", "full"};
    if (held) args.insert(args.end(), {"--probe-last-used", "--last-used-budget", "1"});
    return args;
  }

  // The names in the output folder.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(out())) found.insert(e.path().filename().string());
    return found;
  }

  // The summary, statistics and database describe one and the same scan:
  // returns the tree they describe ("" when they disagree).
  std::string described_tree() const {
    const auto stats = nlohmann::json::parse(read_whole_file(out() / "stats.json"));
    const std::string root = stats["target_root"];
    const std::uint64_t files = stats["scan"]["file_count"];
    EXPECT_EQ(stats["db_path"], db());
    EXPECT_NE(read_whole_file(out() / "summary.md").find("- Files: " + std::to_string(files) + "\n"),
              std::string::npos);
    auto store = graph::open_existing_graph_store(db());
    EXPECT_TRUE(store) << store.error();
    if (!store) return "";
    auto nodes = store->list_file_nodes();
    EXPECT_TRUE(nodes);
    if (!nodes || nodes->size() != files) return "";
    for (const auto& node : *nodes) {
      if (!kit::path_is_inside(node.path.native(), root)) return "";
    }
    return fs::path(root).filename().string();
  }

  // Only the outputs and the database's store lock stay beside them.
  void expect_only_outputs() const {
    EXPECT_EQ(names(), (std::set<std::string>{"g.vorn", "summary.md", "stats.json", "g.vorn.dorrik.lock"}));
  }

  const vd_test::TempDir tmp_{"vd-scan-turns"};
  const fs::path base_ = tmp_.path();
  std::vector<std::string> env_;
};

// Two scans of two trees started at once into the same outputs, round after
// round: both end well, and what they leave agrees with itself.
TEST_F(ScanTurns, TwoScansOfOneDatabaseTakeTurns) {
  ASSERT_EQ(run_program(base_, scan_args("one"), env_).status, 0);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    BackgroundRun first(base_, "first", scan_args(round % 2 ? "one" : "two"), env_);
    BackgroundRun second(base_, "second", scan_args(round % 2 ? "two" : "one"), env_);
    const ProgramRun a = first.finish(), b = second.finish();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_NE(described_tree(), "");
    expect_only_outputs();
  }

  // The second of two overlapping scans waits for its turn with the notice
  // before it stages anything, and promotes last.
  BackgroundRun held(base_, "held", scan_args("one", true), env_);
  ASSERT_TRUE(held.wait_for("probe waiting")) << held.seen();
  BackgroundRun waiting(base_, "waiting", scan_args("two"), env_);
  ASSERT_TRUE(waiting.wait_for(std::string(kBusy) + db() + "; queued")) << waiting.seen();
  make(go(), "");
  const ProgramRun a = held.finish(), b = waiting.finish();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(described_tree(), "two");
  expect_only_outputs();
}

// A review that holds the database at its prompt keeps it: the scan waits
// for it, and when the review recorded decisions meanwhile, the scan
// refuses to replace the database and plan makes them into actions. When
// the review records nothing, the scan goes on and promotes.
TEST_F(ScanTurns, AScanWaitsForAReviewAndKeepsItsDecisions) {
  make(base_ / "one/copy.txt", "one 0");  // a duplicate of f0.txt to review
  ASSERT_EQ(run_program(base_, scan_args("one"), env_).status, 0);
  for (const bool decides : {false, true}) {
    SCOPED_TRACE(decides);
    BackgroundRun review(base_, "review", {"review", "--db", db()}, env_, 1, true);
    ASSERT_TRUE(review.wait_for("[q]uit > ")) << review.seen();
    BackgroundRun scan(base_, "scan", scan_args("one"), env_);
    ASSERT_TRUE(scan.wait_for(std::string(kBusy) + db() + "; queued")) << scan.seen();
    review.write_input(decides ? "d\n" : "q\n");
    EXPECT_EQ(review.finish().status, 0);
    const ProgramRun scanned = scan.finish();
    const ProgramRun plan = run_program(
        base_, {"plan", "--db", db(), "--quarantine", (base_ / "q").string(), "--output", (base_ / "p.json").string()},
        env_);
    ASSERT_EQ(plan.status, 0) << plan.err;
    if (decides) {
      EXPECT_NE(scanned.status, 0);
      EXPECT_NE(scanned.err.find("refusing to replace " + db() +
                                 ": 1 review decision(s) were recorded in it while this scan ran"),
                std::string::npos)
          << scanned.err;
      EXPECT_TRUE(plan.err.starts_with("Plan generated: 1 actions")) << plan.err;
    } else {
      EXPECT_EQ(scanned.status, 0) << scanned.err;
      EXPECT_TRUE(plan.err.starts_with("Plan generated: 0 actions")) << plan.err;
    }
    EXPECT_EQ(described_tree(), "one");
    expect_only_outputs();
  }
}

// A scan killed with -9 leaves its staged database and its lock; the next
// scan of the same database removes them, even when the killed run's process
// id now belongs to a live process, and nothing else of that naming.
TEST_F(ScanTurns, AScanKilledWithNineLeavesNothingForGood) {
  ASSERT_EQ(run_program(base_, scan_args("one"), env_).status, 0);
  BackgroundRun killed(base_, "killed", scan_args("two", true), env_);
  ASSERT_TRUE(killed.wait_for("probe waiting")) << killed.seen();
  const std::string pid = std::to_string(killed.pid());
  killed.kill(SIGKILL);
  make(go(), "");
  killed.finish();
  const std::string staged = ".g.vorn.cli-scan-" + pid + ".tmp";
  ASSERT_TRUE(names().contains(staged));
  // The same leftovers as a killed run whose process id was given to a
  // process that still runs (this one) would have left them.
  const std::string reused = ".g.vorn.cli-scan-" + std::to_string(::getpid()) + ".tmp";
  fs::copy_file(out() / staged, out() / reused);
  make(out() / (reused + ".dorrik.lock"), "");
  make(out() / ".g.vorn.cli-scan-1.bak", "a backup may be the only copy");

  const ProgramRun next = run_program(base_, scan_args("two"), env_);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("removed a file left by an earlier scan that did not finish: " + (out() / staged).string()),
            std::string::npos)
      << next.err;
  EXPECT_EQ(names(), (std::set<std::string>{"g.vorn", "summary.md", "stats.json", "g.vorn.dorrik.lock",
                                            ".g.vorn.cli-scan-1.bak"}));
  EXPECT_EQ(described_tree(), "two");
}

}  // namespace
