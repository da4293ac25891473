// plan and review run as the built program over a scanned fixture: decisions
// given on standard input become the Quarantine actions of the next plan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;
using cli::testing::read_whole_file;

// The tree holds one pair of equal files, a.txt and sub/b.txt, and one file that differs, so a
// scan finds exactly one duplicate group. Tests that need more groups add their own files before
// scanning.
class ReviewCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "d" / "sub");
    std::ofstream(base_ / "d" / "a.txt") << "hello\n";
    std::ofstream(base_ / "d" / "sub" / "b.txt") << "hello\n";
    std::ofstream(base_ / "d" / "c.txt") << "other\n";
    // Just a path: the scan creates the database, so plan and review need a scan first.
    db_ = (base_ / "g.vorn").string();
  }

  // Runs the program with `input` as its standard input.
  ProgramRun run(std::vector<std::string> args, const std::string& input = "") {
    // Written even when input is empty, so the program then meets the end of its input at once and
    // cannot wait on a terminal.
    std::ofstream(base_ / "program.in", std::ios::binary) << input;
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    cli::testing::SpawnPlace place;
    place.input = base_ / "program.in";
    return cli::testing::run_binary(base_, std::move(args), {"PATH=/usr/bin:/bin"}, place);
  }

  // Outside the source checkout: nothing in a Git working tree is planned.
  const vd_test::TempDir tmp_{"vd-review"};
  const fs::path base_ = tmp_.path();
  std::string db_;
};

TEST_F(ReviewCommands, DeleteDecisionFromReviewBecomesTheNextPlan) {
  ASSERT_EQ(run({"scan", (base_ / "d").string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode",
                 "full"})
                .status,
            0);
  const std::string q = (base_ / "q").string();
  const std::string plan_path = (base_ / "out" / "p.json").string();

  // Finding duplicates is not enough to plan a move: without a decision from review the plan
  // succeeds with no actions, and offers no approval phrase.
  ProgramRun empty = run({"plan", "--db", db_, "--quarantine", q, "--output", plan_path});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(empty.err.starts_with("Plan generated: 0 actions, checksum ")) << empty.err;
  EXPECT_EQ(empty.err.find("--approval-ack"), std::string::npos);

  // "maybe" is no valid answer, so the hint is printed and the question stays open; the capital D
  // then counts as delete.
  ProgramRun review = run({"review", "--db", db_}, "maybe\nD\n");
  ASSERT_EQ(review.status, 0) << review.err;
  EXPECT_NE(review.out.find("Pending review: 1 exact duplicate group\n"), std::string::npos) << review.out;
  EXPECT_NE(review.out.find("  Enter k, d, s, or q.\n"), std::string::npos);
  EXPECT_NE(review.out.find("  Recorded delete/quarantine for 1 path(s). No files moved.\n"), std::string::npos);
  // The rejected answer is not counted as processed.
  EXPECT_EQ(review.err, "Review decisions: keep=0 delete=1 skip=0 processed=1 quit_early=false\n");
  // Review records decisions and leaves the files in place.
  EXPECT_TRUE(fs::exists(base_ / "d" / "sub" / "b.txt"));

  // Also covers the form without --db. The decided group is no longer offered, so the empty input
  // is no problem.
  ProgramRun again = run({"review", db_});
  EXPECT_EQ(again.out, "No unresolved findings to review.\n");

  ProgramRun plan = run({"plan", "--db", db_, "--quarantine", q, "--output", plan_path});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.err.starts_with("Plan generated: 1 actions, checksum ")) << plan.err;
  EXPECT_NE(plan.err.find("To execute this plan: --approval-ack \"I understand this moves files to quarantine [plan:"),
            std::string::npos)
      << plan.err;
  const std::string text = read_whole_file(plan_path);
  // The target is the quarantine folder followed by the full source path: with q at /t/q, the file
  // /t/d/sub/b.txt goes to /t/q/t/d/sub/b.txt. It also shows that the copy in the subfolder is
  // moved and a.txt is kept.
  EXPECT_NE(text.find("\"target_path\": \"" + q + (base_ / "d" / "sub" / "b.txt").string() + "\""),
            std::string::npos);

  // A rescan clears the decisions: the set is offered again.
  ASSERT_EQ(run({"scan", (base_ / "d").string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode",
                 "full"})
                .status,
            0);
  // The question is printed before the answer is read, so quitting at once is enough to see the
  // group offered again.
  EXPECT_NE(run({"review", db_}, "q\n").out.find("[1/1] Exact Duplicate"), std::string::npos);
}

// A file inside a Git working tree is protected from the scan on: review
// keeps it as the canonical copy, marked protected, and offers the copy
// outside the tree; the plan of that Delete succeeds, and it counts the
// protected files the scan's summary counted.
TEST_F(ReviewCommands, AFileInAGitTreeIsKeptAndTheCopyOutsideIsOffered) {
  // The .git folder with its HEAD is what marks myapp as a working tree.
  fs::create_directories(base_ / "d" / "myapp" / ".git");
  fs::create_directories(base_ / "d" / "myapp" / "src");
  std::ofstream(base_ / "d" / "myapp" / ".git" / "HEAD") << "ref: refs/heads/main\n";
  std::ofstream(base_ / "d" / "myapp" / "src" / "main.c") << "int main(void) { return 0; }\n";
  // Same content as main.c but outside the tree, which makes a second duplicate group beside the
  // fixture's own.
  std::ofstream(base_ / "d" / "m.c") << "int main(void) { return 0; }\n";
  const std::string summary = (base_ / "s.md").string();
  ASSERT_EQ(run({"scan", (base_ / "d").string(), "--db", db_, "--output", summary, "--mode", "full"}).status, 0);
  // The two files under myapp: .git/HEAD and src/main.c.
  EXPECT_NE(read_whole_file(summary).find("- Sacred/protected: 2\n"), std::string::npos) << read_whole_file(summary);

  const std::string in_tree = (base_ / "d" / "myapp" / "src" / "main.c").string();
  // One answer for each of the two groups, which become the two actions planned below.
  ProgramRun review = run({"review", "--db", db_}, "d\nd\n");
  ASSERT_EQ(review.status, 0) << review.err;
  EXPECT_NE(review.out.find("  Canonical: " + in_tree + " (protected)\n  Copies:\n    - " +
                            (base_ / "d" / "m.c").string() + "\n"),
            std::string::npos)
      << review.out;

  const std::string plan_path = (base_ / "p.json").string();
  ProgramRun plan = run({"plan", "--db", db_, "--quarantine", (base_ / "q").string(), "--output", plan_path});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.err.starts_with("Plan generated: 2 actions, checksum ")) << plan.err;
  const std::string text = read_whole_file(plan_path);
  // The protected file must not be the source of any action, even though its group was answered
  // with delete.
  EXPECT_EQ(text.find("\"source_path\": \"" + in_tree + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"sacred_nodes_protected\": 2"), std::string::npos) << text;
}

TEST_F(ReviewCommands, ArgumentFailures) {
  // Never created. Cases that use it and still expect another error show that the options are
  // checked before the database is looked for.
  const std::string missing = (base_ / "none.vorn").string();
  // Outside the source checkout, whose Git working tree is protected.
  const std::string q = (base_ / "q").string(), p = (base_ / "p.json").string();
  // An existing regular file from SetUp, used where a folder is required.
  const std::string file = (base_ / "d" / "a.txt").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"review"}, "review failed: usage: vantrel-dorrik review --db <GRAPH_DB> (or vantrel-dorrik review <GRAPH_DB>)\n"},
      {{"review", "--db"},
       "review failed: --db needs a value, got none; nothing was done\n"
       "usage: vantrel-dorrik review --db <GRAPH_DB> (or vantrel-dorrik review <GRAPH_DB>)\n"},
      {{"review", missing}, "review failed: graph db does not exist: " + missing + "\n"},
      {{"plan", "--quarantine", "q"}, "plan failed: usage: vantrel-dorrik plan --db <DB> --quarantine <DIR> --output <PLAN_JSON>\n"},
      {{"plan", "--db", missing, "--output", p}, "plan failed: --quarantine <DIR> is required\n"},
      {{"plan", "--db", missing, "--quarantine", q}, "plan failed: --output <PLAN_JSON> is required\n"},
      {{"plan", "--db", missing, "--quarantine", q, "--output", p},
       "plan failed: graph db does not exist: " + missing + "\n"},
      // The quarantine is refused before the graph is opened.
      {{"plan", "--db", missing, "--quarantine", file, "--output", p},
       "plan failed: --quarantine " + file + " is not a folder\n"},
  };
  for (const auto& [args, err] : cases) {
    // Run with empty input; each case must fail with status 1 and exactly the text given, nothing
    // before or after it.
    ProgramRun r = run(args);
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.err, err);
  }
}

// Ctrl-C at the prompt ends the dialogue with one line; the decisions given
// before it are kept.
TEST_F(ReviewCommands, InterruptAtThePromptKeepsTheDecisionsSoFar) {
  // A second pair gives a second group, so that the program still has a question open after the
  // first answer.
  std::ofstream(base_ / "d" / "e.txt") << "twice\n";
  std::ofstream(base_ / "d" / "sub" / "f.txt") << "twice\n";
  ASSERT_EQ(run({"scan", (base_ / "d").string(), "--db", db_, "--output", (base_ / "s.md").string(), "--mode",
                 "full"})
                .status,
            0);
  int input[2];
  // A pipe, unlike the input file used by run(), does not end while its write end is open, so the
  // program stays at the prompt. O_CLOEXEC keeps the child from inheriting the write end and
  // holding its own input open.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const fs::path out = base_ / "program.out", err = base_ / "program.err";
  vd_test::ChildSpec spec = cli::testing::program_spec({VD_BINARY_DIR "/bin/vantrel-dorrik", "review", db_},
                                                       {"PATH=/usr/bin:/bin"});
  spec.in = vd_test::ChildStream::descriptor(input[0]);
  spec.out = vd_test::ChildStream::file(out.string());
  spec.err = vd_test::ChildStream::file(err.string());
  const pid_t pid = vd_test::start_child(spec);
  ::close(input[0]);
  ASSERT_GT(pid, 0);
  // Counts the prompts printed so far by reading the output file again on each call.
  auto prompts = [&] {
    const std::string text = read_whole_file(out);
    std::size_t n = 0;
    for (std::size_t at = text.find("[q]uit > "); at != std::string::npos; at = text.find("[q]uit > ", at + 1)) ++n;
    return n;
  };
  // Polls up to 600 times, 50 ms apart, so about 30 seconds, then looks once more. A stuck program
  // thus fails the test and does not hang it.
  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 600 && prompts() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return prompts() >= n;
  };
  ASSERT_TRUE(wait_for(1));
  ASSERT_EQ(::write(input[1], "d\n", 2), 2);
  // The second prompt proves that the first answer has been taken in; a signal sent earlier could
  // arrive before the decision was recorded.
  ASSERT_TRUE(wait_for(2));
  ::kill(pid, SIGINT);
  // The write end is still open here, so the program ends because of the signal and not because
  // its input ran out.
  const vd_test::ChildEnd end = vd_test::wait_child(pid, std::chrono::seconds(60));
  ::close(input[1]);
  // 130 is 128 plus 2, the number of SIGINT, as shells report it. It must come as an exit status,
  // so the program has to handle the signal and exit by itself.
  EXPECT_EQ(end.status, 130) << "signal " << end.signal << (end.timed_out ? ", killed after a minute" : "");
  // The leading newline ends the line on which the prompt was waiting.
  EXPECT_EQ(read_whole_file(err),
            "\nReview stopped (Ctrl-C): the decisions made so far are kept; run review again to go on.\n");

  const std::string plan_path = (base_ / "p.json").string();
  // One action from two groups: the decision made before the interrupt is in the database, and the
  // undecided group adds nothing.
  ProgramRun plan = run({"plan", "--db", db_, "--quarantine", (base_ / "q").string(), "--output", plan_path});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_TRUE(plan.err.starts_with("Plan generated: 1 actions, checksum ")) << plan.err;
}

}  // namespace
