/*
 * Runs the scan command against small trees in a temporary folder and checks exit status, both
 * output streams and what ends up on disk. Each test gets a fresh tree from the fixture, runs the
 * program with output paths under o, then reads that folder back, because the names left there
 * show whether staged files were removed as well as whether results were written. The interrupt
 * tests send the signal once a given progress text shows on standard error, so they depend on the
 * wording of those lines. Exit status separates the failures: 1 for rejected arguments, 2 for a
 * scan that failed or was cancelled.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::read_whole_file;
using cli::testing::run_program;

class ScanCommandTest : public ::testing::Test {
 protected:
  // Three files are laid down: two with identical bytes, so a full scan has a duplicate pair, and
  // one in a hidden folder. Tests that expect "Scanned 3 files" count all of them, so adding a
  // file here changes those expectations.
  void SetUp() override {
    fs::create_directories(base_ / "tree/docs");
    fs::create_directories(base_ / "tree/.ssh");
    std::ofstream(base_ / "tree/docs/a.txt") << "same bytes";
    std::ofstream(base_ / "tree/docs/b.txt") << "same bytes";
    std::ofstream(base_ / "tree/.ssh/id_rsa") << "key";
    env_ = {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + base_.string(), "ASAN_OPTIONS=detect_leaks=0"};
  }

  // The output folder is not created by the fixture, so the first scan in a test also has to make
  // it. Extra arguments go after the fixed ones.
  cli::testing::ProgramRun scan(std::vector<std::string> extra) {
    std::vector<std::string> args = {"scan", (base_ / "tree").string(), "--db", (base_ / "o/graph.vorn").string(),
                                     "--output", (base_ / "o/summary.md").string(), "--mode", "full"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(base_, args, env_);
  }

  std::set<std::string> outputs() {
    std::set<std::string> names;
    // Iterating a folder that does not exist would throw, so a missing o reads as an empty set.
    // Tests that expect no outputs therefore pass whether the folder was never made or was left
    // empty.
    if (fs::exists(base_ / "o"))
      for (const auto& e : fs::directory_iterator(base_ / "o")) names.insert(e.path().filename().string());
    return names;
  }

  const vd_test::TempDir tmp_{"vd-scancmd"};
  // Members are initialised in declaration order, so this must stay below tmp_, whose path it
  // copies.
  const fs::path base_ = tmp_.path();
  std::vector<std::string> env_;
};

TEST_F(ScanCommandTest, JsonRunPrintsOneEnvelopeAndLeavesOnlyTheOutputs) {
  auto o = base_ / "o";
  auto run = scan({"--stats", (o / "stats.json").string(), "--report-json", (o / "report.json").string(),
                   "--report-html", (o / "report.html").string(), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The parse throws on anything before or after a single JSON document, so this also proves that
  // progress lines stay off standard output.
  auto envelope = nlohmann::json::parse(run.out);
  EXPECT_EQ(envelope["command"], "scan");
  EXPECT_EQ(envelope["ok"], true);
  EXPECT_EQ(envelope["artifact_paths"]["db"], (o / "graph.vorn").string());
  EXPECT_EQ(envelope["summary"], read_whole_file(o / "summary.md"));
  // An exact set comparison, so a leftover staged file or lock fails it just as a missing output
  // does.
  EXPECT_EQ(outputs(), (std::set<std::string>{"graph.vorn", "summary.md", "stats.json", "report.json", "report.html"}));
  auto stats = nlohmann::json::parse(read_whole_file(o / "stats.json"));
  // The expected path is canonical because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(stats["target_root"], fs::canonical(base_ / "tree").string());
  EXPECT_EQ(stats["derived_phases_complete"], true);
  EXPECT_EQ(stats["summary_path"], (o / "summary.md").string());
  EXPECT_NE(run.err.find("Scanned 3 files in "), std::string::npos);

  // A second scan replaces the outputs and leaves no backup.
  run = scan({"--pipeline-stage", " Inventory ", "--stats", (o / "stats.json").string()});
  // The stage was given as " Inventory ", with spaces and a capital, and is reported as scan: the
  // value is normalised and mapped to the stage's own name before use.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Pipeline stage: scan\n"), std::string::npos);
  EXPECT_NE(run.out.find("# Vantrel Dorrik - Bounded Status"), std::string::npos);
  stats = nlohmann::json::parse(read_whole_file(o / "stats.json"));
  EXPECT_EQ(stats["pipeline_stage"], "scan");
  // Stopping at the scan stage skips the derived phases, and the statistics must say so, where the
  // full run above reported true.
  EXPECT_EQ(stats["derived_phases_complete"], false);
  // Replacing a database takes its store lock, whose file stays beside it as
  // after any command that opens the database.
  EXPECT_EQ(outputs(), (std::set<std::string>{"graph.vorn", "graph.vorn.dorrik.lock", "summary.md", "stats.json",
                                              "report.json", "report.html"}));
}

TEST_F(ScanCommandTest, FailedReportLeavesEarlierOutputsUntouched) {
  ASSERT_EQ(scan({}).status, 0);
  std::string before = read_whole_file(base_ / "o/summary.md");
  // Well-formed JSON but not a valid schema, since type must be a string or an array of strings.
  // The run thus gets past parsing and fails at validation.
  std::ofstream(base_ / "bad-schema.json") << R"({"type": 5})";
  auto run = scan({"--report-json", (base_ / "o/report.json").string(), "--report-schema",
                   (base_ / "bad-schema.json").string(), "--pipeline-stage", "scan"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("scan failed: report schema validation failed: "), std::string::npos) << run.err;
  EXPECT_EQ(read_whole_file(base_ / "o/summary.md"), before);
  // Neither the requested report.json nor a store lock has appeared, so the failure came before
  // anything was promoted.
  EXPECT_EQ(outputs(), (std::set<std::string>{"graph.vorn", "summary.md"}));
}

// A folder named .vantrel-quarantine of the user's is left out whole and
// named with every regular file below it and their bytes, at any depth (a
// link, a FIFO and a nested one of that name counted as the walk would
// count them); one holding no file is left out without a line.
TEST_F(ScanCommandTest, AStyleQuarantineFolderIsLeftOutAndNamedWithWhatItHolds) {
  const fs::path q = base_ / "tree/Sorted/.vantrel-quarantine";
  fs::create_directories(q / "deep/er");
  fs::create_directories(q / "inner/.vantrel-quarantine");
  fs::create_directories(base_ / "tree/empty/.vantrel-quarantine/sub");
  std::ofstream(q / "a.txt") << "mine";                           // 4 bytes
  std::ofstream(q / "deep/er/b.bin") << std::string(2000, 'b');   // 2000
  std::ofstream(q / "inner/.vantrel-quarantine/c.txt") << "cc";  // 2
  fs::create_symlink(base_ / "tree/docs/a.txt", q / "link.txt");
  ASSERT_EQ(::mkfifo((q / "pipe").c_str(), 0600), 0);
  auto run = scan({});
  ASSERT_EQ(run.status, 0) << run.err;
  // The total is 4 + 2000 + 2 = 2006 bytes, shown as 2.0 KB. The link and the FIFO add nothing to
  // the count of 3.
  const std::string line =
      "left out: 3 files, 2.0 KB in Sorted/.vantrel-quarantine, held for the structure styles' quarantine folder "
      "(every folder of that name is left out whole)";
  EXPECT_NE(run.err.find(line + "\n"), std::string::npos) << run.err;
  EXPECT_NE(read_whole_file(base_ / "o/summary.md").find("- " + line + "\n"), std::string::npos);
  // The word can only come from the path of the second quarantine folder, which holds just a
  // subfolder and so must not be mentioned.
  EXPECT_EQ(run.err.find("empty"), std::string::npos) << run.err;
  // Only the fixture's three files are counted as scanned; the three left out are not added.
  EXPECT_NE(run.err.find("Scanned 3 files in "), std::string::npos) << run.err;
}

TEST_F(ScanCommandTest, ArgumentFailuresAndTheirClasses) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    int status;
  } cases[] = {
      {{"scan", "--output", "x"}, "scan failed: usage: vantrel-dorrik scan <TARGET_ROOT>", 1},
      {{"scan", base_.string()}, "scan failed: --output <SUMMARY_PATH> is required", 1},
      {{"scan", base_.string(), "--output", "s.md"}, "scan failed: --db <GRAPH_DB> is required", 1},
      {{"scan", base_.string(), "--output", "s.md", "--db", "g", "--mode", "FULL"},
       "scan failed: invalid --mode \"FULL\": must be one of quick, metadata, full (did you mean full?)", 1},
      {{"scan", base_.string(), "--output", "s.md", "--db", "g", "--max-calls", "abc"},
       "scan failed: invalid --max-calls \"abc\": invalid digit found in string", 1},
      {{"scan", base_.string(), "--output", "s.md", "--db", "g", "--audio-bpm-bucket-width", "x"},
       "scan failed: invalid --audio-bpm-bucket-width \"x\": invalid digit found in string\n", 1},
      {{"scan", base_.string(), "--output", "s.md", "--db", "g", "--pipeline-stage", "x"},
       "scan failed: unknown --pipeline-stage: x. Use full, scan, report, or project", 1},
      {{"scan", base_.string(), "--output", "s.md", "--db", "g", "--preset", "foo"},
       "scan failed: unknown --preset: foo. Supported: migration", 1},
      // The usage of a bare scan offers only what scan accepts.
      {{"scan"}, "scan failed: usage: vantrel-dorrik scan <TARGET_ROOT> --output <SUMMARY_PATH> --db <GRAPH_DB> ", 1},
  };
  // Only the start of standard error is compared, so a case may stop before the rest of its
  // message. A case whose text ends in a line feed also pins where that first line ends.
  for (const auto& c : cases) {
    auto run = run_program(base_, c.args, env_);
    EXPECT_EQ(run.status, c.status) << c.text;
    EXPECT_EQ(run.err.substr(0, c.text.size()), c.text) << run.err;
  }
  EXPECT_EQ(run_program(base_, {"scan"}, env_).err.find("--model"), std::string::npos);
  // The helper supplies valid values for everything else, so --model alone causes this refusal.
  auto model = scan({"--model", "m"});
  EXPECT_EQ(model.status, 1);
  EXPECT_NE(model.err.find("--model requires the 'model' feature to be enabled."), std::string::npos);
  EXPECT_TRUE(outputs().empty());
}

TEST_F(ScanCommandTest, InterruptCancelsAndLeavesNothing) {
  // A last-used probe that takes a second gives the interrupt a fixed window.
  fs::create_directories(base_ / "bin");
  std::ofstream(base_ / "bin/mdls") << "#!/bin/sh\nsleep 1\necho '(null)'\n";
  fs::permissions(base_ / "bin/mdls", fs::perms::owner_all);
  std::vector<std::string> args = {"scan", (base_ / "tree").string(), "--db", (base_ / "o/graph.vorn").string(),
                                   "--output", (base_ / "o/summary.md").string(), "--probe-last-used",
                                   "--last-used-budget", "1"};
  std::vector<std::string> env = {"PATH=" + (base_ / "bin").string() + ":" + std::getenv("PATH"), "ASAN_OPTIONS=detect_leaks=0"};
  const auto run = cli::testing::run_program_interrupted(base_, args, env, "[scan] processing");
  const std::string& err = run.err;
  ASSERT_TRUE(run.interrupted) << err;
  EXPECT_EQ(run.status, 2) << err;
  EXPECT_NE(err.find("Scan cancelled (Ctrl-C). No plan was written and nothing was left behind; rerun to scan again.\n"),
            std::string::npos);
  EXPECT_NE(err.find("scan failed: scan cancelled by operator"), std::string::npos);
  // The message is built only when the check fails, and the set then has a first element to name.
  EXPECT_TRUE(outputs().empty()) << *outputs().begin();
}

// Ctrl-C at any moment of a scan (during the walk, the file pass, a stage
// that writes, the outputs) ends it as cancelled: no end line, the outputs
// of the earlier scan byte for byte as they were, nothing staged left.
TEST_F(ScanCommandTest, InterruptAtEachMomentKeepsTheEarlierOutputs) {
  // Enough files that each moment is followed by work still to do.
  for (int d = 0; d < 30; ++d) {
    fs::create_directories(base_ / "tree" / ("d" + std::to_string(d)));
    for (int f = 0; f < 60; ++f) {
      // The number repeats every 20 files but the padding grows with f, so the 60 files of one
      // folder all differ, while each recurs in all 30 folders. That gives 1800 files in 60 groups
      // of duplicates, which keeps the duplicate stages busy.
      std::ofstream(base_ / "tree" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"))
          << "content " << (f % 20) << std::string(static_cast<std::size_t>(f) * 50, 'x');
    }
  }
  const fs::path o = base_ / "o";
  const std::vector<std::string> extra = {"--stats", (o / "stats.json").string(), "--report-json",
                                          (o / "report.json").string(), "--report-html", (o / "report.html").string()};
  ASSERT_EQ(scan(extra).status, 0);
  std::map<std::string, std::string> before;
  for (const std::string& name : outputs()) before[name] = read_whole_file(o / name);
  ASSERT_EQ(before.size(), 5u);
  // With one more file in the tree, a scan that wrongly ran to its end would write a different
  // file count, so the byte comparison below would notice.
  std::ofstream(base_ / "tree/new.txt") << "a file the earlier scan did not see";

  // Each text marks a later point of the run. All moments share one set of earlier outputs, which
  // works because a cancelled run must leave them as they were for the next.
  for (const char* moment : {"[walk] complete", "[scan] processing", "[pipeline] save_checkpoint started",
                             "[pipeline] persist_file_nodes started", "[pipeline] exact_duplicates started",
                             "[pipeline] candidate_confirmation started", "[outputs] writing the summary and reports"}) {
    SCOPED_TRACE(moment);
    std::vector<std::string> args = {"scan", (base_ / "tree").string(), "--db", (o / "graph.vorn").string(),
                                     "--output", (o / "summary.md").string(), "--mode", "full"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = cli::testing::run_program_interrupted(base_, args, env_, moment);
    // Stops here if the run ended before the signal reached it, since the checks below would then
    // say nothing about cancelling.
    ASSERT_TRUE(run.interrupted) << run.err;
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("Scan cancelled (Ctrl-C)."), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Scanned "), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    std::map<std::string, std::string> after;
    for (const std::string& name : outputs()) after[name] = read_whole_file(o / name);
    // Equal sizes rule out extra names such as a staged file or a lock. A missing name would read
    // as empty text in the loop below and fail there.
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, text] : before) EXPECT_EQ(after[name], text) << name;
  }
}

}  // namespace
