// The offload commands as an operator runs them: the built program with its
// options, output lines and exit status.
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/program_fixture.h"
#include "offload_fixture.h"

namespace {

using namespace offload_test;

// Runs the built program as a child process over a scratch pair of tiers and checks its exit
// status and what it prints on each stream. One test goes through refusals that must stop before a
// journal exists, one takes a plan through every phase in order, and one verifies a copy that
// could not finish. The phases share only the plan and journal files on disk, so each step relies
// on what the earlier ones left there; the acknowledgements are computed here from the same plan
// the program reads.
TEST(OffloadCommands, UsageAcknowledgementAndCountMessages) {
  Tiers t;
  exec_test::ProgramTree p;
  // This also writes the plan file, which the cases below need in order to get as far as the
  // acknowledgement checks.
  const auto plan = t.make_plan();
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the failure line
  };
  // The cases pin the order of checks as well as the wording: "abc" is refused as a count before
  // the wrong acknowledgement "x" is looked at, while "+3" parses and so fails on the
  // acknowledgement. A source list of blanks and commas counts as given but empty, which is a
  // different failure from giving none.
  const std::vector<Case> cases = {
      {{"offload-plan"}, "offload-plan failed: usage: vantrel-dorrik offload-plan --dest-root"},
      {{"offload-plan", "--output", t / "p.json", "--dest-root", t / "r"},
       "offload-plan failed: --sources PATHS or --sources-file JSON required"},
      {{"offload-plan", "--output", t / "p.json", "--dest-root", t / "r", "--sources", " , ,"},
       "offload-plan failed: offload-plan: config error: offload plan: no source files"},
      {{"offload-copy", "--plan", t.plan_path()}, "offload-copy failed: --journal <path> required"},
      {{"offload-copy", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "a", "--approval-ack",
        "yes"},
       "offload-copy failed: invalid copy ack; need plan-bound: " + std::string(off::kCopyPhrase) + " [plan:"},
      {{"offload-evict", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "a", "--approval-ack",
        "x", "--verified-count", "abc"},
       "offload-evict failed: --verified-count N required: invalid --verified-count \"abc\": invalid digit found in string"},
      {{"offload-evict", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "a", "--approval-ack",
        "x", "--verified-count", "+3"},
       "offload-evict failed: invalid evict ack; need plan-bound: "},
      {{"offload-copy", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "a"},
       "offload-copy failed: --approval-ack \"" + off::required_copy_acknowledgement(plan).value() +
           "\" is required to copy this offload plan\n"},
      {{"offload-evict", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "a", "--verified-count",
        "3"},
       "offload-evict failed: --approval-ack \"" + off::required_evict_acknowledgement(plan).value() +
           "\" is required to evict this offload plan\n"},
      {{"offload-evict", "--plan", t / "none.json", "--journal", t.journal(), "--approved-by", "a"},
       "offload-evict failed: --approval-ack \"<the evict acknowledgement>\" is required (read plan: " +
           t / "none.json"},
      {{"offload-verify", "--journal", t / "none.json"}, "offload-verify failed: offload-verify: io error: "},
      {{"offload-simulate", "--plan", t / "none.json"}, "offload-simulate failed: read plan: "},
      {{"offload-rollback"}, "offload-rollback failed: usage: vantrel-dorrik offload-rollback --journal"},
      {{"offload-rsync", "--local", t / "x"}, "offload-rsync failed: --local \"" + t / "x" + "\": no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = p.run(c.args);
    EXPECT_EQ(r.status, 1);
    // A match at 0 means nothing may be printed before the failure line; the expected text may
    // stop short of its end, except where it closes with a newline.
    EXPECT_EQ(r.err.find(c.err), 0u) << r.err;
  }
  // The refused copies and evictions above all named this journal, and none may have created it.
  EXPECT_FALSE(exists(t.journal()));
  // Help asked for goes to standard output with status 0, unlike the usage failures above, which
  // go to standard error with status 1.
  auto help = p.run({"offload-copy", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("usage: vantrel-dorrik offload-copy --plan"), 0u);
}

TEST(OffloadCommands, PlanSimulateCopyVerifyEvictRollbackFromTheCommandLine) {
  Tiers t;
  exec_test::ProgramTree p;
  // The list mixes the accepted forms, a bare path and an object with a size, with a negative size
  // and a bare number. The number 5 names no file and is dropped, which leaves three.
  write_file(t / "sources.json",
             "[\"" + t.src("a.bin") + "\", {\"path\": \"" + t.src("sub/b.txt") +
                 "\", \"size_bytes\": 10}, {\"path\": \"" + t.src("sub/deep/c") + "\", \"size_bytes\": -1}, 5]");
  // When both options are given the sources file wins; "/ignored" must not reach the plan.
  auto plan = p.run({"offload-plan", "--output", t.plan_path(), "--dest-root", t / "remote", "--sources-file",
                     t / "sources.json", "--sources", "/ignored"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  auto parsed = t.read_plan();
  ASSERT_EQ(parsed.files.size(), 3u);
  // The file holds "beta", 4 bytes, so the 10 can only come from the list.
  EXPECT_EQ(parsed.files[1].size_bytes, 10u);
  EXPECT_NE(plan.err.find(fmt::format("offload-plan: 3 files, {} bytes, plan_id={}, checksum {}\n", parsed.total_bytes,
                                      parsed.plan_id, parsed.checksum.substr(0, 16))),
            std::string::npos)
      << plan.err;

  auto sim = p.run({"offload-simulate", "--plan", t.plan_path()});
  EXPECT_EQ(sim.status, 0) << sim.err;
  EXPECT_EQ(sim.out.find("{\n  \"would_succeed\": true,\n  \"issues\": [],\n  \"entries_ok\": 3\n}\n"), 0u) << sim.out;

  // The phrase is bound to the plan, so it is computed from the plan read back from disk, the one
  // the program will check it against.
  const std::string copy_ack = off::required_copy_acknowledgement(parsed).value();
  auto copy = p.run({"offload-copy", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "ana",
                     "--approval-ack", copy_ack});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_NE(copy.err.find("offload-copy: copied=3, skipped=0, journal=" + t.journal() +
                          ", receipt=" + t / "run/offload_journal.copy.receipt.json"),
            std::string::npos)
      << copy.err;

  // The same simulation that passed before the copy now fails, with one issue for each of the
  // three destinations already taken.
  auto collide = p.run({"offload-simulate", "--plan", t.plan_path()});
  EXPECT_EQ(collide.status, 1);
  EXPECT_NE(collide.err.find("offload-simulate failed: offload-simulate: would_succeed=false (3 issues)"),
            std::string::npos);

  // Eviction waits for verified copies, so this has to run between the copy and the eviction.
  auto verify = p.run({"offload-verify", "--journal", t.journal(), "--plan", t.plan_path()});
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.err.find("offload-verify: verified=3"), std::string::npos);

  // The count must match the three entries just verified; "+3" is read as 3.
  auto evict = p.run({"offload-evict", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "ana",
                      "--approval-ack", off::required_evict_acknowledgement(parsed).value(), "--verified-count", "+3"});
  ASSERT_EQ(evict.status, 0) << evict.err;
  EXPECT_NE(evict.err.find("offload-evict: evicted=3, receipt="), std::string::npos);
  EXPECT_FALSE(exists(t.src("a.bin")));

  // Nothing can come back once evicted: the rollback says so and fails.
  auto rollback = p.run({"offload-rollback", "--journal", t.journal()});
  EXPECT_EQ(rollback.status, 1) << rollback.err;
  // The counts are printed in full even though the command fails; the summary and the reason go to
  // standard error.
  EXPECT_EQ(rollback.out,
            "{\n  \"rolled_back_count\": 0,\n  \"in_place_count\": 0,\n  \"irreversible_count\": 3,\n  "
            "\"not_copied_count\": 0,\n  \"rolled_back_before_count\": 0\n}\n");
  EXPECT_NE(rollback.err.find("offload-rollback: restored=0, already in place=0, irreversible=3"), std::string::npos);
  EXPECT_NE(rollback.err.find("offload-rollback failed: offload-rollback: nothing was restored: every file (3) was "
                              "already evicted; the copies at the destination are the only ones left"),
            std::string::npos)
      << rollback.err;
}

// A verify that finds entries with no copy prints what it verified, then
// fails naming them: a run never ends in success having passed over what
// eviction waits for.
TEST(OffloadCommands, VerifyOfACopyThatStoppedFailsNamingWhatHasNoCopy) {
  Tiers t;
  exec_test::ProgramTree p;
  const auto plan = t.make_plan();
  // Removed after planning, so the plan still names it and the copy finds it gone.
  std::filesystem::remove(plan.files[2].source_path);
  auto copy = p.run({"offload-copy", "--plan", t.plan_path(), "--journal", t.journal(), "--approved-by", "ana",
                     "--approval-ack", off::required_copy_acknowledgement(plan).value()});
  // The copy fails but leaves a journal recording the two copies it made, which the verify below
  // reads.
  ASSERT_EQ(copy.status, 1) << copy.err;
  auto verify = p.run({"offload-verify", "--journal", t.journal()});
  EXPECT_EQ(verify.status, 1) << verify.err;
  // The entry without a copy is not counted as failed, so these counts alone look like a success;
  // only the status and the error line tell of it.
  EXPECT_EQ(verify.out, "{\n  \"verified_count\": 2,\n  \"failed_count\": 0,\n  \"mismatched_entries\": []\n}\n");
  EXPECT_NE(verify.err.find("offload-verify: verified=2\noffload-verify failed: offload-verify: 1 entr(y/ies) not "
                            "verified, as they have no copy: " +
                            plan.files[2].source_path + ": source missing at copy time"),
            std::string::npos)
      << verify.err;
  // No text about going on to evict may appear while an entry has no copy.
  EXPECT_EQ(verify.err.find("To evict"), std::string::npos) << verify.err;
}

}  // namespace
