// A name given to another file in the instant between the program's last
// look at a file and its act on that name: the act takes only the file it
// looked at, and leaves every other file as it found it. For the moves of
// execute and rollback, and for the files the program keeps beside a
// journal (its state log, made once and removed only while it is still
// the one it wrote).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "before_rename.h"
#include "exec/engine.h"
#include "exec/fs_ops.h"
#include "exec/journal_store.h"
#include "exec/receipts/crypto.h"
#include "exec/receipts/keys.h"
#include "exec/rollback.h"
#include "exec_fixture.h"
#include "kit/beneath.h"
#include "kit/blake3.h"
#include "support/processes.h"

namespace {

namespace ex = exec::executor;
namespace fs = std::filesystem;
using exec_test::action;
using exec_test::exists;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

// Gives `name` to `file` in one step, as `ln -f` or a rename by another
// program does: a second name of it made beside, then renamed over.
void give_name(const std::string& file, const std::string& name, bool as_link) {
  const std::string beside = name + ".swap";
  if (as_link) {
    ASSERT_EQ(::link(file.c_str(), beside.c_str()), 0);
  } else {
    write_file(beside, read_file(file));
  }
  ASSERT_EQ(::rename(beside.c_str(), name.c_str()), 0);
}

using exec_test::BeforeRename;

struct Swap {
  const char* name;
  bool as_link;  // the name goes to a second name of the kept copy, else to a file of its own
};
const Swap kSwaps[] = {{"a link to the kept copy", true}, {"another file", false}};

// Execute (a quarantine, a move) and rollback: the name swapped in the
// last instant is not moved; the file that holds it stays as the swap
// left it, the action fails naming both paths, and nothing lands where
// the move was going.
TEST(NameSwaps, AMoveTakesOnlyTheFileItLookedAt) {
  for (const Swap& swap : kSwaps) {
    for (const ActionType type : {ActionType::Quarantine, ActionType::Move}) {
      SCOPED_TRACE(fmt::format("execute, {}, {}", type == ActionType::Quarantine ? "quarantine" : "move", swap.name));
      vd_test::TempDir dir;
      const std::string source = dir / "in/a.txt";
      const std::string kept = dir / "in/kept.txt";
      const std::string target = type == ActionType::Quarantine ? dir / "q" + source : dir / "out/a.txt";
      write_file(source, "same bytes");
      write_file(kept, "same bytes");
      const auto p = sealed_plan({action(type, source, target)}, dir.path());
      exec_test::RecordingSink sink;
      std::vector<ex::FailedItem> failed;
      {
        BeforeRename before(source, [&] { give_name(kept, source, swap.as_link); });
        auto run = ex::execute_approved_plan(exec_test::approve(p), dir / "j/journal.json", {}, sink, std::nullopt);
        ASSERT_FALSE(run.has_value()) << "a run that moved another file said it moved the file";
        EXPECT_EQ(run.error().kind, ex::ExecutionErrorKind::CompletedWithFailures) << run.error().display();
        EXPECT_EQ(run.error().succeeded, 0u);
        failed = run.error().failed_items;
      }
      ASSERT_EQ(failed.size(), 1u);
      const std::string& said = failed[0].error;
      EXPECT_NE(said.find(source + " was replaced by another file"), std::string::npos) << said;
      EXPECT_NE(said.find(target), std::string::npos) << said;
      EXPECT_FALSE(exists(target));
      EXPECT_EQ(read_file(source), "same bytes");
      EXPECT_EQ(vd_test::file_id(source) == vd_test::file_id(kept), swap.as_link);
      EXPECT_EQ(read_file(kept), "same bytes");
    }
    SCOPED_TRACE(fmt::format("rollback, {}", swap.name));
    vd_test::TempDir dir;
    const std::string source = dir / "in/a.txt";
    const std::string target = dir / "out/a.txt";
    const std::string other = dir / "in/other.txt";
    write_file(source, "moved bytes");
    write_file(other, "the other file");
    const auto p = sealed_plan({action(ActionType::Move, source, target)}, dir.path());
    exec_test::RecordingSink sink;
    auto run = ex::execute_approved_plan(exec_test::approve(p), dir / "j/journal.json", {}, sink, std::nullopt);
    ASSERT_TRUE(run.has_value()) << run.error().display();
    ASSERT_EQ(run->succeeded, 1u);
    {
      BeforeRename before(target, [&] { give_name(other, target, swap.as_link); });
      auto back = ex::rollback_journal(dir / "j/journal.json", sink);
      ASSERT_FALSE(back.has_value()) << "a rollback that moved another file said it restored";
      EXPECT_NE(back.error().display().find(target + " was replaced by another file"), std::string::npos)
          << back.error().display();
    }
    EXPECT_FALSE(exists(source));
    EXPECT_EQ(read_file(target), "the other file");
    EXPECT_EQ(vd_test::file_id(target) == vd_test::file_id(other), swap.as_link);
  }
}

// What another program puts at the state log's name, at any moment of a
// run, is never written to and never removed: the step that finds it
// stops and names it. The empty log a run killed before its first line
// left is the run's own, and the next run goes on in it.
TEST(NameSwaps, AJournalsStateLogIsOnlyTheOneTheRunMade) {
  exec::receipts::crypto::Seed seed{};
  seed.fill(7);
  auto key = exec::receipts::crypto::SigningKey::from_seed(seed);
  const exec::receipts::ReceiptSigner own{exec::receipts::derive_key_id(key.public_key()), std::move(key)};
  ex::JournalBinding binding;
  binding.plan_id = "plan-1";
  binding.root = "/data";
  ex::JournalEntry entry;
  entry.op_id = "op-1";
  entry.plan_id = "plan-1";
  entry.action = ActionType::Move;
  entry.source = "/data/a";
  entry.target = "/data/b";
  entry.inverse_action = ActionType::Move;
  entry.inverse_source = "/data/b";
  entry.inverse_target = "/data/a";
  entry.status = ex::JournalStatus::Complete;
  entry.started_at = kit::Timestamp{1709287200, 0};
  entry.completed_at = kit::Timestamp{1709287200, 250000000};
  entry.content_hash = std::string(64, 'a');

  struct Found {
    const char* name;
    // Puts something at `state`, from `users` (a file of the operator's).
    std::function<void(const std::string& state, const std::string& users)> put;
  };
  const std::vector<Found> founds = {
      {"a hard link to the operator's file",
       [](const std::string& state, const std::string& users) { ASSERT_EQ(::link(users.c_str(), state.c_str()), 0); }},
      {"a symbolic link to it",
       [](const std::string& state, const std::string& users) {
         ASSERT_EQ(::symlink(users.c_str(), state.c_str()), 0);
       }},
      {"a file of another program's",
       [](const std::string& state, const std::string&) { write_file(state, "another program's line\n"); }},
      {"an empty file of another program's", [](const std::string& state, const std::string&) { write_file(state, ""); }},
  };
  for (const Found& found : founds) {
    SCOPED_TRACE(found.name);
    vd_test::TempDir dir;
    const std::string path = dir / "journal.json";
    const std::string state = ex::state_path_for(path);
    const std::string users = dir / "notes.txt";
    write_file(users, "the operator's notes\n");
    const auto users_id = vd_test::file_id(users);

    // Before the first line: it is not written to, and the line is refused.
    auto store = ex::JournalStore::create(path, binding, &own);
    ASSERT_TRUE(store.has_value()) << store.error();
    store->entries().push_back(entry);
    found.put(state, users);
    const std::string there = fs::is_symlink(state) ? "" : read_file(state);
    auto recorded = store->record({0});
    ASSERT_FALSE(recorded.has_value());
    EXPECT_NE(recorded.error().find(state), std::string::npos) << recorded.error();
    EXPECT_EQ(read_file(users), "the operator's notes\n");
    if (!fs::is_symlink(state)) EXPECT_EQ(read_file(state), there);
    EXPECT_TRUE(fs::is_symlink(state) || exists(state));

    // Once the run wrote its log, another file takes its name: the fold
    // writes the journal but leaves that file, and says so.
    fs::remove(state);
    ASSERT_TRUE(store->record({0}).has_value());
    fs::remove(state);
    found.put(state, users);
    auto folded = store->fold();
    ASSERT_FALSE(folded.has_value());
    EXPECT_NE(folded.error().find(state + " is no longer the state log this run wrote"), std::string::npos)
        << folded.error();
    EXPECT_TRUE(fs::is_symlink(state) || exists(state));
    EXPECT_EQ(read_file(users), "the operator's notes\n");
    EXPECT_EQ(vd_test::file_id(users), users_id);
  }

  // A run killed after it made its log and before its first line: the
  // next run of the journal finds the empty log and writes on in it.
  vd_test::TempDir dir;
  const std::string path = dir / "journal.json";
  const std::string state = ex::state_path_for(path);
  {
    auto store = ex::JournalStore::create(path, binding, &own);
    ASSERT_TRUE(store.has_value()) << store.error();
  }
  write_file(state, "");
  auto reopened = ex::JournalStore::open(path, &own);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  reopened->entries().push_back(entry);
  ASSERT_TRUE(reopened->record({0}).has_value());
  ASSERT_TRUE(reopened->fold().has_value());
  EXPECT_FALSE(exists(state));
  auto again = ex::JournalStore::open(path, &own);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  ASSERT_EQ(again->entries().size(), 1u);
}

// What a file held, written back once the copy that stays changed in the
// last moment of its removal: its own name and its first restored name
// taken (by a FIFO, by a file of the operator's), the bytes go under the
// next free name beside it, and the message names that one; what took the
// other names is left as it is.
TEST(NameSwaps, AWriteBackWhoseNamesAreTakenGoesUnderAFreeOne) {
  vd_test::TempDir dir;
  const std::string tag = "op-7";
  const std::string going = dir / "a.txt";
  const std::string kept = dir / "kept";
  const std::string first = dir / ("a.txt.restored-" + tag);
  write_file(going, "what both hold");
  write_file(kept, "what both hold");
  write_file(first, "the operator's own file");
  auto folder = kit::Beneath::open(dir.path().string());
  ASSERT_TRUE(folder.has_value());
  auto going_at = folder->slot(going);
  auto kept_at = folder->slot(kept);
  ASSERT_TRUE(going_at && kept_at);
  auto staying = exec::fsops::StayingCopy::begin(*kept_at, kept);
  auto losing = exec::fsops::LosingName::begin(*going_at, going);
  ASSERT_TRUE(staying && losing);
  exec::fsops::set_before_last_unlink([&](const std::string&) {
    write_file(kept, "written in the last moment");
    EXPECT_EQ(::mkfifo(going.c_str(), 0600), 0);
  });
  auto removed = losing->remove(tag, &*staying);
  exec::fsops::set_before_last_unlink(nullptr);
  ASSERT_FALSE(removed.has_value());
  const std::string where = removed.error().written_back;
  EXPECT_EQ(where, dir / ("a.txt.restored-" + tag + "-2")) << removed.error().text;
  EXPECT_NE(removed.error().text.find("what it held is written back to " + where), std::string::npos)
      << removed.error().text;
  EXPECT_EQ(read_file(where), "what both hold");
  EXPECT_EQ(read_file(first), "the operator's own file");
  struct stat fifo {};
  EXPECT_TRUE(::lstat(going.c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode));
  EXPECT_EQ(exec_test::names_in(dir.path().string()),
            (std::vector<std::string>{"a.txt", "a.txt.restored-op-7", "a.txt.restored-op-7-2", "kept"}));
}

}  // namespace
