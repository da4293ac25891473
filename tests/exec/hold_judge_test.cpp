#include "exec/hold_judge.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exec/engine.h"
#include "exec/rollback.h"
#include "exec_fixture.h"
#include "kit/unique_fd.h"

namespace {

using exec_test::action;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

kit::FileIdentity identity_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A run a mark names is believed only on the word of its own sealed
// journal: bound to that plan and that very folder, recording each file the
// mark names as put there by it. Of a run believed, a file is there while
// the journal has it there, and is the file the run put there; the journal
// read again once it changed (a rollback in the same process).
TEST(HoldJudge, BelievesARunOnlyOnTheWordOfItsSealedJournal) {
  vd_test::TempDir dir;
  exec_test::SealingSink sink(dir / "key.json");
  write_file(dir / "in/a", "alpha");
  write_file(dir / "in/b", "beta");
  const std::string q = dir / "q";
  std::filesystem::create_directories(q);  // the operator's: it stays after the rollback
  const std::string journal = dir / "j.json";
  auto p = sealed_plan({action(ActionType::Quarantine, dir / "in/a", q + dir / "in/a"),
                        action(ActionType::Quarantine, dir / "in/b", q + dir / "in/b")});
  auto done = exec::executor::execute_approved_plan(exec_test::approve(p), journal, {}, sink, {});
  ASSERT_TRUE(done.has_value()) << done.error().display();
  const std::string a = (dir / "in/a").substr(1);
  const std::string b = (dir / "in/b").substr(1);
  const kit::MarkedFolder folder{q, identity_of(q)};

  const kit::RunWord word = exec::judge_hold_run({kit::HoldKind::Quarantine, p.plan_id, journal, {a, b}}, folder);
  ASSERT_FALSE(word.doubt) << *word.doubt;
  ASSERT_EQ(word.files.size(), 2u);
  EXPECT_TRUE(word.files[0].there && word.files[1].there);
  EXPECT_EQ(word.files[0].file, identity_of(q + dir / "in/a"));

  struct Case {
    std::string name;
    kit::HoldRun run;
    kit::MarkedFolder folder;
    std::string doubt;
  };
  const std::vector<Case> cases = {
      {"another plan", {kit::HoldKind::Quarantine, "p-other", journal, {a}}, folder,
       "journal " + journal + " is of plan " + p.plan_id + ", not of plan p-other that the mark names"},
      {"a file it never put there", {kit::HoldKind::Quarantine, p.plan_id, journal, {a, "mine.txt"}}, folder,
       "journal " + journal + " records no quarantine of " + q + "/mine.txt by its run"},
      {"another folder", {kit::HoldKind::Quarantine, p.plan_id, journal, {a}},
       kit::MarkedFolder{dir / "in", identity_of(dir / "in")},
       "journal " + journal + " puts its files in " + q + ", not in this folder"},
      {"another kind of run", {kit::HoldKind::Offload, p.plan_id, journal, {a}}, folder, "journal " + journal},
      {"no journal there", {kit::HoldKind::Quarantine, p.plan_id, dir / "gone.json", {a}}, folder,
       "journal " + dir / "gone.json" + " is not there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kit::RunWord doubted = exec::judge_hold_run(c.run, c.folder);
    ASSERT_TRUE(doubted.doubt);
    EXPECT_TRUE(doubted.doubt->starts_with(c.doubt)) << *doubted.doubt;
  }

  // The mark records the run signed, with its journal's digest: the seal's
  // word stands for the journal's while the journal is that text. What the
  // signature does not cover (a file added to the mark by hand) sends the
  // judge back to the journal, which records no such file.
  const kit::UniqueFd fd(::open(q.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto mark = kit::honoured_hold_mark(fd.get(), q);
  ASSERT_TRUE(mark);
  ASSERT_EQ(mark->runs.size(), 1u);
  kit::HoldRun attested = mark->runs[0];
  EXPECT_FALSE(attested.signature.empty());
  EXPECT_EQ(attested.placed.size(), 2u);
  const kit::RunWord fast = exec::judge_hold_run(attested, folder);
  ASSERT_FALSE(fast.doubt) << *fast.doubt;
  EXPECT_EQ(fast.files.size(), 2u);
  attested.files.push_back("mine.txt");
  attested.placed.emplace_back();
  const kit::RunWord forged = exec::judge_hold_run(attested, folder);
  ASSERT_TRUE(forged.doubt);
  EXPECT_NE(forged.doubt->find("records no quarantine of " + q + "/mine.txt"), std::string::npos) << *forged.doubt;

  // Rolled back: the journal changed, and has nothing there any more.
  auto back = exec::executor::rollback_journal(journal, sink);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  write_file(q + dir / "in/a", "the operator's, at its place");
  const kit::RunWord after = exec::judge_hold_run({kit::HoldKind::Quarantine, p.plan_id, journal, {a, b}}, folder);
  ASSERT_FALSE(after.doubt) << *after.doubt;
  EXPECT_FALSE(after.files[0].there || after.files[1].there);
}

}  // namespace
