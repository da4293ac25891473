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
#include "exec/journal_store.h"
#include "exec/rollback.h"
#include "exec_fixture.h"
#include "kit/own_files.h"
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
  struct stat moved {};
  ASSERT_EQ(::stat((q + dir / "in/a").c_str(), &moved), 0);
  EXPECT_EQ(word.files[0].file, kit::placed_file_of(moved));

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

// A quarantine killed (or stopped) before its first settle leaves a mark
// naming no file and a journal whose state log records its moves in
// progress, each with the file it took and that file's content, and
// earlier ones done: the journal's word holds what it records done and what
// is still the very file it took at its target (moved by a rename, or put
// there from another file system as a copy with its content), never a file
// of the operator's at a target, nor one whose move never happened. A line
// forged into the state log, or a journal of the run moved to bear out
// another folder, holds nothing at all.
TEST(HoldJudge, ARunCutShortHoldsWhatItsJournalRecordsByWhatItIs) {
  namespace ex = exec::executor;
  vd_test::TempDir dir;
  exec_test::SealingSink sink(dir / "key.json");
  const std::string q = dir / "q";
  std::filesystem::create_directories(q);
  const std::string journal = dir / "j.json";
  ex::JournalBinding binding;
  binding.plan_id = "p-cut";
  binding.kind = ex::RunKind::Quarantine;
  binding.root = q;
  binding.actions = 6;
  auto created = ex::JournalStore::create(journal, binding, sink.signer());
  ASSERT_TRUE(created.has_value()) << created.error();
  std::optional<ex::JournalStore> store;
  store.emplace(std::move(*created));
  const auto target = [&](const std::string& name) { return q + dir / ("in/" + name); };
  // Each source as the run took it: found, hashed, its entry recorded in
  // progress; then moved as named.
  struct Taken {
    std::string name;
    ex::JournalStatus status;
    std::function<void(const std::string& source, const std::string& target)> move;
    std::function<void(const std::string& target)> since = {};  // after the journal recorded it
    bool from_elsewhere = false;  // found on another file system than the quarantine's
  };
  const auto rename = [](const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::rename(from, to);
  };
  const std::vector<Taken> taken = {
      {"renamed", ex::JournalStatus::InProgress, rename},
      {"copied", ex::JournalStatus::InProgress,
       [](const std::string& from, const std::string& to) {
         std::filesystem::create_directories(std::filesystem::path(to).parent_path());
         std::filesystem::copy_file(from, to);
         struct stat st {};
         ASSERT_EQ(::stat(from.c_str(), &st), 0);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
       },
       {}, true},
      {"never-moved", ex::JournalStatus::InProgress,
       [](const std::string&, const std::string& to) { write_file(to, "the operator's, at the target"); }},
      {"done", ex::JournalStatus::Complete, rename},
      {"done-then-replaced", ex::JournalStatus::Complete, rename,
       [](const std::string& to) {
         std::filesystem::remove(to);
         write_file(to, "the operator's, made anew at its name");
       }},
      {"moved-then-edited", ex::JournalStatus::InProgress, rename,
       [](const std::string& to) { std::ofstream(to, std::ios::app) << ", edited"; }},
  };
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const Taken& t = taken[i];
    const std::string source = dir / ("in/" + t.name);
    write_file(source, "content of " + t.name);
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    ex::JournalEntry e;
    e.op_id = "op-" + t.name;
    e.plan_id = binding.plan_id;
    e.action = ActionType::Quarantine;
    e.source = source;
    e.target = target(t.name);
    e.status = ex::JournalStatus::InProgress;
    e.content_hash = exec_test::b3("content of " + t.name);
    e.found_device = st.st_dev + (t.from_elsewhere ? 1 : 0);
    e.found_inode = st.st_ino;
    e.found_size = static_cast<std::uint64_t>(st.st_size);
    e.found_modified_at = kit::from_timespec(st.st_mtim);
    t.move(source, target(t.name));
    if (t.status == ex::JournalStatus::Complete) {
      e.status = t.status;
      struct stat placed {};
      ASSERT_EQ(::stat(target(t.name).c_str(), &placed), 0);
      ex::record_placed(e, placed);
    }
    if (t.since) t.since(target(t.name));
    store->entries().push_back(e);
  }
  // One line, as the batch was recorded before the kill.
  ASSERT_TRUE(store->record({0, 1, 2, 3, 4, 5}).has_value());
  store.reset();
  const kit::UniqueFd fd(::open(q.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The run joined its quarantine before its first move, naming nothing.
  ASSERT_TRUE(kit::hold_folder(fd.get(), q, {kit::HoldKind::Quarantine, binding.plan_id, journal, {}}));
  const auto held = [&] {
    std::vector<std::string> names;
    for (const Taken& t : taken) {
      if (kit::is_own_file(target(t.name), {})) names.push_back(t.name);
    }
    return names;
  };
  EXPECT_EQ(held(), (std::vector<std::string>{"renamed", "copied", "done"}));
  const auto place = kit::held_place_of(q);
  ASSERT_TRUE(place);
  EXPECT_EQ(kit::held_place_text(q, *place),
            q + " is a folder the program holds for the quarantine of journal " + journal +
                " while that run has files there");

  // A line appended by hand, unsigned, claiming the operator's file: the
  // journal is doubted, and holds nothing.
  const std::string state = ex::state_path_for(journal);
  const std::string log = exec_test::read_file(state);
  std::ofstream(state, std::ios::app) << "forged {\"entries\": []}\n";
  EXPECT_EQ(held(), std::vector<std::string>{});
  write_file(state, log);
  EXPECT_EQ(held(), (std::vector<std::string>{"renamed", "copied", "done"}));
}

}  // namespace
