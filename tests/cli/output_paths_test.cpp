// Output paths of every command: an output never replaces a folder, the
// command's database or inputs, or a file that is not an earlier output of
// the same kind; a --db that is not a database is refused before anything
// is written.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using cli::testing::read_whole_file;
using cli::testing::run_program;

std::string fmt_args(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += a + " ";
  return text;
}

class OutputPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "root/pics");
    put(base_ / "root/pics/in1.jpg", "\xFF\xD8\xFF\xE0 photo one");
    put(base_ / "root/pics/in2.jpg", "\xFF\xD8\xFF\xE0 photo two");
    put(base_ / "root/docs/a.txt", "some text");
    put(base_ / "notes.txt", "my notes");
    env_ = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + base_.string(), "ASAN_OPTIONS=detect_leaks=0"};
  }

  static void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  cli::testing::ProgramRun run(std::vector<std::string> args) { return run_program(base_, std::move(args), env_); }

  std::string p(const std::string& rel) const { return (base_ / rel).string(); }

  // A scanned database of the tree at g.vorn.
  void scan_database() {
    auto scanned = run({"scan", p("root"), "--db", p("g.vorn"), "--output", p("summary.md")});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
  }

  const vd_test::TempDir tmp_{"vd-outputs"};
  const fs::path base_ = tmp_.path();
  std::vector<std::string> env_;
};

TEST_F(OutputPathsTest, RefusedOutputsNameThePathAndLeaveEverythingAsItWas) {
  scan_database();
  put(base_ / "out/keep.txt", "a user's file in a folder");
  put(base_ / "route-plan.json", "");
  ASSERT_EQ(run({"route", p("root"), "--plan-out", p("route-plan.json")}).status, 0);
  fs::create_symlink(base_ / "root/pics/in1.jpg", base_ / "link-to-photo.json");

  struct Case {
    std::vector<std::string> args;
    std::string refused;  // the path named
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"scan", p("root"), "--db", p("out/graph.vorn"), "--output", p("out")}, p("out"), "it is a folder"},
      {{"scan", p("root"), "--db", p("notes.txt"), "--output", p("fresh.md")}, p("notes.txt"),
       "it is an existing file that is not a database"},
      {{"scan", p("root"), "--db", p("g2.vorn"), "--output", p("s.md"), "--stats", p("route-plan.json")},
       p("route-plan.json"), "not a statistics"},
      {{"scan", p("root"), "--db", p("g2.vorn"), "--output", p("s.md"), "--report-html", p("s.md")}, p("s.md"),
       "it is also given as --report-html"},
      {{"photos-plan", "--db", p("g.vorn"), "--destination-root", p("dest"), "--output", p("g.vorn")}, p("g.vorn"),
       "it is also given as --db"},
      {{"photos-census", "--db", p("g.vorn"), "--output", p("g.vorn")}, p("g.vorn"), "it is also given as --db"},
      {{"photos-census", "--db", p("g.vorn"), "--output", p("./g.vorn")}, p("./g.vorn"), "it is the same file as"},
      {{"route", p("root"), "--plan-out", p("root/pics/in1.jpg")}, p("root/pics/in1.jpg"), "not a plan"},
      {{"route", p("root"), "--plan-out", p("link-to-photo.json")}, p("link-to-photo.json"), "not a plan"},
      {{"inbox-census", "--db", p("g.vorn"), "--output", p("root/pics/in2.jpg")}, p("root/pics/in2.jpg"),
       "not a census"},
      {{"hardlink-plan", "--db", p("g.vorn"), "--output", p("summary.md")}, p("summary.md"), "not a plan"},
      {{"stale-report", "--db", p("g.vorn"), "--output", p("route-plan.json")}, p("route-plan.json"), "not a census"},
      {{"plan", "--db", p("g.vorn"), "--quarantine", p("q"), "--output", p("out")}, p("out"), "it is a folder"},
  };
  auto state = [&] {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      if (e.path().filename() == "program.out" || e.path().filename() == "program.err") continue;
      files.push_back(e.path().string() + "=" + (e.is_regular_file() ? read_whole_file(e.path()) : "<dir>"));
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = state();
  for (const auto& c : cases) {
    const std::string shown = fmt_args(c.args);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find("failed: refusing to write " + c.refused + ": "), std::string::npos) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(state(), before) << shown;
  }
}

TEST_F(OutputPathsTest, EarlierOutputsOfTheSameKindAreReplaced) {
  scan_database();
  // A second scan over its own outputs, a plan over a plan, a census over a
  // census, and an empty file that holds nothing to lose.
  put(base_ / "empty.json", "");
  const std::vector<std::vector<std::string>> runs = {
      {"scan", p("root"), "--db", p("g.vorn"), "--output", p("summary.md"), "--stats", p("stats.json"),
       "--report-json", p("report.json"), "--report-html", p("report.html")},
      {"scan", p("root"), "--db", p("g.vorn"), "--output", p("summary.md"), "--stats", p("stats.json"),
       "--report-json", p("report.json"), "--report-html", p("report.html")},
      {"route", p("root"), "--plan-out", p("rp.json")},
      {"route", p("root"), "--plan-out", p("rp.json")},
      {"photos-census", "--db", p("g.vorn"), "--output", p("census.json")},
      {"photos-census", "--db", p("g.vorn"), "--output", p("census.json")},
      {"caches-census", "--db", p("g.vorn"), "--output", p("empty.json")},
  };
  for (const auto& args : runs) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << fmt_args(args) << "\n" << r.err;
  }
  EXPECT_FALSE(read_whole_file(base_ / "empty.json").empty());
}

}  // namespace
