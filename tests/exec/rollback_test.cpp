#include "exec/rollback.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/engine.h"
#include "exec/fs_ops.h"
#include "exec/purge.h"
#include "kit/unique_fd.h"
#include "exec_fixture.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::b3;
using exec_test::exists;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

void execute(const plan::ActionPlan& p, const std::string& journal) {
  exec_test::RecordingSink sink;
  auto result = ex::execute_approved_plan(exec_test::approve(p), journal, {}, sink, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().display();
}

// An entry as execution leaves it just before its file operation.
ex::JournalEntry in_progress(const std::string& source, const std::string& target, const std::string& content,
                             ActionType type = ActionType::Move) {
  ex::JournalEntry e;
  e.op_id = "11111111-2222-4333-8444-555555555555";
  e.plan_id = "p";
  e.action = type;
  e.source = source;
  e.target = target;
  e.status = ex::JournalStatus::InProgress;
  e.rationale = "r";
  e.content_hash = b3(content);
  return e;
}

TEST(Rollback, RestoresEveryFileNewestFirstAndASecondRunRestoresNothing) {
  vd_test::TempDir dir;
  write_file(dir / "a/one", "1");
  write_file(dir / "a/two", "2");
  const std::string journal = dir / "journal.json";
  execute(sealed_plan({action(ActionType::Move, dir / "a/one", dir / "b/one"),
                       action(ActionType::Move, dir / "a/two", dir / "b/deep/two")}),
          journal);
  std::filesystem::remove(dir / "a");  // the source folder went away meanwhile

  exec_test::RecordingSink sink;
  auto summary = ex::rollback_journal(journal, sink);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->restored, 2u);
  EXPECT_EQ(summary->hash_verified, 2u);
  EXPECT_EQ(read_file(dir / "a/one"), "1");
  EXPECT_EQ(read_file(dir / "a/two"), "2");
  auto entries = *ex::read_journal(journal);
  ASSERT_EQ(sink.requests.size(), 2u);
  EXPECT_EQ(sink.requests[0].op_id, entries[1].op_id);  // newest first
  EXPECT_EQ(sink.requests[0].op_type, exec::receipts::ReceiptOpType::Rollback);
  EXPECT_EQ(sink.requests[0].status, exec::receipts::ReceiptStatus::RolledBack);
  EXPECT_EQ(entries[0].status, ex::JournalStatus::RolledBack);

  auto second = ex::rollback_journal(journal, sink);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->restored, 0u);
  EXPECT_EQ(second->skipped, 2u);
}

TEST(Rollback, RestoresWhatItSafelyCanNamesTheRestAndFinishesOnceTheyAreFixed) {
  struct Case {
    std::string name;
    std::function<void(const vd_test::TempDir&, std::vector<ex::JournalEntry>&)> setup;
    std::string reason;  // after "not restored: {source}: "
    std::function<void(const vd_test::TempDir&)> fix;
  };
  const std::vector<Case> cases = {
      {"source re-created", [](const auto& d, auto& j) {
         write_file(d / "src", "new");
         write_file(d / "dst", "old");
         j[0].status = ex::JournalStatus::Complete;
       },
       "a file is already at ", [](const auto& d) { std::filesystem::remove(d / "src"); }},
      {"target edited", [](const auto& d, auto& j) {
         write_file(d / "dst", "edited");
         j[0].status = ex::JournalStatus::Complete;
       },
       "changed since it was moved (content ", [](const auto& d) { write_file(d / "dst", "old"); }},
      {"moved away by the user", [](const auto&, auto& j) { j[0].status = ex::JournalStatus::Complete; },
       "neither it nor ", [](const auto& d) { write_file(d / "dst", "old"); }},
      {"in progress, source is another file", [](const auto& d, auto&) {
         write_file(d / "src", "other");
         write_file(d / "dst", "old");
       },
       "both it and ", [](const auto& d) { std::filesystem::remove(d / "src"); }},
  };
  for (const auto& c : cases) {
    vd_test::TempDir dir;
    // An earlier, completed entry: restored whatever happens to the other.
    write_file(dir / "moved", "first");
    auto earlier = in_progress(dir / "orig", dir / "moved", "first");
    earlier.status = ex::JournalStatus::Complete;
    std::vector<ex::JournalEntry> journal = {earlier, in_progress(dir / "src", dir / "dst", "old")};
    std::vector<ex::JournalEntry> last = {journal[1]};
    c.setup(dir, last);
    journal[1] = last[0];
    ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
    exec_test::RecordingSink sink;
    auto r = ex::rollback_journal(dir / "j.json", sink);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, ex::RollbackErrorKind::NotRestored) << c.name;
    const std::string shown = r.error().display();
    EXPECT_TRUE(shown.starts_with("partial/rollback-needed: 1 restored, 1 not restored")) << c.name << ": " << shown;
    const auto line = shown.find("\n  not restored: " + (dir / "src") + ": ");
    ASSERT_NE(line, std::string::npos) << c.name << ": " << shown;
    EXPECT_NE(shown.find(c.reason, line), std::string::npos) << c.name << ": " << shown;
    EXPECT_EQ(read_file(dir / "orig"), "first") << c.name;
    EXPECT_FALSE(exists(dir / "moved")) << c.name;
    auto after = *ex::read_journal(dir / "j.json");
    EXPECT_EQ(after[0].status, ex::JournalStatus::RolledBack) << c.name;
    EXPECT_EQ(after[1], journal[1]) << c.name;  // left for the next rollback

    c.fix(dir);
    auto again = ex::rollback_journal(dir / "j.json", sink);
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().display();
    EXPECT_EQ(read_file(dir / "src"), "old") << c.name;
    EXPECT_FALSE(exists(dir / "dst")) << c.name;
  }

  // A move begun and never recorded done whose file is at neither place
  // (another run took it since, from either): the rollback says so, to roll
  // that run back and then this one again, naming this journal, and keeps
  // the entry for that later rollback. The other run took it from either
  // place, and its rollback puts it back there: at this run's target this
  // rollback, run again, takes it home; at its place it closes the entry.
  for (const bool at_target : {true, false}) {
    SCOPED_TRACE(at_target ? "taken from the target" : "taken from its place");
    vd_test::TempDir dir;
    write_file(dir / "moved", "first");
    auto earlier = in_progress(dir / "orig", dir / "moved", "first");
    earlier.status = ex::JournalStatus::Complete;
    const std::vector<ex::JournalEntry> journal = {earlier, in_progress(dir / "src", dir / "dst", "old")};
    ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
    exec_test::RecordingSink sink;
    auto r = ex::rollback_journal(dir / "j.json", sink);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->restored, 1u);
    EXPECT_EQ(r->skipped, 1u);
    ASSERT_EQ(r->taken_since.size(), 1u);
    EXPECT_TRUE(r->taken_since[0].starts_with((dir / "src") + ": this run began to move it to " + (dir / "dst") +
                                              " and was cut short before it recorded the move done, and neither "
                                              "place holds it now"))
        << r->taken_since[0];
    EXPECT_NE(r->taken_since[0].find("roll that run back first (or put it back at either place), then run this "
                                     "rollback again (vantrel-dorrik rollback " +
                                     (dir / "j.json") + ")"),
              std::string::npos)
        << r->taken_since[0];
    EXPECT_EQ((*ex::read_journal(dir / "j.json"))[1], journal[1]);
    write_file(dir / (at_target ? "dst" : "src"), "old");  // what the other run's rollback does
    auto again = ex::rollback_journal(dir / "j.json", sink);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_TRUE(again->taken_since.empty());
    EXPECT_EQ(read_file(dir / "src"), "old");
    EXPECT_FALSE(exists(dir / "dst"));
    EXPECT_EQ((*ex::read_journal(dir / "j.json"))[1].status,
              at_target ? ex::JournalStatus::RolledBack : ex::JournalStatus::Failed);
  }
}

// A purge cut short leaves some quarantined files purged and the others in
// the quarantine: the rollback restores those, counts them and names each
// purged entry, with or without other entries it could not restore.
TEST(Rollback, PurgedEntriesAreNamedAndTheOthersAreRestored) {
  for (const bool collision : {false, true}) {
    SCOPED_TRACE(collision ? "and a file back at its place" : "purged entries only");
    vd_test::TempDir dir;
    std::vector<ex::JournalEntry> journal;
    for (const std::string n : {"1", "2", "3", "4"}) {
      auto e = in_progress(dir / ("src" + n), dir / ("q/dst" + n), "content " + n);
      e.op_id = "11111111-2222-4333-8444-55555555555" + n;
      e.status = ex::JournalStatus::Complete;
      if (n == "2" || n == "3") {
        e.purged_at = kit::Timestamp{1709287200, 0};
      } else {
        write_file(dir / ("q/dst" + n), "content " + n);
      }
      journal.push_back(e);
    }
    if (collision) write_file(dir / "src4", "a new file");
    ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
    exec_test::RecordingSink sink;
    auto r = ex::rollback_journal(dir / "j.json", sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ex::RollbackErrorKind::NotRestored);
    const auto purged = [&](const std::string& n) {
      return "\n  not restored: " + (dir / ("src" + n)) + ": its quarantined copy " + (dir / ("q/dst" + n)) +
             " was purged at 2024-03-01 10:00:00 UTC (op_id 11111111-2222-4333-8444-55555555555" + n +
             "); it cannot be restored";
    };
    const std::string expected =
        collision ? "partial/rollback-needed: 1 restored, 3 not restored; put each file that was not purged back as "
                    "it was (or out of the way) and run the rollback again:\n  not restored: " +
                        (dir / "src4") + ": a file is already at " + (dir / "src4") + "; the moved file stays at " +
                        (dir / "q/dst4") + purged("3") + purged("2")
                  : "partial/rollback-needed: 2 restored, 2 not restored: their quarantined copies were purged" +
                        purged("3") + purged("2");
    EXPECT_EQ(r.error().display(), expected);
    EXPECT_EQ(read_file(dir / "src1"), "content 1");
    EXPECT_EQ(read_file(dir / "src4"), collision ? "a new file" : "content 4");
    EXPECT_EQ(sink.requests.size(), collision ? 1u : 2u);
    const auto after = *ex::read_journal(dir / "j.json");
    EXPECT_EQ(after[0].status, ex::JournalStatus::RolledBack);
    EXPECT_EQ(after[1].status, ex::JournalStatus::Complete);
    EXPECT_TRUE(after[1].purged_at.has_value());
  }
}

// A quarantined copy gone from quarantine while its file is not back: the
// rollback says it was purged only when the journal says so. A purge marks
// its files "about to purge" before it deletes them: one that stopped
// before it recorded the deletion leaves the mark, and the rollback
// completes that record. Without a mark the copy is named with where it was
// looked for, and nobody is told it was purged. The other files are
// restored, or named with what to do about them.
TEST(Rollback, AQuarantinedCopyGoneIsCalledPurgedOnlyWhereAPurgeSaidSo) {
  for (const bool marked : {false, true}) {
    for (const bool collision : {false, true}) {
      SCOPED_TRACE(std::string(marked ? "marked" : "not marked") + (collision ? ", a file back at its place" : ""));
      vd_test::TempDir dir;
      std::vector<ex::JournalEntry> journal;
      for (const std::string n : {"1", "2"}) {
        auto e = in_progress(dir / ("src" + n), dir / ("q/dst" + n), "content " + n, ActionType::Quarantine);
        e.op_id = "11111111-2222-4333-8444-55555555555" + n;
        e.status = ex::JournalStatus::Complete;
        journal.push_back(e);
      }
      if (marked) journal[1].purge_started_at = kit::Timestamp{1709287200, 0};
      write_file(dir / "q/dst1", "content 1");
      if (collision) write_file(dir / "src1", "a new file");
      ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
      exec_test::RecordingSink sink;
      auto r = ex::rollback_journal(dir / "j.json", sink);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ex::RollbackErrorKind::NotRestored);
      const std::string gone =
          "\n  not restored: " + (dir / "src2") +
          (marked ? ": its quarantined copy " + (dir / "q/dst2") +
                        " was purged at 2024-03-01 10:00:00 UTC (op_id 11111111-2222-4333-8444-555555555552; the "
                        "purge stopped before it recorded the deletion, and its record is completed now); it cannot "
                        "be restored"
                  : ": nothing is at " + (dir / "q/dst2") +
                        ", where the journal says its quarantined copy lies; the journal records no purge of it");
      const std::string collided = "\n  not restored: " + (dir / "src1") + ": a file is already at " + (dir / "src1") +
                                   "; the moved file stays at " + (dir / "q/dst1");
      std::string expected;
      if (marked && !collision) {
        expected = "partial/rollback-needed: 1 restored, 1 not restored: their quarantined copies were purged" + gone;
      } else {
        // Purge is spoken of only where something was purged.
        expected = fmt::format("partial/rollback-needed: {} restored, {} not restored; put each file {}back as it was "
                               "(or out of the way) and run the rollback again:",
                               collision ? 0 : 1, collision ? 2 : 1, marked ? "that was not purged " : "") +
                   (collision ? (marked ? collided + gone : gone + collided) : gone);
      }
      EXPECT_EQ(r.error().display(), expected);
      EXPECT_EQ(read_file(dir / "src1"), collision ? "a new file" : "content 1");
      const auto after = *ex::read_journal(dir / "j.json");
      if (marked) {
        EXPECT_EQ(after[1].purged_at, journal[1].purge_started_at);  // the record completed
        EXPECT_FALSE(after[1].purge_started_at.has_value());
      } else {
        EXPECT_EQ(after[1], journal[1]);  // it keeps its state
      }
    }
  }
}

// A copy of `from` at `to` as the program makes one: its bytes and its
// modification time.
void copy_as_made(const std::string& from, const std::string& to) {
  write_file(to, read_file(from));
  struct stat st {};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  const std::array<struct timespec, 2> times = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times.data(), 0), 0);
}

// Both the source and the target hold the recorded content. Only a copy
// the program itself left is taken away: the target of a move across file
// systems that execution cut short after its copy was placed, or the
// target of a rollback cut short once its copy home stood beside its mark
// (a copy of the file the run put at the target, as the journal records
// it). Anything else at the old path, even the same bytes, is a collision:
// the moved file stays where it is, named, and so does a file at the mark's
// name that is not the run's; but the moved file itself under a second
// name at its old path is back already.
TEST(Rollback, ACopyLeftInBothPlacesIsTakenAwayOnlyWhenItIsTheProgramsOwn) {
  struct Case {
    std::string name;
    ex::JournalStatus status;
    std::function<void(const vd_test::TempDir&, const std::string& op_id)> at_source;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"execution cut short", ex::JournalStatus::InProgress,
       [](const auto& d, const std::string&) { write_file(d / "src", "old"); }, true},
      {"the same bytes put there since", ex::JournalStatus::Complete,
       [](const auto& d, const std::string&) { write_file(d / "src", "old"); }, false},
      {"a rollback's copy home beside its mark", ex::JournalStatus::Complete,
       [](const auto& d, const std::string& op_id) {
         copy_as_made(d / "dst", d / "src");
         std::filesystem::create_hard_link(d / "src", d / (".src." + op_id + ".tmp"));
       },
       true},
      {"a mark that is another file", ex::JournalStatus::Complete,
       [](const auto& d, const std::string& op_id) {
         write_file(d / "src", "old");
         write_file(d / (".src." + op_id + ".tmp"), "old");
       },
       false},
      {"the moved file itself", ex::JournalStatus::Complete,
       [](const auto& d, const std::string&) { std::filesystem::create_hard_link(d / "dst", d / "src"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vd_test::TempDir dir;
    write_file(dir / "dst", "old");
    ::chmod((dir / "dst").c_str(), 0640);
    auto e = in_progress(dir / "src", dir / "dst", "old");
    e.status = c.status;
    struct stat placed {};
    ASSERT_EQ(::stat((dir / "dst").c_str(), &placed), 0);
    if (c.status == ex::JournalStatus::Complete) ex::record_placed(e, placed);
    c.at_source(dir, e.op_id);
    ASSERT_TRUE(ex::write_journal(dir / "j.json", {e}).has_value());
    exec_test::RecordingSink sink;
    auto r = ex::rollback_journal(dir / "j.json", sink);
    EXPECT_EQ(read_file(dir / "src"), "old");
    if (c.restored) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_FALSE(exists(dir / "dst"));
      EXPECT_EQ(exec_test::names_in(dir.path()),
                (std::vector<std::string>{"j.json", "j.json.lock", "j.json.sig", "src"}));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const std::string mark = dir / (".src." + e.op_id + ".tmp");
    const std::string said = r.error().display();
    EXPECT_TRUE(said.starts_with("partial/rollback-needed: 0 restored, 1 not restored; put each file back as it was "
                                 "(or out of the way) and run the rollback again:\n  not restored: " +
                                 (dir / "src") + ": a file is already at " + (dir / "src") +
                                 "; the moved file stays at " + (dir / "dst")))
        << said;
    // A file at the mark's name that is not the run's stays, named.
    EXPECT_EQ(said.find("\n  left: " + mark + " is not this run's"), exists(mark) ? said.find("\n  left: ") : std::string::npos)
        << said;
    if (exists(mark)) EXPECT_EQ(read_file(mark), "old");
    EXPECT_EQ(read_file(dir / "dst"), "old");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ((*ex::read_journal(dir / "j.json"))[0].status, ex::JournalStatus::Complete);
  }
}

// An entry begun and never done: its copy left at its temporary name
// beside the target goes while it is the run's own by the journal (a whole
// copy of the file the run took: its size, modification time and content);
// a copy cut short as it was written is known for nobody's, and stays,
// named.
TEST(Rollback, InProgressEntryThatNeverMovedBecomesFailed) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "a whole copy" : "a copy cut short");
    vd_test::TempDir dir;
    write_file(dir / "src", "old");
    const std::string copy = dir / ".dst.11111111-2222-4333-8444-555555555555.tmp";
    if (whole) {
      copy_as_made(dir / "src", copy);
    } else {
      write_file(copy, "ol");
    }
    auto e = in_progress(dir / "src", dir / "dst", "old");
    struct stat found {};
    ASSERT_EQ(::stat((dir / "src").c_str(), &found), 0);
    e.found_device = found.st_dev;
    e.found_inode = found.st_ino;
    e.found_size = found.st_size;
    e.found_modified_at = kit::from_timespec(found.st_mtim);
    ASSERT_TRUE(ex::write_journal(dir / "j.json", {e}).has_value());
    exec_test::RecordingSink sink;
    auto r = ex::rollback_journal(dir / "j.json", sink);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->skipped, 1u);
    EXPECT_EQ((*ex::read_journal(dir / "j.json"))[0].status, ex::JournalStatus::Failed);
    std::vector<std::string> names{"j.json", "j.json.lock", "j.json.sig", "src"};
    if (!whole) names.insert(names.begin(), ".dst.11111111-2222-4333-8444-555555555555.tmp");
    EXPECT_EQ(exec_test::names_in(dir.path()), names);
    ASSERT_EQ(r->not_ours.size(), whole ? 0u : 1u);
    if (!whole) EXPECT_TRUE(r->not_ours[0].starts_with(copy + " is not this run's")) << r->not_ours[0];
    EXPECT_TRUE(sink.requests.empty());
  }
}

// A temporary copy beside a target or source is ours only when a
// cross-device step made it; between folders on one mount none is taken
// for ours, and rollback leaves such names alone.
TEST(Rollback, NamesLikeLeftoverCopiesOnOneMountAreLeftAlone) {
  vd_test::TempDir dir;
  write_file(dir / "in/one", "first");
  const std::string journal = dir / "journal.json";
  execute(sealed_plan({action(ActionType::Move, dir / "in/one", dir / "out/t")}, dir.path()), journal);
  const std::string op_id = (*ex::read_journal(journal))[0].op_id;
  write_file(dir / "out/.t." + op_id + ".tmp", "fir");
  write_file(dir / "in/.one." + op_id + ".tmp", "fi");
  write_file(dir / "in/.one.other.tmp", "kept");
  exec_test::RecordingSink sink;
  auto r = ex::rollback_journal(journal, sink);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 1u);
  EXPECT_EQ(read_file(dir / "in/one"), "first");
  EXPECT_EQ(exec_test::names_in(dir / "in"), (std::vector<std::string>{".one." + op_id + ".tmp", ".one.other.tmp", "one"}));
  EXPECT_EQ(exec_test::names_in(dir / "out"), (std::vector<std::string>{".t." + op_id + ".tmp"}));
}

// Within one file system a move renames its one file: a run cut short
// after the rename, with a file of the same bytes put at the old path
// since, is a collision; the moved file stays as it is, and comes back once
// the file in its way is gone.
TEST(Rollback, AMoveWithinOneMountCutShortNeverTakesAFileAtTheOldPathForItsOwn) {
  const auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  vd_test::TempDir dir;
  write_file(dir / "in/one", "first");
  ::chmod((dir / "in/one").c_str(), 0640);
  const std::string journal = dir / "journal.json";
  execute(sealed_plan({action(ActionType::Move, dir / "in/one", dir / "out/t")}, dir.path()), journal);
  auto entries = *ex::read_journal(journal);
  ASSERT_EQ(entries.size(), 1u);
  entries[0].status = ex::JournalStatus::InProgress;
  entries[0].moved_device.reset();
  entries[0].moved_inode.reset();
  ASSERT_TRUE(ex::write_journal(journal, entries).has_value());
  write_file(dir / "in/one", "first");
  ::chmod((dir / "in/one").c_str(), 0644);

  exec_test::RecordingSink sink;
  auto refused = ex::rollback_journal(journal, sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("a file is already at " + (dir / "in/one") +
                                           "; the moved file stays at " + (dir / "out/t")),
            std::string::npos)
      << refused.error().display();
  EXPECT_EQ(mode_of(dir / "out/t"), 0640u);
  EXPECT_EQ(mode_of(dir / "in/one"), 0644u);

  std::filesystem::remove(dir / "in/one");
  auto finished = ex::rollback_journal(journal, sink);
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(read_file(dir / "in/one"), "first");
  EXPECT_EQ(mode_of(dir / "in/one"), 0640u);
  EXPECT_FALSE(exists(dir / "out/t"));
}

TEST(FsOps, SameMountIsKnownOnlyForFoldersOnOneMount) {
  vd_test::TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  kit::UniqueFd a(::open((dir / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  kit::UniqueFd b(::open((dir / "a/b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  kit::UniqueFd proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(exec::fsops::same_mount(a.get(), b.get()));
  EXPECT_FALSE(exec::fsops::same_mount(a.get(), proc.get()));
  EXPECT_FALSE(exec::fsops::same_mount(a.get(), -1));
}

// Targets are read ahead of their turns; a file that a newer entry's
// restore put in place since must be read again, not taken for the one
// that was there before.
TEST(Rollback, ATargetReplacedByANewerRestoreIsReadAgain) {
  vd_test::TempDir dir;
  write_file(dir / "in/one", "first");
  write_file(dir / "in/keep", "k");
  const std::string journal = dir / "journal.json";
  execute(sealed_plan({action(ActionType::Move, dir / "in/one", dir / "out/t")}, dir.path()), journal);
  // As if two more actions of the run moved out/t on to out/u and then a
  // second file in to out/t.
  std::filesystem::rename(dir / "out/t", dir / "out/u");
  write_file(dir / "out/t", "second");
  auto entries = *ex::read_journal(journal);
  ASSERT_EQ(entries.size(), 1u);
  ex::JournalEntry on = entries[0];
  on.op_id = "22222222-2222-4333-8444-555555555555";
  on.source = dir / "out/t";
  on.target = dir / "out/u";
  ex::JournalEntry in = entries[0];
  in.op_id = "33333333-2222-4333-8444-555555555555";
  in.source = dir / "in/two";
  in.target = dir / "out/t";
  in.content_hash = b3("second");
  entries.push_back(on);
  entries.push_back(in);
  ASSERT_TRUE(ex::write_journal(journal, entries).has_value());

  exec_test::RecordingSink sink;
  auto summary = ex::rollback_journal(journal, sink);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->restored, 3u);
  EXPECT_EQ(read_file(dir / "in/one"), "first");
  EXPECT_EQ(read_file(dir / "in/two"), "second");
  EXPECT_FALSE(exists(dir / "out/t"));
  EXPECT_FALSE(exists(dir / "out/u"));
}

TEST(Rollback, CrossDeviceMoveComesBackByVerifiedCopy) {
  vd_test::TempDir here;
  vd_test::TempDir shm("vd-exec", "/dev/shm");
  if (!shm.ok()) GTEST_SKIP() << "no /dev/shm";
  write_file(here / "src/a", "payload");
  execute(sealed_plan({action(ActionType::Quarantine, here / "src/a", shm / "q" + here / "src/a")}), here / "j.json");
  exec_test::RecordingSink sink;
  auto r = ex::rollback_journal(here / "j.json", sink);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 1u);
  EXPECT_EQ(read_file(here / "src/a"), "payload");
  EXPECT_FALSE(exists(shm / "q"));  // the folders execution made are gone
  EXPECT_EQ(exec_test::names_in(here / "src"), std::vector<std::string>{"a"});
}

// A file's modification time and permission bits.
std::pair<struct timespec, mode_t> times_and_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mtim, st.st_mode & 07777};
}

void set_mtime(const std::string& path, std::int64_t seconds) {
  const std::array<struct timespec, 2> times = {timespec{seconds, 5}, timespec{seconds, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Rollback, HardlinkReplacementBecomesAnIndependentCopyAgain) {
  vd_test::TempDir dir;
  write_file(dir / "keep", "same");
  write_file(dir / "dup", "same");
  set_mtime(dir / "keep", 1'590'000'000);  // 2020
  set_mtime(dir / "dup", 1'560'000'000);   // 2019
  ::chmod((dir / "keep").c_str(), 0640);
  ::chmod((dir / "dup").c_str(), 0640);
  execute(sealed_plan({action(ActionType::Hardlink, dir / "keep", dir / "dup")}), dir / "j.json");
  ASSERT_EQ(exec_test::inode(dir / "keep"), exec_test::inode(dir / "dup"));
  // The one file both names lead to is changed meanwhile.
  ::chmod((dir / "keep").c_str(), 0600);
  exec_test::RecordingSink sink;
  auto r = ex::rollback_journal(dir / "j.json", sink);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 1u);
  EXPECT_EQ(r->hash_verified, 1u);
  EXPECT_NE(exec_test::inode(dir / "keep"), exec_test::inode(dir / "dup"));
  EXPECT_EQ(read_file(dir / "dup"), "same");
  EXPECT_EQ(read_file(dir / "keep"), "same");
  // The duplicate has its own time and bits again, as they were.
  const auto [dup_time, dup_mode] = times_and_mode(dir / "dup");
  EXPECT_EQ(dup_time.tv_sec, 1'560'000'000);
  EXPECT_EQ(dup_time.tv_nsec, 5);
  EXPECT_EQ(dup_mode, 0640u);
  EXPECT_EQ(times_and_mode(dir / "keep").first.tv_sec, 1'590'000'000);

  // An interrupted replacement whose duplicate path went missing is
  // re-created with what the journal recorded of it; a set-user-id bit the
  // kept file does not have is never added.
  auto e = in_progress(dir / "keep", dir / "gone", "same", ActionType::Hardlink);
  e.replaced_mode = 04644;
  e.replaced_modified_at = kit::Timestamp{1'500'000'000, 0};
  ASSERT_TRUE(ex::write_journal(dir / "j2.json", {e}).has_value());
  auto again = ex::rollback_journal(dir / "j2.json", sink);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(read_file(dir / "gone"), "same");
  EXPECT_EQ(times_and_mode(dir / "gone").first.tv_sec, 1'500'000'000);
  EXPECT_EQ(times_and_mode(dir / "gone").second, 0644u);

  // A journal written before these were recorded still rolls back: the
  // copy keeps the kept file's.
  auto old = in_progress(dir / "keep", dir / "older", "same", ActionType::Hardlink);
  ASSERT_TRUE(ex::write_journal(dir / "j3.json", {old}).has_value());
  ASSERT_EQ(read_file(dir / "j3.json").find("replaced_"), std::string::npos);
  auto older = ex::rollback_journal(dir / "j3.json", sink);
  ASSERT_TRUE(older.has_value()) << older.error().display();
  EXPECT_EQ(read_file(dir / "older"), "same");
  EXPECT_EQ(times_and_mode(dir / "older").second, 0600u);
}

}  // namespace

// A hard-link run of an earlier build replaced one name of a pair by a link
// to the kept file and refused the other: its rollback makes the replaced
// name a name of the pair's file again, the file the run found, rather
// than a copy of its own; and a journal that recorded no such file makes
// a copy, as before.
TEST(Rollback, ANameOfAPairARunReplacedComesBackToThePair) {
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "the file the names were is recorded" : "a journal without the record");
    vd_test::TempDir dir;
    write_file(dir / "keep", "same");
    write_file(dir / "x", "same");
    ::chmod((dir / "keep").c_str(), 0640);
    ::chmod((dir / "x").c_str(), 0640);
    std::filesystem::create_hard_link(dir / "x", dir / "y");
    struct stat pair {
    }, kept{};
    ASSERT_EQ(::stat((dir / "x").c_str(), &pair), 0);
    ASSERT_EQ(::stat((dir / "keep").c_str(), &kept), 0);
    std::vector<ex::JournalEntry> journal;
    for (const std::string name : {"x", "y"}) {
      auto e = in_progress(dir / "keep", dir / name, "same", ActionType::Hardlink);
      e.op_id = name == "x" ? "11111111-2222-4333-8444-555555555551" : "11111111-2222-4333-8444-555555555552";
      e.started_at = kit::now_utc();
      e.source_device = static_cast<std::uint64_t>(kept.st_dev);
      e.source_inode = static_cast<std::uint64_t>(kept.st_ino);
      e.replaced_mode = 0640;
      if (recorded) {
        e.replaced_device = static_cast<std::uint64_t>(pair.st_dev);
        e.replaced_inode = static_cast<std::uint64_t>(pair.st_ino);
      }
      e.status = name == "x" ? ex::JournalStatus::Complete : ex::JournalStatus::Failed;
      journal.push_back(e);
    }
    // What that run did: x became a name of the kept file.
    std::filesystem::create_hard_link(dir / "keep", dir / "x.new");
    std::filesystem::rename(dir / "x.new", dir / "x");
    ASSERT_TRUE(ex::write_journal(dir / "j.json", journal).has_value());
    exec_test::RecordingSink sink;
    auto r = ex::rollback_journal(dir / "j.json", sink);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->restored, 1u);
    EXPECT_EQ(r->skipped, 1u);
    EXPECT_NE(exec_test::inode(dir / "x"), exec_test::inode(dir / "keep"));
    EXPECT_EQ(exec_test::inode(dir / "x") == exec_test::inode(dir / "y"), recorded);
    EXPECT_EQ(read_file(dir / "x"), "same");
    EXPECT_EQ(times_and_mode(dir / "x").second, 0640u);
  }
}

namespace {

// A structure run A moves a photo into a new folder; a hard-link run B,
// planned after it, makes a picture elsewhere another name of the moved
// photo.
struct MovedThenLinked {
  vd_test::TempDir dir;
  const std::string root = dir / "home";
  const std::string loose = root + "/photo-loose.jpg";
  const std::string moved = root + "/02-media/photos/photo-loose.jpg";
  const std::string picture = root + "/Pictures/2024/img3.jpg";
  const std::string a = dir / "a.json";
  const std::string b = dir / "b.json";

  MovedThenLinked() {
    write_file(loose, "the same picture");
    write_file(picture, "the same picture");
    ::chmod(loose.c_str(), 0644);
    ::chmod(picture.c_str(), 0644);
    execute(sealed_plan({action(ActionType::Move, loose, moved)}, root), a);
    execute(sealed_plan({action(ActionType::Hardlink, moved, picture)}), b);
    EXPECT_EQ(exec_test::inode(moved), exec_test::inode(picture));
  }

  std::expected<ex::RollbackSummary, ex::RollbackError> roll_back(const std::string& journal) const {
    exec_test::RecordingSink sink;
    return ex::rollback_journal(journal, sink);
  }

  // Rewrites one journal's entries.
  void edit(const std::string& journal, const std::function<void(ex::JournalEntry&)>& change) const {
    auto entries = ex::read_journal(journal);
    ASSERT_TRUE(entries.has_value());
    for (auto& e : *entries) change(e);
    ASSERT_TRUE(ex::write_journal(journal, *entries).has_value());
  }
};

}  // namespace

// Rolled back in either order, the photo and the picture end as two files,
// each holding what it held: B's rollback finds the picture by the device
// and inode it recorded wherever the photo lies, and A's refuses to move
// back a file B linked since, naming it and the run to undo first, until B
// is rolled back. A journal of A from an earlier build, which recorded no
// count, moves it back; B's rollback splits the names all the same.
TEST(Rollback, AMovedFileLinkedByALaterRunEndsAsTwoFilesInEitherOrder) {
  enum class Order { kAThenB, kBThenA, kOldAThenB };
  for (const Order order : {Order::kAThenB, Order::kBThenA, Order::kOldAThenB}) {
    SCOPED_TRACE(order == Order::kAThenB ? "A then B" : order == Order::kBThenA ? "B then A" : "an older A, then B");
    MovedThenLinked w;
    if (order == Order::kAThenB) {
      auto first = w.roll_back(w.a);
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().kind, ex::RollbackErrorKind::NotRestored);
      const std::string said = first.error().display();
      EXPECT_NE(said.find(w.moved + " has 2 names now, 1 more than its file had when this run moved it"),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("roll that run back first"), std::string::npos) << said;
      EXPECT_TRUE(exists(w.moved));
      EXPECT_FALSE(exists(w.loose));
      auto linked = w.roll_back(w.b);
      ASSERT_TRUE(linked.has_value()) << linked.error().display();
      EXPECT_EQ(linked->restored, 1u);
      auto again = w.roll_back(w.a);
      ASSERT_TRUE(again.has_value()) << again.error().display();
      EXPECT_EQ(again->restored, 1u);
    } else {
      if (order == Order::kOldAThenB) {
        w.edit(w.a, [](ex::JournalEntry& e) {
          ASSERT_TRUE(e.source_links.has_value());
          e.source_links.reset();
        });
      }
      const std::string& first = order == Order::kBThenA ? w.b : w.a;
      const std::string& second = order == Order::kBThenA ? w.a : w.b;
      auto one = w.roll_back(first);
      ASSERT_TRUE(one.has_value()) << one.error().display();
      auto two = w.roll_back(second);
      ASSERT_TRUE(two.has_value()) << two.error().display();
      EXPECT_EQ(one->restored + two->restored, 2u);
    }
    EXPECT_FALSE(exists(w.moved));
    EXPECT_NE(exec_test::inode(w.loose), exec_test::inode(w.picture));
    for (const std::string& name : {w.loose, w.picture}) {
      EXPECT_EQ(read_file(name), "the same picture") << name;
      struct stat st {};
      ASSERT_EQ(::stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u) << name;
    }
  }
}

// A hard-link journal whose recorded device and inode are forged splits
// nothing and touches nothing else: naming another file of two names, or a
// name that has not changed since before the run. The kept file has moved,
// so that the record is all that speaks for the link; the rollback names
// the pair and leaves both files as they are.
TEST(Rollback, AForgedLinkRecordSplitsNothing) {
  enum class Forged { kAnotherFile, kARunThatCameLater };
  for (const Forged forged : {Forged::kAnotherFile, Forged::kARunThatCameLater}) {
    SCOPED_TRACE(forged == Forged::kAnotherFile ? "another file's device and inode" : "a start after the link");
    MovedThenLinked w;
    const std::string other = w.dir / "elsewhere/x";
    const std::string other_name = w.dir / "elsewhere/x2";
    write_file(other, "another file of two names");
    std::filesystem::create_hard_link(other, other_name);
    // A's target, where the kept file lay, is given up by hand.
    const std::string aside = w.dir / "aside.jpg";
    std::filesystem::rename(w.moved, aside);
    w.edit(w.b, [&](ex::JournalEntry& e) {
      if (forged == Forged::kAnotherFile) {
        e.source_inode = static_cast<std::uint64_t>(exec_test::inode(other));
      } else {
        e.started_at = kit::Timestamp{kit::now_utc().seconds + 3600, 0};
      }
    });
    auto rolled = w.roll_back(w.b);
    ASSERT_FALSE(rolled.has_value());
    EXPECT_EQ(rolled.error().kind, ex::RollbackErrorKind::NotRestored);
    EXPECT_NE(rolled.error().display().find(w.picture), std::string::npos) << rolled.error().display();
    EXPECT_EQ(exec_test::inode(w.picture), exec_test::inode(aside));
    EXPECT_EQ(exec_test::inode(other), exec_test::inode(other_name));
    EXPECT_EQ(read_file(other), "another file of two names");
  }
}

// A folder a run made and its rollback left, since another run's file was
// in it, is named, and goes with the rollback that takes that file away.
TEST(Rollback, AFolderLeftForAnotherRunsFileGoesWithThatRunsRollback) {
  vd_test::TempDir dir;
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  const std::string first = dir / "first.json";
  const std::string second = dir / "second.json";
  execute(sealed_plan({action(ActionType::Move, dir / "a.txt", dir / "D/x/a.txt")}), first);
  execute(sealed_plan({action(ActionType::Move, dir / "b.txt", dir / "D/x/b.txt")}), second);

  exec_test::RecordingSink sink;
  auto left = ex::rollback_journal(first, sink);
  ASSERT_TRUE(left.has_value()) << left.error().display();
  EXPECT_EQ(read_file(dir / "a.txt"), "a");
  EXPECT_EQ(left->folders_left,
            std::vector<std::string>{(dir / "D/x") +
                                     ", which this run made, holds files it did not put there (another run's, or "
                                     "yours): it is left, and goes with the rollback that takes the last of them away "
                                     "(or with this rollback run again once they are gone)"});
  auto taken = ex::rollback_journal(second, sink);
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  EXPECT_EQ(read_file(dir / "b.txt"), "b");
  EXPECT_TRUE(taken->folders_left.empty());
  // Where the file system keeps no such attribute, the first rollback run
  // again takes them.
  if (exists(dir / "D")) {
    auto again = ex::rollback_journal(first, sink);
    ASSERT_TRUE(again.has_value()) << again.error().display();
  }
  EXPECT_FALSE(exists(dir / "D"));
}

// A quarantined copy a purge wrote back beside its name, which another file
// took as the purge removed it, comes back from there, though an earlier
// build recorded it purged; the file at its name stays.
TEST(Rollback, AQuarantinedCopyWrittenBackBesideItsTakenNameComesBack) {
  vd_test::TempDir dir;
  auto e = in_progress(dir / "src/a.txt", dir / "q/a.txt", "what it held", ActionType::Quarantine);
  e.status = ex::JournalStatus::Complete;
  e.purged_at = kit::Timestamp{1709287200, 0};
  write_file(dir / "q/a.txt", "a new file");
  write_file(ex::written_back_path(e), "what it held");
  ASSERT_EQ(ex::written_back_path(e), dir / ("q/a.txt.restored-" + e.op_id));
  ASSERT_TRUE(ex::write_journal(dir / "j.json", {e}).has_value());
  exec_test::RecordingSink sink;
  auto r = ex::rollback_journal(dir / "j.json", sink);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->restored, 1u);
  EXPECT_EQ(read_file(dir / "src/a.txt"), "what it held");
  EXPECT_EQ(read_file(dir / "q/a.txt"), "a new file");
  EXPECT_FALSE(exists(ex::written_back_path(e)));
  const auto after = *ex::read_journal(dir / "j.json");
  EXPECT_EQ(after[0].status, ex::JournalStatus::RolledBack);
  EXPECT_FALSE(after[0].purged_at.has_value());
}
