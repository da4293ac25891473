// The once command's pieces (ROOT search, run directory, run_meta.json,
// artifacts walk) and its refusals before any stage runs, through the built
// program.
#include "cli/once_command.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "capture.h"
#include "cli/app.h"
#include "cli/handlers.h"
#include "program.h"
#include "support/temp_dir.h"

namespace cli::once {
namespace {

namespace fs = std::filesystem;
using flow::allocate_run_dir;
using flow::path_in_records;
using flow::receipts_root;
using flow::run_paths;
using flow::RunPaths;
using flow::walk_named;

// Checks the parts of the once command by direct calls, and its early refusals by running the
// built program with HOME inside a temporary folder. The parts follow the course of a run: finding
// ROOT among the arguments, making the run folder, writing run_meta.json into it, collecting the
// documents and turning a stage's failure into an exit status. SetUp makes the tree but not the
// home folder, so a test can tell from its absence that a refused run created nothing.
class OnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tree");
  }

  testing::ProgramRun once(std::vector<std::string> args) {
    args.insert(args.begin(), "once");
    return testing::run_program(dir_, std::move(args), {"HOME=" + (dir_ / "home").string(), "USER=tester"});
  }

  const vd_test::TempDir tmp_{"once-cmd"};
  const fs::path dir_ = fs::canonical(tmp_.path());
};

TEST(OnceRoot, SkipsOptionWordsAndTheValuesOfValueOptions) {
  // A word after an option that takes a value is skipped with it: in "--include-review
  // --structure-prompt /not-root /data" the first option takes none, the second takes /not-root,
  // and /data is the root. Treating --execute as if it took a value would lose the root in the
  // fourth case.
  const struct {
    Args args;
    // No value means that no root was given. An empty argument is still a root, so it gives "" and
    // the /data after it is not used.
    std::optional<std::string> root;
  } cases[] = {
      {{"/data"}, "/data"},
      {{"--mode", "full", "/data"}, "/data"},
      {{"--preset", "migration", "/data"}, "/data"},
      {{"--execute", "/data", "--approval-ack", "x"}, "/data"},
      {{"--include-review", "--structure-prompt", "/not-root", "/data"}, "/data"},
      {{"/data", "help"}, "/data"},
      {{"", "/data"}, ""},
      {{"--mode", "full"}, std::nullopt},
      {{"--execute", "-x"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_root(c.args), c.root) << ::testing::PrintToString(c.args);
}

TEST(OnceHelp, UsageLineIsTheDocumentedOne) {
  EXPECT_EQ(usage_line().size(), 329u);
  EXPECT_TRUE(help_text().starts_with(std::string(usage_line()) + "\n\nRuns: scan \u2192 suggest"));
}

TEST_F(OnceTest, RunDirectoriesOfOneSecondDiffer) {
  const fs::path root = receipts_root((dir_ / "home").string());
  EXPECT_EQ(root, dir_ / "home/.governance/receipts/vantrel-dorrik-execute");
  // Both calls get the same time stamp, so the random-looking tail has to keep the folders apart.
  auto first = allocate_run_dir(root, "20260102T030405Z");
  auto second = allocate_run_dir(root, "20260102T030405Z");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->dir, second->dir);
  EXPECT_EQ(first->dir.parent_path(), root);
  EXPECT_EQ(first->folder.resolved(), first->dir.string());  // held where it was made
  const std::string name = first->dir.filename().string();
  // 16 characters of time stamp, a dash and 8 hex digits make 25, so the digits start at index 17.
  EXPECT_EQ(name.size(), 25u);
  EXPECT_TRUE(name.starts_with("20260102T030405Z-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 17), std::string::npos);

  // A plain file where a parent folder is needed makes the creation fail. The test compares the
  // message up to the colon, as the rest is the system's own wording.
  std::ofstream(dir_ / "file") << "x";
  auto refused = allocate_run_dir(dir_ / "file" / "below", "s");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("create receipts root " + (dir_ / "file/below").string() + ": "));
}

TEST_F(OnceTest, RunMetaIsFourteenSortedStringMembers) {
  const RunPaths paths = run_paths("/h/run");
  flow::OnceRequest request;
  request.target_root = "/t";
  // The byte 0xff is not valid UTF-8 and must come out as the replacement character U+FFFD, so
  // that the JSON stays valid. The quotes and the newline in the prompt are escaped instead.
  request.destination_root = "/d\xff";
  request.structure.style = "flat-type";
  request.structure.prompt = "say \"hi\"\n";
  // The time stamp is written as given, with its dash. The mode and template are never set here,
  // so "quick" and the empty string are the request's defaults, and the empty one is still written
  // as a member.
  const std::string text = flow::once_meta_text(paths, "20260102T030405Z-", "simulated", request);
  EXPECT_EQ(text,
            "{\n"
            "  \"command\": \"once\",\n"
            "  \"db\": \"/h/run/graph.vorn\",\n"
            "  \"destination_root\": \"/d\xEF\xBF\xBD\",\n"
            "  \"journal\": \"/h/run/journal.json\",\n"
            "  \"mode\": \"quick\",\n"
            "  \"plan\": \"/h/run/structure_plan.json\",\n"
            "  \"run_dir\": \"/h/run\",\n"
            "  \"schema\": \"vantrel-dorrik/skill-structure-loop/v1\",\n"
            "  \"status\": \"simulated\",\n"
            "  \"structure_prompt\": \"say \\\"hi\\\"\\n\",\n"
            "  \"structure_style\": \"flat-type\",\n"
            "  \"structure_template\": \"\",\n"
            "  \"target_root\": \"/t\",\n"
            "  \"ts\": \"20260102T030405Z-\"\n"
            "}");
  // Written through the run's folder as held: one removed since leaves
  // nothing anywhere.
  auto run = allocate_run_dir(dir_ / "runs", "s");
  ASSERT_TRUE(run) << run.error();
  fs::remove(run->dir);
  auto written = flow::write_once_meta(run->folder, run_paths(run->dir), "s", "simulated", request);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("write run_meta: "));
  // A write by path could have made the folder again, so its absence is checked as well as the
  // error.
  EXPECT_FALSE(fs::exists(run->dir));
}

TEST_F(OnceTest, WalkFindsTheDocumentsAtEveryDepthButNotFolders) {
  fs::create_directories(dir_ / "run/suggest/a/b");
  // Two folders as decoys: one whose name merely begins like a document's, and one with exactly a
  // document's name.
  fs::create_directories(dir_ / "run/STRUCTURE.md.d");
  fs::create_directories(dir_ / "run/suggest/SUGGESTED_STRUCTURE.md");
  std::ofstream(dir_ / "run/STRUCTURE.md") << "x";
  std::ofstream(dir_ / "run/suggest/a/b/SUGGESTED_STRUCTURE.md") << "x";
  std::ofstream(dir_ / "run/suggest/a/b/other.md") << "x";
  std::vector<fs::path> found;
  walk_named(dir_ / "run", found);
  // The walk promises no order, so the result is sorted before it is compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{dir_ / "run/STRUCTURE.md", dir_ / "run/suggest/a/b/SUGGESTED_STRUCTURE.md"}));
  found.clear();
  // A missing folder gives an empty result and no exception.
  walk_named(dir_ / "missing", found);
  EXPECT_TRUE(found.empty());
}

// Fails with the prefix that marks a run in which some actions were done and others were not.
CommandResult partial_run(const Args&) {
  return std::unexpected(std::string(kPartialPrefix) + ": some actions failed");
}
// Fails without the prefix, as the counterpart to partial_run.
CommandResult failed_stage(const Args&) { return std::unexpected(std::string("execution failed: disk full")); }

TEST(OnceStatus, PartialExecutionExitsWithThePartialClass) {
  // Both commands carry the same failure rule, so the prefix of the error text alone decides
  // between kExitPartial and kExitUsage.
  const Command partial{"once", "once", FailureRule::kOnce, partial_run, nullptr};
  const testing::Captured p = testing::capture([&](const Console& c) { return run_command(partial, {}, c); });
  EXPECT_EQ(p.status, kExitPartial);
  EXPECT_EQ(p.err, "once failed: partial/rollback-needed: some actions failed\n");
  const Command failed{"once", "once", FailureRule::kOnce, failed_stage, nullptr};
  EXPECT_EQ(testing::capture([&](const Console& c) { return run_command(failed, {}, c); }).status, kExitUsage);
}

TEST(OnceRecords, PlansThatMoveRunRecordsAreFound) {
  plan::ActionPlan plan;
  plan::PlannedAction move;
  move.source_path = "/home/u/photo.jpg";
  move.target_path = "/home/u/02-media/photo.jpg";
  plan.actions.push_back(move);
  const std::string records = "/home/u/.governance/receipts/vantrel-dorrik-execute";
  EXPECT_EQ(path_in_records(plan, records), std::nullopt);
  // push_back copied the first action, so changing move here adds a second one and leaves the
  // first as it was. The search must go past the harmless action and return the source inside the
  // records.
  move.source_path = records + "/20260102T030405Z-3fa85f64/journal.json";
  plan.actions.push_back(move);
  EXPECT_EQ(path_in_records(plan, records), move.source_path);
  plan.actions.back().source_path = "/home/u/summary.md";
  // A plain comparison of leading characters would take "vantrel-dorrik-execute-old" for the
  // records folder; the match has to end at a path separator.
  plan.actions.back().target_path = records + "-old/summary.md";  // a sibling, not inside
  EXPECT_EQ(path_in_records(plan, records), std::nullopt);
  plan.actions.back().target_path = records + "/x/summary.md";
  EXPECT_EQ(path_in_records(plan, records), records + "/x/summary.md");
}

// Ctrl-C must still stop the stages after the scan: the scan's interrupt
// handler goes when the scan stage ends.
TEST_F(OnceTest, ScanStageGivesBackTheInterruptSignal) {
  std::ofstream(dir_ / "tree/a.txt") << "a";
  // Called within the test's own process, because signal handlers belong to a process and those of
  // a child could not be looked at from here.
  auto scanned = handle_scan({(dir_ / "tree").string(), "--output", (dir_ / "s.md").string(), "--db",
                              (dir_ / "g.vorn").string(), "--json"});
  ASSERT_TRUE(scanned) << scanned.error();
  struct sigaction current {};
  // With a null new action sigaction changes nothing and just reports the handler in place.
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST_F(OnceTest, RefusalsBeforeAnyStageCreateNothing) {
  const std::string help = help_text();
  // With no arguments the help goes to stdout and the reason to stderr, with status 1; a request
  // for help exits with 0.
  const auto none = once({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, help);
  EXPECT_EQ(none.err, "once failed: ROOT is required\n");
  // "help" first is --help: the usage of the help record.
  const auto asked = once({"help"});
  EXPECT_EQ(asked.status, 0);
  EXPECT_TRUE(asked.out.starts_with("usage: vantrel-dorrik once")) << asked.out;
  EXPECT_EQ(asked.out, once({"--help"}).out);

  const std::string tree = (dir_ / "tree").string();
  // Options without a root give the usage line, unlike the empty command line above. The mode is
  // case-sensitive, so "FULL" is refused with a hint and not quietly accepted. --execute without
  // its acknowledgement is refused before a scan is spent on it.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--mode", "full"}, std::string(usage_line())},
      {{(dir_ / "nope").string()}, "ROOT is not a directory: " + (dir_ / "nope").string()},
      {{tree, "--mode", "FULL"}, "invalid --mode \"FULL\": must be one of quick, metadata, full (did you mean full?)"},
      {{tree, "--execute"},
       "--execute requires --approval-ack \"<plan-bound ack>\"; run `once` without --execute first to obtain the "
       "exact ack for this plan"},
  };
  for (const auto& c : cases) {
    const auto r = once(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "once failed: " + c.error + "\n");
  }
  // The structure template is read before the scan makes a run folder.
  std::string deep = "id = \"deep\"\n[t";
  for (int i = 0; i < 50000; ++i) deep += ".a";
  std::ofstream(dir_ / "deep.toml") << deep << "]\n";
  const auto refused = once({tree, "--structure-template", (dir_ / "deep.toml").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("nesting deeper than 128 levels at line 2, column 258"), std::string::npos)
      << refused.err;
  // Checked after all the refusals above, so one line covers them together: run folders go under
  // HOME, and none of these runs may have made it.
  EXPECT_FALSE(fs::exists(dir_ / "home"));
  // An empty environment leaves the command without a place for its run folder, so it must stop
  // with a message.
  const auto no_home = testing::run_program(dir_, {"once", tree}, {});
  EXPECT_EQ(no_home.err, "once failed: HOME is not set\n");
}

}  // namespace
}  // namespace cli::once
