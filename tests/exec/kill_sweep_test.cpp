// The kill sweep: the built program executes a plan and is killed with
// SIGKILL just before one of its file-system changes (a rename, link,
// unlink or mkdir), for every such change in turn; then the journal is
// rolled back. Every file must be back with its original digest, or the
// rollback must refuse with a clear message while every copy is intact; the
// receipt log must still verify. The sweep itself is tests/support's; set
// VD_KILL_SWEEP_SYSCALLS to widen its set (tools/kill-sweep-soak adds the
// flushes).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/engine.h"
#include "exec/fs_ops.h"
#include "exec/purge.h"
#include "exec/receipt_sink.h"
#include "exec/receipts/context.h"
#include "exec/rollback.h"
#include "program_fixture.h"
#include "support/kill_sweep.h"
#include "support/mount_namespace.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::exists;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

std::string syscall_set() {
  const char* set = std::getenv("VD_KILL_SWEEP_SYSCALLS");
  return set && *set ? std::string(set) : std::string(vd_test::kChangeCalls);
}

// One file the sweep follows: where it starts, where the plan puts it.
struct Tracked {
  std::string source;
  std::string target;
  std::string content;
};

struct Scenario {
  std::vector<Tracked> files;
  std::vector<std::pair<std::string, std::string>> extra;  // path, content: files that only exist
  std::vector<std::string> clear;                          // folders emptied before each layout
  ActionType type = ActionType::Move;
  // The files from the second on are further names of the first: one file.
  bool names_of_one_file = false;
  // Further names made after the extra files: (a path, its new name).
  std::vector<std::pair<std::string, std::string>> links;
};

void lay_out(const Scenario& s, const std::string& root) {
  std::filesystem::remove_all(root);
  for (const auto& dir : s.clear) std::filesystem::remove_all(dir);
  for (const auto& f : s.files) {
    if (s.names_of_one_file && &f != &s.files.front()) {
      std::filesystem::create_directories(std::filesystem::path(f.source).parent_path());
      std::filesystem::create_hard_link(s.files.front().source, f.source);
    } else {
      write_file(f.source, f.content);
    }
  }
  for (const auto& [path, content] : s.extra) write_file(path, content);
  for (const auto& [path, name] : s.links) std::filesystem::create_hard_link(path, name);
}

// The sources of a scenario of names of one file are one file again.
void expect_one_file(const Scenario& s, const std::string& where) {
  for (const auto& [path, name] : s.links) {
    EXPECT_EQ(exec_test::inode(path), exec_test::inode(name)) << where << ": " << name;
  }
  if (!s.names_of_one_file) return;
  for (const auto& f : s.files) {
    EXPECT_EQ(exec_test::inode(f.source), exec_test::inode(s.files.front().source)) << where << ": " << f.source;
  }
}

plan::ActionPlan plan_for(const Scenario& s) {
  std::vector<plan::PlannedAction> actions;
  for (const auto& f : s.files) {
    actions.push_back(action(s.type, f.source, f.target));
    // What each file is put aside as: what the layout writes.
    auto& pre = actions.back().preconditions;
    std::erase_if(pre, [](const std::string& p) { return p.starts_with("source_blake3:"); });
    if (s.type == ActionType::Quarantine) pre.push_back("source_blake3:" + exec_test::b3(f.content));
  }
  return sealed_plan(actions);
}

class ScopedKeyEnv {
 public:
  explicit ScopedKeyEnv(const std::string& key) { ::setenv("VD_SIGNING_KEY_FILE", key.c_str(), 1); }
  ~ScopedKeyEnv() { ::unsetenv("VD_SIGNING_KEY_FILE"); }
};

// The files of a folder's mark below `root` (the mark, its lock, the
// writer's temporary files for it): none once no run holds anything there.
std::vector<std::string> hold_files_below(const std::string& root) {
  std::vector<std::string> found;
  if (!std::filesystem::exists(root)) return found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".vantrel-dorrik-hold") || name.starts_with("..vantrel-dorrik-hold")) found.push_back(e.path());
  }
  return found;
}

// The temporary files in the journal's folder: a killed run's, which the
// next command of the journal removes.
std::vector<std::string> temporaries_beside(const std::string& journal) {
  std::vector<std::string> found;
  const std::string folder = journal.substr(0, journal.rfind('/'));
  if (!exists(folder)) return found;
  for (const std::string& name : exec_test::names_in(folder)) {
    if (name.ends_with(".tmp")) found.push_back(name);
  }
  return found;
}

// The names below `root` that a run's steps give a file for a while
// (".{name}.{id}.tmp").
std::vector<std::string> run_temporaries_below(const std::string& root) {
  std::vector<std::string> found;
  if (!exists(root)) return found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".") && name.ends_with(".tmp")) found.push_back(e.path());
  }
  return found;
}

// After a kill at some step and the rollback that followed.
void expect_recovered(const Scenario& s, const std::optional<std::string>& rollback_error, const std::string& where) {
  if (!rollback_error) {
    for (const auto& f : s.files) {
      ASSERT_TRUE(exists(f.source)) << where << ": " << f.source;
      EXPECT_EQ(read_file(f.source), f.content) << where;
    }
    if (s.type == ActionType::Hardlink) {
      for (const auto& f : s.files) EXPECT_NE(exec_test::inode(f.source), exec_test::inode(f.target)) << where;
    }
    expect_one_file(s, where);
    return;
  }
  const bool clear = rollback_error->find("ambiguous state") != std::string::npos ||
                     rollback_error->find("restore collision") != std::string::npos ||
                     rollback_error->find("not restored: ") != std::string::npos;
  EXPECT_TRUE(clear) << where << ": " << *rollback_error;
  for (const auto& f : s.files) {
    bool source_ok = exists(f.source) && read_file(f.source) == f.content;
    bool target_ok = exists(f.target) && read_file(f.target) == f.content;
    EXPECT_TRUE(source_ok || target_ok) << where << ": lost " << f.source;
  }
}

// Runs `args` under the sweep's tracer, the leak checker off (it cannot
// run under a tracer).
vd_test::SweepRun traced_run(const ProgramTree& t, const std::vector<std::string>& args,
                             const std::vector<std::string>& prefix) {
  auto r = t.run(args, prefix, {"ASAN_OPTIONS=detect_leaks=0"});
  return vd_test::SweepRun{r.status, r.signal, r.err};
}

void sweep(const Scenario& s, const ProgramTree& t, const std::string& root) {
  const auto p = plan_for(s);
  const std::string plan_path = t.write_plan(p);
  const std::string ack = *ex::required_acknowledgement_for_plan(p);
  const std::string journal = t / "run/journal.json";
  const std::vector<std::string> execute = {"execute", "--plan", plan_path, "--journal", journal, "--approved-by",
                                            "ana", "--approval-ack", ack};
  ScopedKeyEnv key(t.key_path());

  vd_test::KillSweep sweep;
  sweep.syscalls = syscall_set();
  sweep.trace_file = t / "trace.txt";
  sweep.min_points = s.files.size() + 1;
  sweep.prepare = [&] {
    std::filesystem::remove_all(t / "run");
    lay_out(s, root);
  };
  sweep.run = [&](const std::vector<std::string>& prefix) { return traced_run(t, execute, prefix); };
  sweep.check = [&](const vd_test::KillPoint& point) {
    const std::string where = point.where();
    std::optional<std::string> rollback_error;
    if (exists(journal)) {
      auto context = exec::receipts::ReceiptContext::resume_from_env_for(journal);
      ASSERT_TRUE(context.has_value()) << where << ": " << context.error().display();
      ex::ContextReceiptSink sink(*context);
      std::size_t gone = 0;  // the files the killed run took from their places
      for (const auto& f : s.files) gone += !exists(f.source);
      auto summary = ex::rollback_journal(journal, sink);
      if (!summary) rollback_error = summary.error().display();
      // Every file the rollback brings back is counted back, a name of one
      // file linked home to its first name's copy as much as that copy.
      if (summary && s.type != ActionType::Hardlink) {
        EXPECT_EQ(summary->restored + summary->already_back, gone) << where;
      }
      EXPECT_TRUE(t.receipts_verify(journal)) << where;
      EXPECT_EQ(temporaries_beside(journal), std::vector<std::string>()) << where;
    }
    expect_recovered(s, rollback_error, where);
    // A quarantine run the rollback undid whole leaves no mark, wherever it
    // was killed (as it wrote its mark, too), and nothing at the names its
    // steps give a file for a while: the journal tells each for the run's.
    if (!rollback_error) {
      EXPECT_EQ(hold_files_below(root), std::vector<std::string>{}) << where;
      EXPECT_EQ(run_temporaries_below(root), std::vector<std::string>{}) << where;
      for (const std::string& dir : s.clear) EXPECT_EQ(run_temporaries_below(dir), std::vector<std::string>{}) << where;
    }
  };
  vd_test::run_kill_sweep(sweep);
}

Scenario two_files(const ProgramTree& t, ActionType type, const std::string& target_root) {
  Scenario s;
  s.type = type;
  s.files = {{t / "tree/src/a.txt", target_root + "/a.txt", "alpha"},
             {t / "tree/src/sub/b.txt", target_root + "/deeper/b.txt", "beta"}};
  // A quarantined file keeps its whole path below the quarantine folder.
  if (type == ActionType::Quarantine) {
    for (auto& f : s.files) f.target = target_root + f.source;
  }
  return s;
}

TEST(KillSweep, Move) {
  ProgramTree t;
  sweep(two_files(t, ActionType::Move, t / "tree/dest"), t, t / "tree");
}

TEST(KillSweep, Quarantine) {
  ProgramTree t;
  sweep(two_files(t, ActionType::Quarantine, t / "tree/quarantine"), t, t / "tree");
}

// Source: the copy that stays; target: the duplicate replaced by a link.
Scenario two_links(const ProgramTree& t) {
  Scenario s;
  s.type = ActionType::Hardlink;
  s.files = {{t / "tree/keep/a", t / "tree/dups/a", "same a"}, {t / "tree/keep/b", t / "tree/dups/b", "same b"}};
  s.extra = {{t / "tree/dups/a", "same a"}, {t / "tree/dups/b", "same b"}};
  return s;
}

TEST(KillSweep, Hardlink) {
  ProgramTree t;
  sweep(two_links(t), t, t / "tree");
}

// Two names of one file, each replaced by a link to a kept copy: killed at
// any step of the run or of its rollback, the names end one file again, of
// their own.
Scenario names_of_one_duplicate(const ProgramTree& t) {
  Scenario s;
  s.type = ActionType::Hardlink;
  s.files = {{t / "tree/keep/a", t / "tree/dups/x", "same"}, {t / "tree/keep/a", t / "tree/dups/y", "same"}};
  s.extra = {{t / "tree/dups/x", "same"}};
  s.links = {{t / "tree/dups/x", t / "tree/dups/y"}};
  return s;
}

TEST(KillSweep, HardlinkOfNamesOfOneFile) {
  ProgramTree t;
  sweep(names_of_one_duplicate(t), t, t / "tree");
}

// The shape of a pack plan: moves into three new levels of folders under
// the destination root, two files bound for one folder.
Scenario pack_moves(const ProgramTree& t) {
  Scenario s;
  s.files = {{t / "tree/pics/a.jpg", t / "tree/photos/images/active/a.jpg", "jpeg a"},
             {t / "tree/pics/sub/a.jpg", t / "tree/photos/images/active/a_1.jpg", "jpeg b"},
             {t / "tree/clip.mov", t / "tree/photos/video/cold/clip.mov", "movie"}};
  return s;
}

TEST(KillSweep, PackMovesIntoNewNestedFolders) {
  ProgramTree t;
  sweep(pack_moves(t), t, t / "tree");
}

TEST(KillSweep, QuarantineAcrossFileSystems) {
  ProgramTree t;
  vd_test::TempDir shm("vd-exec", "/dev/shm");
  struct stat a {}, b {};
  if (!shm.ok() || ::stat(t.dir().path().c_str(), &a) != 0 || ::stat(shm.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  Scenario s = two_files(t, ActionType::Quarantine, shm / "quarantine");
  s.clear = {shm / "quarantine"};
  sweep(s, t, t / "tree");
}

}  // namespace

namespace {

// Every folder and file below `root`, with the bytes and permission bits of
// each file: two equal snapshots are the same tree.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = e.path().string().substr(root.size());
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[rel] = fmt::format("dir {:o}", st.st_mode & 07777);
    } else {
      out[rel] = fmt::format("file {:o} {}", st.st_mode & 07777, read_file(e.path().string()));
    }
  }
  return out;
}

// A file someone put at a moved file's old path after the run: its path and
// what it holds.
struct Intruder {
  std::string path;
  std::string content;
};

// The rollback sweep: a plan is executed in full, then its rollback is
// killed before each of its own file-system changes in turn, and a second
// rollback must finish: the tree is then the original byte for byte,
// folders included, and nothing the run created is left. With an intruder
// at an old path, every rollback leaves it and the file moved from there
// as they are, naming both, and once it is gone the rollback finishes.
void rollback_sweep(const Scenario& s, const ProgramTree& t, const std::string& root,
                    const std::vector<std::string>& gone_after, const std::optional<Intruder>& intruder = {}) {
  // A hard link's duplicate is its own copy again.
  auto linked = [&s](const std::string& where) {
    if (s.type != ActionType::Hardlink) return;
    for (const auto& f : s.files) EXPECT_NE(exec_test::inode(f.source), exec_test::inode(f.target)) << where;
  };
  lay_out(s, root);
  const auto original = snapshot(root);
  const auto p = plan_for(s);
  const std::string plan_path = t.write_plan(p);
  const std::string ack = *ex::required_acknowledgement_for_plan(p);
  const std::string journal = t / "run/journal.json";
  const std::vector<std::string> execute = {"execute", "--plan", plan_path, "--journal", journal, "--approved-by",
                                            "ana", "--approval-ack", ack};
  const std::vector<std::string> rollback = {"rollback", journal};

  vd_test::KillSweep sweep;
  sweep.syscalls = syscall_set();
  sweep.trace_file = t / "trace.txt";
  sweep.follow_forks = true;
  sweep.label = "rollback killed";
  sweep.property = "rollback_kill_points";
  sweep.min_points = s.files.size();
  // The rollback that meets the intruder names it and the moved file,
  // leaves both, and finishes once the intruder is gone.
  const auto collided = [&](const std::string& err) {
    return err.find("a file is already at " + intruder->path + "; the moved file stays at ") != std::string::npos;
  };
  const auto past_intruder = [&](const std::string& where) {
    if (!intruder) return;
    EXPECT_EQ(read_file(intruder->path), intruder->content) << where;
    std::filesystem::remove(intruder->path);
    auto finished = t.run(rollback);
    EXPECT_EQ(finished.status, 0) << where << ": " << finished.err;
  };
  sweep.prepare = [&] {
    std::filesystem::remove_all(t / "run");
    lay_out(s, root);
    auto executed = t.run(execute);
    ASSERT_EQ(executed.status, 0) << executed.err;
    if (intruder) write_file(intruder->path, intruder->content);
  };
  sweep.run = [&](const std::vector<std::string>& prefix) {
    vd_test::SweepRun r = traced_run(t, rollback, prefix);
    if (intruder && r.status == 4 && collided(r.err)) r.status = 0;
    return r;
  };
  sweep.traced = [&] {
    past_intruder("traced");
    EXPECT_EQ(snapshot(root), original);
    linked("traced");
    expect_one_file(s, "traced");
  };
  sweep.check = [&](const vd_test::KillPoint& point) {
    const std::string where = point.where("rollback killed");
    auto finished = t.run(rollback);
    if (intruder) {
      EXPECT_EQ(finished.status, 4) << where << ": " << finished.err;
      EXPECT_TRUE(collided(finished.err)) << where << ": " << finished.err;
      past_intruder(where);
    } else {
      EXPECT_EQ(finished.status, 0) << where << ": " << finished.err;
    }
    EXPECT_EQ(snapshot(root), original) << where;
    linked(where);
    expect_one_file(s, where);
    for (const auto& path : gone_after) EXPECT_FALSE(exists(path)) << where << ": " << path;
    EXPECT_TRUE(t.receipts_verify(journal)) << where;
    EXPECT_EQ(temporaries_beside(journal), std::vector<std::string>()) << where;
    // Each file has its execute receipts and one rollback receipt, whatever
    // the killed rollback had recorded.
    EXPECT_EQ(t.receipt_count(journal), 3 * s.files.size()) << where;
  };
  vd_test::run_kill_sweep(sweep);
}

TEST(KillSweep, RollbackOfMovesFinishes) {
  ProgramTree t;
  Scenario s = two_files(t, ActionType::Move, t / "tree/dest");
  rollback_sweep(s, t, t / "tree", {t / "tree/dest"});
}

TEST(KillSweep, RollbackOfHardlinksFinishes) {
  ProgramTree t;
  rollback_sweep(two_links(t), t, t / "tree", {});
}

TEST(KillSweep, RollbackOfHardlinksOfNamesOfOneFileFinishes) {
  ProgramTree t;
  rollback_sweep(names_of_one_duplicate(t), t, t / "tree", {});
}

// A hard-link run and a later move of one of the names it linked (as a
// quarantine or a plan that moves files moves it), rolled back in either
// order: the hard-link run's rollback is killed before each of its changes.
// With the hard links first, it leaves the moved name where the move put
// it, named, and restores the other; the move's rollback, and the hard
// links' once more, then give back the tree the runs found. With the move
// first, the killed rollback is finished by the next one.
void rollback_sweep_beside_a_later_move(const ProgramTree& t, bool links_first) {
  const Scenario s = two_links(t);
  const std::string root = t / "tree";
  const std::string moved = t / "tree/later/a";
  lay_out(s, root);
  const auto original = snapshot(root);
  const auto links = plan_for(s);
  const std::vector<std::string> execute_links = {"execute", "--plan", t.write_plan(links, "links.json"), "--journal",
                                                  t / "run/journal.json", "--approved-by", "ana", "--approval-ack",
                                                  *ex::required_acknowledgement_for_plan(links)};
  auto later = sealed_plan({action(ActionType::Move, s.files[0].target, moved)});
  later.plan_id = "0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
  ASSERT_TRUE(later.seal_checksum().has_value());
  const std::string later_journal = t / "run/later-journal.json";
  const std::vector<std::string> execute_later = {"execute", "--plan", t.write_plan(later, "later.json"), "--journal",
                                                  later_journal, "--approved-by", "ana", "--approval-ack",
                                                  *ex::required_acknowledgement_for_plan(later)};
  const std::vector<std::string> rollback_links = {"rollback", t / "run/journal.json"};
  const std::vector<std::string> rollback_later = {"rollback", later_journal};
  // The refusal of the moved name, which names it and the run to undo first.
  const auto refused = [&](const vd_test::SweepRun& r) {
    return r.status == 4 && r.err.find(s.files[0].target + " is gone from its place") != std::string::npos &&
           r.err.find("roll that run back first") != std::string::npos;
  };
  // Both runs undone, in the order left to do: the tree they found.
  const auto finish = [&](const std::string& where) {
    if (links_first) {
      auto again = t.run(rollback_links);
      EXPECT_TRUE(refused({again.status, again.signal, again.err})) << where << ": " << again.err;
      EXPECT_TRUE(exists(moved)) << where << ": the moved name stays where the move put it";
      EXPECT_EQ(exec_test::inode(moved), exec_test::inode(s.files[0].source)) << where;
      EXPECT_FALSE(exists(s.files[0].target)) << where << ": nothing is made in its place";
      auto undone = t.run(rollback_later);
      EXPECT_EQ(undone.status, 0) << where << ": " << undone.err;
    }
    auto last = t.run(rollback_links);
    EXPECT_EQ(last.status, 0) << where << ": " << last.err;
    EXPECT_EQ(snapshot(root), original) << where;
    for (const auto& f : s.files) EXPECT_NE(exec_test::inode(f.source), exec_test::inode(f.target)) << where;
    EXPECT_TRUE(t.receipts_verify(t / "run/journal.json")) << where;
    EXPECT_TRUE(t.receipts_verify(later_journal)) << where;
  };

  vd_test::KillSweep sweep;
  sweep.syscalls = syscall_set();
  sweep.trace_file = t / "trace.txt";
  sweep.follow_forks = true;
  sweep.label = "hard links' rollback killed";
  sweep.property = "rollback_kill_points";
  sweep.prepare = [&] {
    std::filesystem::remove_all(t / "run");
    lay_out(s, root);
    std::filesystem::remove_all(t / "tree/later");
    auto linked = t.run(execute_links);
    ASSERT_EQ(linked.status, 0) << linked.err;
    auto moved_on = t.run(execute_later);
    ASSERT_EQ(moved_on.status, 0) << moved_on.err;
    if (!links_first) {
      auto undone = t.run(rollback_later);
      ASSERT_EQ(undone.status, 0) << undone.err;
    }
  };
  sweep.run = [&](const std::vector<std::string>& prefix) {
    vd_test::SweepRun r = traced_run(t, rollback_links, prefix);
    if (links_first && refused(r)) r.status = 0;
    return r;
  };
  sweep.traced = [&] {
    // The traced run went to its end: the rest of the road is finish's but
    // for the hard links' refusal, which the traced run made.
    if (links_first) {
      auto undone = t.run(rollback_later);
      EXPECT_EQ(undone.status, 0) << undone.err;
    }
    auto last = t.run(rollback_links);
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(snapshot(root), original);
  };
  sweep.check = [&](const vd_test::KillPoint& point) { finish(point.where("hard links' rollback killed")); };
  vd_test::run_kill_sweep(sweep);
}

TEST(KillSweep, RollbackOfHardlinksBesideALaterMoveInEitherOrder) {
  for (const bool links_first : {true, false}) {
    SCOPED_TRACE(links_first ? "the hard links rolled back first" : "the later move rolled back first");
    ProgramTree t;
    rollback_sweep_beside_a_later_move(t, links_first);
    if (HasFatalFailure()) return;
  }
}

TEST(KillSweep, RollbackOfPackMovesFinishes) {
  ProgramTree t;
  rollback_sweep(pack_moves(t), t, t / "tree", {t / "tree/photos"});
}

TEST(KillSweep, RollbackOfQuarantineAcrossFileSystemsFinishes) {
  ProgramTree t;
  vd_test::TempDir shm("vd-exec", "/dev/shm");
  struct stat a {}, b {};
  if (!shm.ok() || ::stat(t.dir().path().c_str(), &a) != 0 || ::stat(shm.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  const std::string q = shm / "quarantine";
  Scenario s = two_files(t, ActionType::Quarantine, q);
  s.clear = {q};
  rollback_sweep(s, t, t / "tree", {q});
}

// The same with a file of the same bytes put at the first file's old path
// after the run: killed at any step, the rollback restores the other file,
// never takes the one in the way for its own copy, and keeps the
// quarantined file it cannot put back.
TEST(KillSweep, RollbackMeetingTheSameBytesAtAnOldPathKeepsBothFiles) {
  ProgramTree t;
  vd_test::TempDir shm("vd-exec", "/dev/shm");
  struct stat a {
  }, b{};
  if (!shm.ok() || ::stat(t.dir().path().c_str(), &a) != 0 || ::stat(shm.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  const std::string q = shm / "quarantine";
  Scenario s = two_files(t, ActionType::Quarantine, q);
  s.clear = {q};
  rollback_sweep(s, t, t / "tree", {q}, Intruder{s.files[0].source, s.files[0].content});
}

// Three names of one file quarantined onto another file system: the first
// is copied, the others linked to its copy; rollback copies one home and
// links the rest to it. Killed at any step of either, the names come back
// as one file.
Scenario names_of_one_file(const ProgramTree& t, const std::string& quarantine) {
  Scenario s = two_files(t, ActionType::Quarantine, quarantine);
  s.files.push_back({t / "tree/src/sub/deeper/c.txt", quarantine + (t / "tree/src/sub/deeper/c.txt"), ""});
  for (auto& f : s.files) f.content = "one file, three names";
  s.names_of_one_file = true;
  s.clear = {quarantine};
  return s;
}

TEST(KillSweep, QuarantineOfNamesOfOneFileAcrossFileSystems) {
  ProgramTree t;
  vd_test::TempDir shm("vd-exec", "/dev/shm");
  struct stat a {}, b {};
  if (!shm.ok() || ::stat(t.dir().path().c_str(), &a) != 0 || ::stat(shm.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  sweep(names_of_one_file(t, shm / "quarantine"), t, t / "tree");
}

TEST(KillSweep, RollbackOfNamesOfOneFileAcrossFileSystemsFinishes) {
  ProgramTree t;
  vd_test::TempDir shm("vd-exec", "/dev/shm");
  struct stat a {}, b {};
  if (!shm.ok() || ::stat(t.dir().path().c_str(), &a) != 0 || ::stat(shm.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  const std::string q = shm / "quarantine";
  rollback_sweep(names_of_one_file(t, q), t, t / "tree", {q});
}

// The lines of a purge's output that tell a file as put back, without the
// dry run's head.
std::set<std::string> put_back_lines(const std::string& out) {
  std::set<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("put back: ");
    if (at != std::string::npos) lines.insert(line.substr(at));
  }
  return lines;
}

// A rollback of a quarantine onto another file system (a tmpfs in a mount
// namespace of the test's own), killed before each of its own changes,
// then the run purged (with --ttl-override, its dry run first) and rolled
// back once more. A file the killed rollback put back, or was putting back
// (its copy at its mark's name), is that rollback's: the purge, and its
// dry run alike, tell it as put back and delete nothing of it, and the
// next rollback finishes it; a file it had not come to yet is purged. In
// the end every file is at its place, whole, or purged and named so; no
// file at its place is called one that cannot be restored; and nothing is
// left at a name the run gives a file for a while, on either side.
TEST(KillSweep, ARollbackAcrossFileSystemsKilledThenPurgedFinishesEveryFileItTook) {
  ProgramTree t;
  const vd_test::TempDir far;
  const std::optional<std::string> ran = vd_test::in_mount_namespace([&]() -> std::string {
    if (::mount("vd-far", far.path().c_str(), "tmpfs", 0, "mode=0755") != 0) return "no tmpfs";
    const std::string q = far / "quarantine";
    Scenario s = two_files(t, ActionType::Quarantine, q);
    s.clear = {q};
    const auto p = plan_for(s);
    const std::string journal = t / "run/journal.json";
    const std::vector<std::string> execute = {"execute", "--plan", t.write_plan(p), "--journal", journal,
                                              "--approved-by", "ana", "--approval-ack",
                                              *ex::required_acknowledgement_for_plan(p)};
    const std::vector<std::string> rollback = {"rollback", journal};
    std::vector<std::string> purge = {"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack",
                                      std::string(ex::kPurgeSentence), "--ttl-override"};
    std::vector<std::string> dry_run = purge;
    dry_run.push_back("--dry-run");
    // Whether the killed rollback came to the file: back at its place, or
    // a name of the run's beside it.
    const auto came_to = [](const Tracked& f) {
      const std::string folder = f.source.substr(0, f.source.rfind('/'));
      const std::string name = f.source.substr(f.source.rfind('/') + 1);
      if (exists(f.source)) return true;
      return std::ranges::any_of(exec_test::names_in(folder),
                                 [&](const std::string& n) { return n.starts_with("." + name + "."); });
    };

    std::size_t put_back_seen = 0;  // points where the purge met a file the killed rollback had come to
    vd_test::KillSweep sweep;
    sweep.syscalls = syscall_set();
    sweep.trace_file = t / "trace.txt";
    sweep.follow_forks = true;
    sweep.label = "rollback killed";
    sweep.property = "rollback_kill_points";
    sweep.min_points = s.files.size();
    sweep.prepare = [&] {
      std::filesystem::remove_all(t / "run");
      lay_out(s, t / "tree");
      auto executed = t.run(execute);
      ASSERT_EQ(executed.status, 0) << executed.err;
    };
    sweep.run = [&](const std::vector<std::string>& prefix) { return traced_run(t, rollback, prefix); };
    sweep.check = [&](const vd_test::KillPoint& point) {
      const std::string where = point.where("rollback killed");
      std::vector<bool> touched;
      for (const auto& f : s.files) touched.push_back(came_to(f));
      const auto dry = t.run(dry_run);
      const auto purged = t.run(purge);
      EXPECT_EQ(purged.status, 0) << where << ": " << purged.out << purged.err;
      // The dry run tells what the purge tells.
      EXPECT_EQ(put_back_lines(dry.out), put_back_lines(purged.out)) << where << ": " << dry.out << purged.out;
      put_back_seen += !put_back_lines(purged.out).empty();
      const auto finished = t.run(rollback);
      const std::string said = finished.out + finished.err;
      const auto entries = ex::read_journal(journal);
      ASSERT_TRUE(entries.has_value()) << where;
      bool any_purged = false;
      for (std::size_t k = 0; k < s.files.size(); ++k) {
        const Tracked& f = s.files[k];
        const auto entry = std::ranges::find(*entries, f.target, [](const ex::JournalEntry& e) { return *e.target; });
        ASSERT_NE(entry, entries->end()) << where;
        if (exists(f.source)) {
          EXPECT_EQ(read_file(f.source), f.content) << where;
          EXPECT_EQ(said.find(f.source + ": its quarantined copy"), std::string::npos) << where << ": " << said;
          EXPECT_EQ(entry->status, ex::JournalStatus::RolledBack) << where << ": " << f.source;
          continue;
        }
        // Not at its place: only a file the killed rollback never came to,
        // purged and named so.
        EXPECT_FALSE(touched[k]) << where << ": " << f.source << " is gone: " << purged.out << said;
        EXPECT_TRUE(entry->purged_at.has_value()) << where << ": " << f.source;
        EXPECT_NE(said.find("not restored: " + f.source + ": its quarantined copy " + f.target + " was purged"),
                  std::string::npos)
            << where << ": " << said;
        any_purged = true;
      }
      EXPECT_EQ(finished.status, any_purged ? 4 : 0) << where << ": " << said;
      EXPECT_EQ(run_temporaries_below(t / "tree"), std::vector<std::string>{}) << where;
      EXPECT_EQ(run_temporaries_below(q), std::vector<std::string>{}) << where;
      EXPECT_TRUE(t.receipts_verify(journal)) << where;
    };
    vd_test::run_kill_sweep(sweep);
    if (!::testing::Test::IsSkipped()) EXPECT_GT(put_back_seen, 0u) << "no kill left a file put back";
    return "";
  });
  if (!ran) GTEST_SKIP() << "no mount namespace here";
  if (*ran == "no tmpfs") GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(*ran, "");
}

// A crash in the middle of an append leaves the receipt log ending in part
// of a line. The run is executed, its log is cut at every byte of its last
// line in turn, and the rollback must finish and leave a log that verifies.
void torn_receipt_sweep(const Scenario& s, const ProgramTree& t, const std::string& root) {
  ScopedKeyEnv key(t.key_path());
  const std::string journal = t / "run/journal.json";
  const std::string log = exec::receipts::receipt_path_for_journal(journal);
  lay_out(s, root);
  {
    auto context = exec::receipts::ReceiptContext::from_env_for(journal);
    ASSERT_TRUE(context.has_value()) << context.error().display();
    ex::ContextReceiptSink sink(*context);
    auto run = ex::execute_approved_plan(exec_test::approve(plan_for(s)), journal, {}, sink, std::nullopt);
    ASSERT_TRUE(run.has_value()) << run.error().display();
  }
  // The executed run is kept aside and put back before each cut: the run's
  // records as they were, the tree as the run left it.
  std::filesystem::copy(t / "run", t / "run.kept", std::filesystem::copy_options::recursive);
  auto as_executed = [&] {
    std::filesystem::remove_all(t / "run");
    std::filesystem::copy(t / "run.kept", t / "run", std::filesystem::copy_options::recursive);
    lay_out(s, root);
    for (const auto& f : s.files) {
      std::filesystem::create_directories(std::filesystem::path(f.target).parent_path());
      if (s.type == ActionType::Hardlink) {
        std::filesystem::remove(f.target);
        std::filesystem::create_hard_link(f.source, f.target);
      } else {
        std::filesystem::rename(f.source, f.target);
      }
    }
  };
  const std::string whole = read_file(log);
  ASSERT_TRUE(whole.ends_with('\n'));
  const std::size_t last_start = whole.rfind('\n', whole.size() - 2) + 1;
  const std::size_t last_length = whole.size() - last_start;  // its line feed included
  ASSERT_GT(last_length, 100u);
  for (std::size_t cut = 1; cut < last_length; ++cut) {
    as_executed();
    const std::string where = fmt::format("log cut {} bytes into its last line of {}", cut, last_length);
    std::filesystem::resize_file(log, last_start + cut);

    auto context = exec::receipts::ReceiptContext::resume_from_env_for(journal);
    ASSERT_TRUE(context.has_value()) << where << ": " << context.error().display();
    ex::ContextReceiptSink sink(*context);
    auto rolled = ex::rollback_journal(journal, sink);
    ASSERT_TRUE(rolled.has_value()) << where << ": " << rolled.error().display();
    expect_recovered(s, std::nullopt, where);
    EXPECT_TRUE(t.receipts_verify(journal)) << where;
    if (::testing::Test::HasFailure()) return;
  }
  ::testing::Test::RecordProperty("torn_cuts", static_cast<int>(last_length - 1));
}

TEST(KillSweep, TornReceiptLogOfHardlinksRollsBack) {
  ProgramTree t;
  Scenario s;
  s.type = ActionType::Hardlink;
  s.files = {{t / "tree/keep/a", t / "tree/dups/a", "same a"}, {t / "tree/keep/b", t / "tree/dups/b", "same b"}};
  s.extra = {{t / "tree/dups/a", "same a"}, {t / "tree/dups/b", "same b"}};
  torn_receipt_sweep(s, t, t / "tree");
}

// A torn receipt log is only forgiven while the run's own signed records
// hold: with the journal edited as well, the rollback is refused and
// nothing moves.
TEST(KillSweep, TornReceiptLogWithAnEditedJournalIsRefused) {
  ProgramTree t;
  ScopedKeyEnv key(t.key_path());
  Scenario s = two_files(t, ActionType::Move, t / "tree/dest");
  lay_out(s, t / "tree");
  const std::string journal = t / "run/journal.json";
  {
    auto context = exec::receipts::ReceiptContext::from_env_for(journal);
    ASSERT_TRUE(context.has_value()) << context.error().display();
    ex::ContextReceiptSink sink(*context);
    ASSERT_TRUE(ex::execute_approved_plan(exec_test::approve(plan_for(s)), journal, {}, sink, std::nullopt));
  }
  const std::string log = exec::receipts::receipt_path_for_journal(journal);
  const std::string whole = read_file(log);
  std::filesystem::resize_file(log, whole.size() - 30);
  std::string edited = read_file(journal);
  edited.replace(edited.find("/dest/a.txt"), 11, "/dest/z.txt");
  write_file(journal, edited);

  auto context = exec::receipts::ReceiptContext::resume_from_env_for(journal);
  ASSERT_TRUE(context.has_value()) << context.error().display();
  ex::ContextReceiptSink sink(*context);
  auto refused = ex::rollback_journal(journal, sink);
  ASSERT_FALSE(refused.has_value());
  for (const auto& f : s.files) EXPECT_EQ(read_file(f.target), f.content);
  EXPECT_EQ(read_file(log), whole.substr(0, whole.size() - 30));
}

TEST(KillSweep, RollbackOfQuarantineFinishes) {
  ProgramTree t;
  const std::string q = t / "quarantine";
  Scenario s = two_files(t, ActionType::Quarantine, q);
  s.clear = {q};
  rollback_sweep(s, t, t / "tree", {q});
}

// A purge killed before each of its changes and flushes (its mark of the
// files about to go, a deletion, the flush after it, the record of it, its
// receipts, the fold of the journal): the rollback that follows restores
// every file still in quarantine, and every file that is gone is recorded
// as purged, with its purge receipt, and named so; a kill between a
// deletion and its record leaves the mark, from which the rollback
// completes the record. It never asks for a deleted file to be put back.
TEST(KillSweep, RollbackAfterAKilledPurgeSaysWhatIsGone) {
  ProgramTree t;
  const std::string q = t / "quarantine";
  Scenario s = two_files(t, ActionType::Quarantine, q);
  s.clear = {q};
  const auto p = plan_for(s);
  const std::string plan_path = t.write_plan(p);
  const std::string journal = t / "run/journal.json";
  const std::vector<std::string> execute = {"execute", "--plan", plan_path, "--journal", journal, "--approved-by",
                                            "ana", "--approval-ack", *ex::required_acknowledgement_for_plan(p)};
  const std::vector<std::string> purge = {"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack",
                                          std::string(ex::kPurgeSentence), "--ttl-override"};
  ScopedKeyEnv key(t.key_path());

  vd_test::KillSweep sweep;
  sweep.syscalls = vd_test::kChangeAndFlushCalls;
  sweep.trace_file = t / "trace.txt";
  sweep.min_points = 2 * s.files.size();
  std::size_t completed_seen = 0;
  sweep.prepare = [&] {
    std::filesystem::remove_all(t / "run");
    lay_out(s, t / "tree");
    auto run = t.run(execute);
    ASSERT_EQ(run.status, 0) << run.err;
  };
  sweep.run = [&](const std::vector<std::string>& prefix) { return traced_run(t, purge, prefix); };
  sweep.check = [&](const vd_test::KillPoint& point) {
    const std::string where = point.where();
    auto context = exec::receipts::ReceiptContext::resume_from_env_for(journal);
    ASSERT_TRUE(context.has_value()) << where << ": " << context.error().display();
    ex::ContextReceiptSink sink(*context);
    auto summary = ex::rollback_journal(journal, sink);
    const std::string said = summary ? std::string() : summary.error().display();
    EXPECT_TRUE(t.receipts_verify(journal)) << where;
    EXPECT_EQ(said.find("put each file"), std::string::npos) << where << ": " << said;
    EXPECT_EQ(said.find("neither it nor"), std::string::npos) << where << ": " << said;
    EXPECT_EQ(said.find("records no purge"), std::string::npos) << where << ": " << said;
    // Every file is back or purged: the run has none left in its quarantine
    // and left the mark, which went with it.
    EXPECT_EQ(hold_files_below(q), std::vector<std::string>{}) << where;
    const auto entries = ex::read_journal(journal);
    ASSERT_TRUE(entries.has_value()) << where;
    const auto receipts =
        exec::receipts::parse_receipt_log(read_file(exec::receipts::receipt_path_for_journal(journal)));
    ASSERT_TRUE(receipts.has_value()) << where;
    for (const auto& f : s.files) {
      if (exists(f.source)) {
        EXPECT_EQ(read_file(f.source), f.content) << where;
        continue;
      }
      EXPECT_FALSE(exists(f.target)) << where;
      const std::string named = "not restored: " + f.source + ": its quarantined copy " + f.target + " was purged at ";
      EXPECT_NE(said.find(named), std::string::npos) << where << ": " << said;
      if (said.find("its record is completed now") != std::string::npos) ++completed_seen;
      const auto entry = std::ranges::find(*entries, f.target, [](const ex::JournalEntry& e) { return *e.target; });
      ASSERT_NE(entry, entries->end()) << where;
      EXPECT_TRUE(entry->purged_at.has_value()) << where;
      EXPECT_EQ(std::ranges::count_if(*receipts,
                                      [&](const auto& r) {
                                        return r.op_type == exec::receipts::ReceiptOpType::Purge &&
                                               r.op_id == entry->op_id;
                                      }),
                1)
          << where;
    }
  };
  vd_test::run_kill_sweep(sweep);
  if (!::testing::Test::IsSkipped()) {
    EXPECT_GT(completed_seen, 0u) << "no kill fell between a deletion and its record";
  }
}

// A purge killed before each of its changes and flushes, then purged
// again: every file is gone from the quarantine, under its name or any
// other, each recorded as purged once with its receipt, and nothing of the
// killed run is left beside the journal. A file the killed purge had put
// aside and not yet removed is deleted and recorded by the second.
TEST(KillSweep, PurgeAfterAKilledPurgeFinishesIt) {
  ProgramTree t;
  const std::string q = t / "quarantine";
  Scenario s = two_files(t, ActionType::Quarantine, q);
  s.clear = {q};
  const auto p = plan_for(s);
  const std::string plan_path = t.write_plan(p);
  const std::string journal = t / "run/journal.json";
  const std::vector<std::string> execute = {"execute", "--plan", plan_path, "--journal", journal, "--approved-by",
                                            "ana", "--approval-ack", *ex::required_acknowledgement_for_plan(p)};
  const std::vector<std::string> purge = {"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack",
                                          std::string(ex::kPurgeSentence), "--ttl-override"};
  ScopedKeyEnv key(t.key_path());

  vd_test::KillSweep sweep;
  sweep.syscalls = vd_test::kChangeAndFlushCalls;
  sweep.trace_file = t / "trace.txt";
  sweep.min_points = 2 * s.files.size();
  sweep.prepare = [&] {
    std::filesystem::remove_all(t / "run");
    lay_out(s, t / "tree");
    auto run = t.run(execute);
    ASSERT_EQ(run.status, 0) << run.err;
  };
  sweep.run = [&](const std::vector<std::string>& prefix) { return traced_run(t, purge, prefix); };
  sweep.check = [&](const vd_test::KillPoint& point) {
    const std::string where = point.where();
    auto again = t.run(purge);
    EXPECT_EQ(again.status, 0) << where << ": " << again.err;
    EXPECT_TRUE(t.receipts_verify(journal)) << where;
    EXPECT_EQ(temporaries_beside(journal), std::vector<std::string>()) << where;
    if (exists(q)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(q)) {
        if (e.path().filename() == ".vantrel-dorrik-hold") continue;  // the run's mark of its folder
        EXPECT_FALSE(e.is_regular_file()) << where << ": left in quarantine: " << e.path();
      }
    }
    const auto entries = ex::read_journal(journal);
    ASSERT_TRUE(entries.has_value()) << where;
    const auto receipts =
        exec::receipts::parse_receipt_log(read_file(exec::receipts::receipt_path_for_journal(journal)));
    ASSERT_TRUE(receipts.has_value()) << where;
    for (const auto& e : *entries) {
      EXPECT_TRUE(e.purged_at.has_value()) << where << ": " << e.source;
      EXPECT_FALSE(e.purge_started_at.has_value()) << where << ": " << e.source;
      EXPECT_EQ(std::ranges::count_if(*receipts,
                                      [&](const auto& r) {
                                        return r.op_type == exec::receipts::ReceiptOpType::Purge && r.op_id == e.op_id;
                                      }),
                1)
          << where << ": " << e.source;
    }
  };
  vd_test::run_kill_sweep(sweep);
}

// The call number of the first `call` in a trace whose line holds `text`
// (from 1 among that call's lines); 0 when none does.
int nth_call_holding(const std::string& trace_file, std::string_view call, std::string_view text) {
  std::ifstream in(trace_file);
  int nth = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(std::string(call) + "(")) continue;
    ++nth;
    if (line.find(text) != std::string::npos) return nth;
  }
  return 0;
}

// A purge killed right after it put a file aside (under its temporary name
// beside its place in the quarantine) and before it removed it: the file is
// there, whole, and not purged. A rollback then puts it back where it was
// quarantined from, and a purge after it leaves it there; or a purge then
// deletes it, records it and leaves nothing.
TEST(KillSweep, APurgeKilledWithAFileAsideIsFinishedByTheNextRun) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ProgramTree t;
  const std::string q = t / "quarantine";
  Scenario s = two_files(t, ActionType::Quarantine, q);
  s.clear = {q};
  const auto p = plan_for(s);
  const std::string plan_path = t.write_plan(p);
  const std::string journal = t / "run/journal.json";
  const std::vector<std::string> execute = {"execute", "--plan", plan_path, "--journal", journal, "--approved-by",
                                            "ana", "--approval-ack", *ex::required_acknowledgement_for_plan(p)};
  const std::vector<std::string> purge = {"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack",
                                          std::string(ex::kPurgeSentence), "--ttl-override"};
  ScopedKeyEnv key(t.key_path());
  const Tracked& file = s.files.front();
  const auto executed = [&] {
    std::filesystem::remove_all(t / "run");
    lay_out(s, t / "tree");
    auto run = t.run(execute);
    ASSERT_EQ(run.status, 0) << run.err;
  };
  // Where the first file lies aside: found in a traced purge's removals.
  executed();
  const std::string trace = t / "trace.txt";
  auto traced = traced_run(t, purge, {"/usr/bin/strace", "-qq", "-o", trace, "-e", "trace=unlinkat"});
  if (traced.status != 0 && traced.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace not permitted";
  ASSERT_EQ(traced.status, 0) << traced.err;
  const std::string name = file.target.substr(file.target.rfind('/') + 1);
  const int nth = nth_call_holding(trace, "unlinkat", "\"." + name + ".");
  ASSERT_GT(nth, 0) << "the purge removed no file aside";

  for (const bool rollback_first : {true, false}) {
    SCOPED_TRACE(rollback_first ? "then rollback, then purge" : "then purge");
    executed();
    const auto entries = ex::read_journal(journal);
    ASSERT_TRUE(entries.has_value());
    const auto entry = std::ranges::find(*entries, file.target, [](const ex::JournalEntry& e) { return *e.target; });
    ASSERT_NE(entry, entries->end());
    const std::string aside = exec::fsops::temp_path_beside(file.target, entry->op_id);
    auto killed = traced_run(t, purge, {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                                        fmt::format("inject=unlinkat:signal=KILL:when={}", nth)});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_FALSE(exists(file.target));
    ASSERT_TRUE(exists(aside));
    EXPECT_EQ(read_file(aside), file.content);

    if (rollback_first) {
      auto back = t.run({"rollback", journal});
      EXPECT_EQ(back.status, 0) << back.err;
      EXPECT_EQ(back.err.find("purged"), std::string::npos) << back.err;
      for (const auto& f : s.files) EXPECT_EQ(read_file(f.source), f.content) << f.source;
      EXPECT_FALSE(exists(aside));
      EXPECT_TRUE(t.receipts_verify(journal));
      // What was put back is no longer quarantined: a purge then leaves it.
      auto after = t.run(purge);
      EXPECT_EQ(after.status, 0) << after.err;
      for (const auto& f : s.files) EXPECT_EQ(read_file(f.source), f.content) << f.source;
      EXPECT_FALSE(exists(aside));
      EXPECT_TRUE(t.receipts_verify(journal));
      continue;
    }
    auto finished = t.run(purge);
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_FALSE(exists(file.target));
    EXPECT_FALSE(exists(aside));
    EXPECT_FALSE(exists(file.source));
    const auto after = ex::read_journal(journal);
    ASSERT_TRUE(after.has_value());
    for (const auto& e : *after) EXPECT_TRUE(e.purged_at.has_value()) << e.source;
    EXPECT_TRUE(t.receipts_verify(journal));
    // Three receipts a file: its execute (pending and done) and its purge.
    EXPECT_EQ(t.receipt_count(journal), 3 * s.files.size());
  }
}

}  // namespace
