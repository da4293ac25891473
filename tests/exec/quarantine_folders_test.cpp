// The folders quarantine runs make (the quarantine, the folders above it
// and those below it that its files go into), as the built program: a run
// refused for want of file handles leaves none of them, and they go with
// the last run out of the quarantine that leaves them empty, whichever
// order the runs end in and however each ended; a folder holding a file of
// the user's stays.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "kit/hold_mark.h"
#include "program_fixture.h"

namespace {

namespace ex = exec::executor;
namespace fs = std::filesystem;
using exec_test::action;
using exec_test::ChildPlace;
using exec_test::exists;
using exec_test::ProgramRun;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::write_file;
using plan::ActionType;

const std::vector<std::string> kNames = {"a.jpg", "2019/b.jpg", "2019/trip/c.jpg"};

// A quarantine run of the files kNames below `folder` (photos, inbox) into
// the quarantine New/Q, which no run made yet: its plan, journal and the
// files it moves with what each holds.
struct QuarantineRun {
  std::string folder;
  plan::ActionPlan plan;
  std::string journal;
  std::map<std::string, std::string> files;  // source, content
};

QuarantineRun planned(const ProgramTree& t, const std::string& folder, const std::string& plan_id) {
  QuarantineRun run{folder, {}, t / (folder + ".json"), {}};
  std::vector<plan::PlannedAction> actions;
  for (const std::string& n : kNames) {
    const std::string source = t / (folder + "/" + n);
    run.files[source] = fmt::format("{} of {}", n, folder);
    write_file(source, run.files[source]);
    actions.push_back(action(ActionType::Quarantine, source, (t / "New/Q") + source));
  }
  run.plan = exec_test::sealed_plan(std::move(actions));
  run.plan.plan_id = plan_id;
  EXPECT_TRUE(run.plan.seal_checksum().has_value());
  return run;
}

ProgramRun execute(const ProgramTree& t, const QuarantineRun& run, const ChildPlace& place = {},
                   const std::vector<std::string>& prefix = {}, const std::vector<std::string>& env = {}) {
  return t.run({"execute", "--plan", t.write_plan(run.plan, run.folder + "-plan.json"), "--journal", run.journal,
                "--approved-by", "ana", "--approval-ack", *ex::required_acknowledgement_for_plan(run.plan)},
               prefix, env, place);
}

// Whether every file of the run is at its place, holding what it held.
bool all_in_place(const QuarantineRun& run) {
  for (const auto& [source, content] : run.files) {
    if (!exists(source) || read_file(source) != content) return false;
  }
  return true;
}

// What is below `folder`, for a failure's message.
std::string listing(const std::string& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) text += "\n  " + e.path().string();
  return text;
}

ChildPlace handles(rlim_t count) { return ChildPlace{{{RLIMIT_NOFILE, count}}, std::nullopt}; }

// An execute refused for want of file handles (at whichever step it ran
// out of them) leaves no folder it made, nor the quarantine's mark, and
// never takes the mark it could not read for a file of the user's; one that
// moved files before it ran out is rolled back whole.
TEST(QuarantineFolders, AnExecuteShortOfFileHandlesLeavesNoFolderItMade) {
  std::size_t refused = 0;
  for (rlim_t count = 8; count <= 32; ++count) {
    SCOPED_TRACE(fmt::format("{} file handles", count));
    ProgramTree t;
    const QuarantineRun photos = planned(t, "photos", "5b8e2f44-8f0e-4c1a-9d3e-2a6f1c0b7d11");
    const ProgramRun r = execute(t, photos, handles(count));
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.err.find("not the program's mark"), std::string::npos) << r.err;
    if (r.status == 3) {
      ++refused;
      EXPECT_TRUE(all_in_place(photos)) << r.err;
      EXPECT_FALSE(exists(t / "New")) << r.err << listing(t / "New");
    }
    if (exists(photos.journal)) {
      const ProgramRun back = t.run({"rollback", photos.journal});
      EXPECT_EQ(back.status, 0) << back.err;
    }
    EXPECT_TRUE(all_in_place(photos)) << r.err;
    EXPECT_FALSE(exists(t / "New")) << r.err << listing(t / "New");
  }
  EXPECT_GT(refused, 0u) << "no limit refused the run";
}

// How a run ends.
enum class End {
  kCompleted,
  kFailed,   // every file changed since it was planned: each fails alone, nothing moves
  kHandles,  // run under a few file handles: refused before its first move, or stopped after some
  kKilled,   // killed by its tracer before its third rename
};

std::string end_name(End end) {
  switch (end) {
    case End::kCompleted: return "completed";
    case End::kFailed: return "failed";
    case End::kHandles: return "short of file handles";
    case End::kKilled: return "killed";
  }
  return "";
}

// Runs `run` to the end `end`; whether it could be made to end so.
bool run_to(const ProgramTree& t, QuarantineRun& run, End end, rlim_t count, const std::string& where) {
  switch (end) {
    case End::kCompleted: {
      const ProgramRun r = execute(t, run);
      EXPECT_EQ(r.status, 0) << where << ": " << r.err;
      return true;
    }
    case End::kFailed: {
      for (auto& [source, content] : run.files) {
        content += " changed";
        write_file(source, content);
      }
      const ProgramRun r = execute(t, run);
      EXPECT_NE(r.status, 0) << where << ": " << r.err;
      EXPECT_TRUE(all_in_place(run)) << where << ": " << r.err;
      return true;
    }
    case End::kHandles: {
      const ProgramRun r = execute(t, run, handles(count));
      EXPECT_EQ(r.signal, 0) << where << ": " << r.err;
      return true;
    }
    case End::kKilled: {
      if (::access("/usr/bin/strace", X_OK) != 0) return false;
      const ProgramRun r = execute(t, run, {},
                                   {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                    "inject=renameat2:signal=KILL:when=3"},
                                   {"ASAN_OPTIONS=detect_leaks=0"});
      if (r.err.find("ptrace") != std::string::npos) return false;
      EXPECT_EQ(r.signal, SIGKILL) << where << ": " << r.err;
      return true;
    }
  }
  return false;
}

// Two runs into one new quarantine, New/Q: the photos run first (which
// makes New and New/Q), then the inbox run, each ending as the case says,
// then each rolled back (where it kept a journal), in either order. Every
// file comes back, and every folder the runs made goes with the last run
// out, however each ended; a file of the user's put in a folder the runs
// made keeps that folder and those above it, and nothing else of theirs.
TEST(QuarantineFolders, EveryFolderTheRunsMadeGoesWithTheLastRunOutInEitherOrder) {
  struct Case {
    End photos;
    End inbox;
    bool users_file = false;
  };
  struct Order {
    Case c;
    rlim_t handles = 0;
    std::vector<bool> photos_first = {true, false};
  };
  std::vector<Order> cases;
  for (const Case c : {Case{End::kCompleted, End::kCompleted}, Case{End::kFailed, End::kCompleted},
                       Case{End::kCompleted, End::kFailed}, Case{End::kKilled, End::kCompleted},
                       Case{End::kCompleted, End::kKilled}, Case{End::kCompleted, End::kCompleted, true}}) {
    cases.push_back({c});
  }
  // Each run short of file handles, at each step where it can run out of
  // them, rolled back first or last by turns.
  for (rlim_t count = 10; count <= 18; ++count) {
    cases.push_back({{End::kHandles, End::kCompleted}, count, {count % 2 == 0}});
    cases.push_back({{End::kCompleted, End::kHandles}, count, {count % 2 == 1}});
  }
  std::size_t skipped = 0;
  for (const auto& [c, count, orders] : cases) {
    for (const bool photos_first : orders) {
      const std::string where = fmt::format("photos {}, inbox {}{}{}, {} rolled back first", end_name(c.photos),
                                            end_name(c.inbox), count != 0 ? fmt::format(" ({} handles)", count) : "",
                                            c.users_file ? ", a file of the user's in the quarantine" : "",
                                            photos_first ? "photos" : "inbox");
      SCOPED_TRACE(where);
      ProgramTree t;
      QuarantineRun photos = planned(t, "photos", "5b8e2f44-8f0e-4c1a-9d3e-2a6f1c0b7d11");
      QuarantineRun inbox = planned(t, "inbox", "0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e");
      if (!run_to(t, photos, c.photos, count, where) || !run_to(t, inbox, c.inbox, count, where)) {
        ++skipped;
        continue;
      }
      const std::string mine = (t / "New/Q") + (t / "photos/2019/mine.txt");
      if (c.users_file) write_file(mine, "the user's");
      for (const QuarantineRun* run : photos_first ? std::vector{&photos, &inbox} : std::vector{&inbox, &photos}) {
        if (!exists(run->journal)) continue;
        const ProgramRun back = t.run({"rollback", run->journal});
        EXPECT_EQ(back.status, 0) << back.err;
      }
      EXPECT_TRUE(all_in_place(photos));
      EXPECT_TRUE(all_in_place(inbox));
      if (c.users_file) {
        EXPECT_EQ(read_file(mine), "the user's");
        // The folders that hold it stay; nothing else of the runs' does.
        std::string left;
        for (const auto& e : fs::recursive_directory_iterator(t / "New")) {
          if (!fs::path(mine).string().starts_with(e.path().string())) left += "\n  " + e.path().string();
        }
        EXPECT_EQ(left, "");
      } else {
        EXPECT_FALSE(exists(t / "New")) << listing(t / "New");
      }
    }
  }
  if (skipped != 0) std::cout << "[   NOTE   ] runs killed by a tracer: strace is not installed or may not trace\n";
}

}  // namespace
