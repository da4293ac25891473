// The README's roads, run as written: the shell blocks it marks with
// "<!-- road: NAME -->" run in order under bash, with `vd` the built program,
// on a small tree in a fresh HOME.
#include "program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

// The marked blocks of the README, by road name, in order.
std::map<std::string, std::vector<std::string>> readme_roads() {
  std::istringstream lines(read_whole_file(fs::path(VD_SOURCE_DIR) / "README.md"));
  std::map<std::string, std::vector<std::string>> roads;
  std::string line, road;
  bool in_block = false;
  const std::string marker = "<!-- road: ";
  while (std::getline(lines, line)) {
    if (in_block) {
      if (line == "```") {
        in_block = false;
        road.clear();
      } else {
        roads[road].back() += line + "\n";
      }
    } else if (line.starts_with(marker) && line.ends_with(" -->")) {
      road = line.substr(marker.size(), line.size() - marker.size() - 4);
    } else if (!road.empty() && line == "```sh") {
      in_block = true;
      roads[road].emplace_back();
    }
  }
  return roads;
}

class ReadmeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / "inbox" / "sub");
    fs::create_directories(base_ / "work");
    put("inbox/a.txt", "hello\n");
    put("inbox/sub/b.txt", "hello\n");
    put("inbox/notes.md", "# notes\n");
    put("inbox/song.mp3", "not really audio");
    put("inbox/photo.jpg", "not really a photo");
    put("inbox/sub/report.pdf", "%PDF-1.4 not really");
  }

  fs::path home() const { return base_ / "home"; }
  void put(const std::string& relative, const std::string& text) { std::ofstream(home() / relative) << text; }

  // The tree under HOME/inbox as relative path -> content.
  std::map<std::string, std::string> inbox() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(home() / "inbox")) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), home() / "inbox").string()] = read_whole_file(entry.path());
      }
    }
    return files;
  }

  ProgramRun run_block(const std::string& block, const std::string& input = "") {
    const std::string script = "set -euo pipefail\nvd() { \"$VD\" \"$@\"; }\n" + block;
    std::ofstream(base_ / "in", std::ios::binary) << input;
    std::vector<std::string> args = {"/bin/bash", "-c", script};
    // No USER, as in a container or under cron: the roads must not need it.
    std::vector<std::string> env = {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1",
                                    "VD=" VD_BINARY_DIR "/bin/vantrel-dorrik"};
    return cli::testing::run_binary(base_, std::move(args), std::move(env), {base_ / "in", base_ / "work"});
  }

  // Under the system's temporary folder, outside the source checkout: a
  // Git working tree above the inbox would protect every file in it.
  const vd_test::TempDir tmp_{"vd-readme-road"};
  const fs::path base_ = tmp_.path();
};

TEST_F(ReadmeRoad, MainRoadScansFullyPlansExecutesAndRollsBack) {
  const auto roads = readme_roads();
  ASSERT_TRUE(roads.contains("main"));
  ASSERT_EQ(roads.at("main").size(), 1u);
  const auto before = inbox();
  const ProgramRun r = run_block(roads.at("main").front());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Scan mode: full"), std::string::npos);
  EXPECT_NE(r.err.find("Execution complete: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Rollback complete: "), std::string::npos) << r.err;
  for (const char* made : {"graph.vorn", "summary.md", "stats.json", "report.json", "report.html", "plan.json",
                           "journal.json", "journal.json.sig"}) {
    EXPECT_TRUE(fs::exists(base_ / "work" / "out" / made)) << made;
  }
  EXPECT_TRUE(fs::exists(home() / ".config" / "vantrel-dorrik" / "signing_key.json"));
  EXPECT_EQ(inbox(), before);  // the rollback put every file back
}

TEST_F(ReadmeRoad, DuplicateRoadQuarantinesTheCopyAndRollsItBack) {
  const auto roads = readme_roads();
  ASSERT_TRUE(roads.contains("duplicates"));
  ASSERT_EQ(roads.at("duplicates").size(), 2u);
  // The duplicate road needs the signing key the main road makes once.
  ASSERT_EQ(run_block("vd generate-signing-key\n").status, 0);
  const auto before = inbox();

  const ProgramRun quarantined = run_block(roads.at("duplicates")[0], "d\nd\nd\nd\n");
  ASSERT_EQ(quarantined.status, 0) << quarantined.out << quarantined.err;
  EXPECT_NE(quarantined.err.find("Execution complete: 1 succeeded, 0 failed"), std::string::npos) << quarantined.err;
  auto after = inbox();
  EXPECT_EQ(after.size(), before.size() - 1);
  std::size_t in_quarantine = 0;
  // The copy, beside the mark (and its lock) that names it for its run.
  EXPECT_TRUE(fs::is_regular_file(home() / "quarantine" / ".vantrel-dorrik-hold"));
  for (const auto& entry : fs::recursive_directory_iterator(home() / "quarantine")) {
    if (entry.is_regular_file() && !entry.path().filename().native().starts_with(".vantrel-dorrik-hold")) {
      ++in_quarantine;
      EXPECT_EQ(read_whole_file(entry.path()), "hello\n");
    }
  }
  EXPECT_EQ(in_quarantine, 1u);

  const ProgramRun back = run_block(roads.at("duplicates")[1]);
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(inbox(), before);
}

// On one processor the worker pool has no worker: every command still
// finishes, only more slowly. The main road, then once as a dry run, once
// with --execute and the rollback of its journal, each bounded by a time
// limit so that a hang fails instead of blocking the suite.
TEST_F(ReadmeRoad, MainRoadAndOnceFinishOnOneProcessor) {
  const std::optional<int> cpu = cli::testing::one_allowed_cpu();
  ASSERT_TRUE(cpu.has_value());
  const auto roads = readme_roads();
  ASSERT_TRUE(roads.contains("main"));
  const auto before = inbox();
  const std::string once =
      "vd once ~/inbox --mode full 2> out/once.log\n"
      "ack=$(sed -n 's/^To execute this plan: --approval-ack \"\\(.*\\)\"$/\\1/p' out/once.log)\n"
      "test -n \"$ack\"\n"
      "vd once ~/inbox --mode full --execute --approval-ack \"$ack\" 2> out/once-execute.log\n"
      "grep -q '^Execution complete: ' out/once-execute.log\n"
      "vd rollback \"$(sed -n 's/^journal: //p' out/once-execute.log)\"\n";
  const std::string script =
      "set -euo pipefail\nvd() { \"$VD\" \"$@\"; }\n" + roads.at("main").front() + once;
  std::vector<std::string> env = {"HOME=" + home().string(), "PATH=/usr/bin:/bin", "NO_COLOR=1",
                                  "VD=" VD_BINARY_DIR "/bin/vantrel-dorrik"};
  const cli::testing::PinnedRun pinned = cli::testing::run_binary_on_cpu(
      base_, *cpu, std::chrono::minutes(5), {"/bin/bash", "-c", script}, std::move(env), {.folder = base_ / "work"});
  ASSERT_FALSE(pinned.timed_out) << "still running after five minutes on one processor:\n" << pinned.run.err;
  ASSERT_EQ(pinned.run.status, 0) << pinned.run.out << pinned.run.err;
  EXPECT_NE(pinned.run.err.find("Scan mode: full"), std::string::npos);
  EXPECT_NE(pinned.run.err.find("Execution complete: "), std::string::npos) << pinned.run.err;
  // The main road's rollback and the once run's.
  const std::string restored = "Rollback complete: ";
  const auto first = pinned.run.err.find(restored);
  ASSERT_NE(first, std::string::npos) << pinned.run.err;
  EXPECT_NE(pinned.run.err.find(restored, first + 1), std::string::npos) << pinned.run.err;
  EXPECT_EQ(inbox(), before);
}

// The loop script the help names stops before execute: the tree is as it
// was, and the plan and the command that would apply it are there.
TEST_F(ReadmeRoad, StructureLoopScriptStopsBeforeExecute) {
  const auto before = inbox();
  const ProgramRun r =
      run_block("VD_BIN=\"$VD\" VD_OUT=loop bash " VD_SOURCE_DIR "/scripts/skill_structure_loop.sh ~/inbox\n");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* made : {"graph.vorn", "summary.md", "report.html", "plan.json", "simulation.json"}) {
    EXPECT_TRUE(fs::exists(base_ / "work" / "loop" / made)) << made;
  }
  EXPECT_NE(r.err.find("Scan mode: full"), std::string::npos);
  EXPECT_NE(r.err.find(" execute --plan loop/plan.json --journal loop/journal.json "), std::string::npos) << r.err;
  EXPECT_EQ(inbox(), before);
  EXPECT_FALSE(fs::exists(base_ / "work" / "loop" / "journal.json"));
}

}  // namespace
