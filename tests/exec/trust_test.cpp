// Rollback and purge act only on what execution did, and nothing leaves the
// plan's root through a symbolic link: forged journals, symbolic links where
// folders were, roots that are missing or do not hold the sources, kept
// copies that went away. Each case runs the built program and checks that
// no file outside the tree changed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/engine.h"
#include "exec/plan_lock.h"
#include "exec/rollback.h"
#include "exec/journal.h"
#include "exec/journal_store.h"
#include "exec/purge.h"
#include "exec/receipts/context.h"
#include "kit/path_text.h"
#include "program_fixture.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::b3;
using exec_test::exists;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

// Every file and folder below a folder, with bytes and permission bits.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = S_ISDIR(st.st_mode)   ? "dir"
                       : S_ISLNK(st.st_mode) ? "link " + std::filesystem::read_symlink(e.path()).string()
                                             : "file " + read_file(e.path().string());
    out[e.path().string()] = fmt::format("{:o} {}", st.st_mode & 07777, what);
  }
  return out;
}

const std::string kPurgeAck(ex::kPurgeSentence);

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A tree with two loose files, an outside folder with a file worth
// protecting, and a receipt key.
struct World {
  ProgramTree t;
  std::string root = t / "tree";
  std::string outside = t / "outside";
  std::string victim = t / "outside/victim.txt";
  std::string journal = t / "run/journal.json";

  World() {
    write_file(root + "/a.txt", "alpha");
    write_file(root + "/b.txt", "beta");
    write_file(victim, "precious");
  }

  exec_test::ProgramRun execute(const plan::ActionPlan& p) const {
    return t.run({"execute", "--plan", t.write_plan(p), "--journal", journal, "--approved-by", "ana",
                  "--approval-ack", *ex::required_acknowledgement_for_plan(p)});
  }

  plan::ActionPlan move_plan() const {
    return sealed_plan({action(ActionType::Move, root + "/a.txt", root + "/dest/a.txt"),
                        action(ActionType::Move, root + "/b.txt", root + "/dest/b.txt")},
                       root);
  }

  // Executes the plan, calling `swap` once the simulation is over (the
  // program is paused as it takes its plan's lock, right before its
  // journal's, which it opens by name in the journal's folder: the opens
  // in the lock's folder are traced and slowed, and the swap is made once
  // the lock's own is seen); none when the program cannot be traced here.
  std::optional<exec_test::ProgramRun> execute_swapping_after_simulation(const plan::ActionPlan& p,
                                                                         const std::function<void()>& swap) const {
    const std::string trace = t / "trace.txt";
    const std::string lock = ex::PlanLock::lock_path_for(p.plan_id, p.checksum).value_or("");
    const std::string lock_folder = kit::path_parent(lock).value_or("");
    const std::string lock_name(kit::path_file_name(lock).value_or(""));
    bool swapped = false;
    std::thread swapper([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < until) {
        if (exists(trace) && read_file(trace).find(lock_name) != std::string::npos) {
          swap();
          swapped = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto run = t.run({"execute", "--plan", t.write_plan(p), "--journal", journal, "--approved-by", "ana",
                      "--approval-ack", *ex::required_acknowledgement_for_plan(p)},
                     {"/usr/bin/strace", "-f", "-o", trace, "-P", lock_folder, "-e", "trace=openat,open", "-e",
                      "inject=openat:delay_enter=3000000"},
                     {"ASAN_OPTIONS=detect_leaks=0"});
    swapper.join();
    if (!swapped && run.err.find("ptrace") != std::string::npos) return std::nullopt;
    EXPECT_TRUE(swapped) << run.err;
    return run;
  }

  // The three moments a folder can be swapped for a link: before execute,
  // after the simulation (see above), after a run that went through and
  // before its rollback (`after_run` looks at the tree in between).
  enum class When { BeforeExecute, AfterSimulation, BeforeRollback };
  static constexpr When every_moment[] = {When::BeforeExecute, When::AfterSimulation, When::BeforeRollback};
  static std::string name(When when) {
    switch (when) {
      case When::BeforeExecute: return "before execute";
      case When::AfterSimulation: return "after the simulation";
      case When::BeforeRollback: return "before rollback";
    }
    return "?";
  }

  // The run that meets `swap` made at `when`: the refused execute, or the
  // rollback; none when the moment cannot be reached here (no tracer, or
  // tracing refused) or the run before a rollback failed.
  std::optional<exec_test::ProgramRun> run_swapping(When when, const plan::ActionPlan& p,
                                                    const std::function<void()>& swap,
                                                    const std::function<void()>& after_run = {}) const {
    if (when == When::BeforeExecute) {
      swap();
      return execute(p);
    }
    if (when == When::AfterSimulation) {
      if (::access("/usr/bin/strace", X_OK) != 0) return std::nullopt;
      return execute_swapping_after_simulation(p, swap);
    }
    auto run = execute(p);
    EXPECT_EQ(run.status, 0) << run.err;
    if (run.status != 0) return std::nullopt;
    if (after_run) after_run();
    swap();
    return t.run({"rollback", journal});
  }

  plan::ActionPlan quarantine_plan() const {
    return sealed_plan({action(ActionType::Quarantine, root + "/a.txt", t / "q" + root + "/a.txt"),
                        action(ActionType::Quarantine, root + "/b.txt", t / "q" + root + "/b.txt")});
  }

  // The quarantine of a.txt alone, with `kept` as its kept copy.
  plan::ActionPlan kept_copy_quarantine_plan(const std::string& kept) const {
    auto p = quarantine_plan();
    p.actions.resize(1);
    p.actions[0].preconditions.push_back("kept_copy:" + kept);
    p.summary.total_actions = 1;
    EXPECT_TRUE(p.seal_checksum().has_value());
    return p;
  }

  exec_test::ProgramRun purge() const {
    return t.run(
        {"purge", "--journal", journal, "--approved-by", "ana", "--approval-ack", kPurgeAck, "--ttl-override"});
  }
};

// The moments a test went through and those it could not reach here: a
// moment left out makes the test a skip that names it, never a pass.
class Moments {
 public:
  void unreached(World::When when) {
    const std::string name = World::name(when);
    if (missed_.find(name) == std::string::npos) missed_ += (missed_.empty() ? "" : ", ") + name;
  }
  // Called last in a test.
  void report() const {
    if (!missed_.empty()) GTEST_SKIP() << "not reached here (strace missing or tracing refused): " << missed_;
  }

 private:
  std::string missed_;
};

TEST(Trust, ForgedJournalsAreRefusedAndNothingOutsideChanges) {
  struct Case {
    std::string name;
    bool quarantine;
    std::function<void(World&)> forge;
    std::string command;  // "rollback" or "purge"
    std::string says;
  };
  const std::vector<Case> cases = {
      {"target pointed at an outside file", false,
       [](World& w) {
         std::string text = read_file(w.journal);
         text = replace_all(text, w.root + "/dest/a.txt", w.victim);
         text = replace_all(text, b3("alpha"), b3("precious"));
         write_file(w.journal, text);
       },
       "rollback", "changed outside the program"},
      {"seal removed", false, [](World& w) { std::filesystem::remove(ex::seal_path_for(w.journal)); }, "rollback",
       "seal"},
      {"journal and seal of a key this machine does not hold", false,
       [](World& w) {
         // Re-sealed by an unsigned writer, as a hand edit with a made-up
         // signature would be.
         std::string text = read_file(w.journal);
         text = replace_all(text, w.root + "/dest/a.txt", w.victim);
         write_file(w.journal, text);
         std::string seal = read_file(ex::seal_path_for(w.journal));
         seal = replace_all(seal, seal.substr(seal.find("\"journal_blake3\":\"") + 18, 64), b3(text));
         write_file(ex::seal_path_for(w.journal), seal);
       },
       "rollback", "signature does not verify"},
      {"forged state line appended", false,
       [](World& w) {
         std::string text = read_file(w.journal);
         write_file(ex::state_path_for(w.journal),
                    fmt::format("- {{\"seq\":0,\"prev\":\"{}\",\"dirs\":[],\"entries\":[]}}\n", b3(text)));
       },
       "rollback", "signature does not verify"},
      {"Move entry relabelled Quarantine for purge", false,
       [](World& w) {
         write_file(w.journal, replace_all(read_file(w.journal), "\"action\": \"Move\"", "\"action\": \"Quarantine\""));
       },
       "purge", "changed outside the program"},
      {"quarantine target moved out of the quarantine folder", true,
       [](World& w) {
         std::string text = read_file(w.journal);
         text = replace_all(text, w.t / "q" + w.root + "/a.txt", w.victim);
         text = replace_all(text, b3("alpha"), b3("precious"));
         write_file(w.journal, text);
       },
       "purge", "changed outside the program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto ran = w.execute(c.quarantine ? w.quarantine_plan() : w.move_plan());
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto tree_after_execute = snapshot(w.root);
    const auto q_after_execute = snapshot(w.t / "q");
    const auto outside_before = snapshot(w.outside);
    std::filesystem::remove(w.journal + ".lock");
    c.forge(w);
    auto refused = c.command == "rollback"
                       ? w.t.run({"rollback", w.journal})
                       : w.purge();
    EXPECT_NE(refused.status, 0) << refused.err;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_EQ(snapshot(w.outside), outside_before);
    EXPECT_EQ(snapshot(w.root), tree_after_execute);
    EXPECT_EQ(snapshot(w.t / "q"), q_after_execute);
    EXPECT_FALSE(exists(w.journal + ".lock")) << "a refused run leaves no lock file";
  }
}

// What execution refuses before its first action the simulation reports
// first, in execution's words, naming the path: an operator reads the
// simulation before acknowledging the plan. Neither run changes anything
// (no journal, no folder, nothing outside).
TEST(Trust, SymbolicLinksAndRootsThatDoNotHoldThePlanAreRefused) {
  struct Case {
    std::string name;
    std::function<plan::ActionPlan(World&)> setup;
    std::string says;
    std::function<std::string(const World&)> names;  // the path both runs name
  };
  const auto linked_tree = [](World& w) { std::filesystem::create_directory_symlink("tree", w.t / "alias"); };
  const std::vector<Case> cases = {
      {"target folder is a link to an outside folder",
       [](World& w) {
         std::filesystem::create_directories(w.outside + "/inbox_real");
         std::filesystem::create_directory_symlink("../outside/inbox_real", w.root + "/00-inbox");
         return sealed_plan({action(ActionType::Move, w.root + "/a.txt", w.root + "/00-inbox/other/a.txt")}, w.root);
       },
       "symbolic link", [](const World& w) { return w.root + "/00-inbox"; }},
      {"source reached through a link to an outside folder",
       [](World& w) {
         std::filesystem::create_directory_symlink("../outside", w.root + "/door");
         return sealed_plan({action(ActionType::Move, w.root + "/door/victim.txt", w.root + "/dest/victim.txt")},
                            w.root);
       },
       "symbolic link", [](const World& w) { return w.root + "/door"; }},
      {"move root through a link",
       [&](World& w) {
         linked_tree(w);
         return sealed_plan({action(ActionType::Move, w.t / "alias/a.txt", w.t / "alias/dest/a.txt")}, w.t / "alias");
       },
       "passes through a symbolic link", [](const World& w) { return "root " + w.t / "alias"; }},
      {"move root edited to a deeper folder swapped for a link",
       [](World& w) {
         write_file(w.root + "/inbox/c.txt", "gamma");
         auto p = sealed_plan({action(ActionType::Move, w.root + "/inbox/c.txt", w.root + "/inbox/sorted/c.txt")},
                              w.root);
         std::filesystem::rename(w.root + "/inbox", w.t / "stash");
         write_file(w.outside + "/c.txt", "an outside file of the same name");
         std::filesystem::create_directory_symlink("../outside", w.root + "/inbox");
         p.volume_root = w.root + "/inbox";
         return p;
       },
       "passes through a symbolic link", [](const World& w) { return "root " + w.root + "/inbox"; }},
      {"move root to be made below a link",
       [&](World& w) {
         linked_tree(w);
         return sealed_plan({action(ActionType::Move, w.t / "alias/new/a.txt", w.t / "alias/new/dest/a.txt")},
                            w.t / "alias/new");
       },
       "passes through a symbolic link", [](const World& w) { return "root " + w.t / "alias"; }},
      {"quarantine sources' folder through a link",
       [&](World& w) {
         linked_tree(w);
         return sealed_plan({action(ActionType::Quarantine, w.t / "alias/a.txt", w.t / "q/a.txt"),
                             action(ActionType::Quarantine, w.t / "alias/b.txt", w.t / "q/b.txt")});
       },
       "passes through a symbolic link", [](const World& w) { return "root " + w.t / "alias"; }},
      {"quarantine sources' folder gone",
       [](World& w) {
         auto p = sealed_plan({action(ActionType::Quarantine, w.root + "/a.txt", w.t / "q/a.txt"),
                               action(ActionType::Quarantine, w.root + "/b.txt", w.t / "q/b.txt")});
         std::filesystem::rename(w.root, w.t / "stash");
         return p;
       },
       "No such file or directory", [](const World& w) { return "root " + w.root; }},
      {"hard-link folder through a link",
       [&](World& w) {
         for (const std::string d : {"/x", "/y"}) {
           write_file(w.root + d + "/keep", "same");
           write_file(w.root + d + "/dup", "same");
         }
         linked_tree(w);
         return sealed_plan({action(ActionType::Hardlink, w.t / "alias/x/keep", w.t / "alias/x/dup"),
                             action(ActionType::Hardlink, w.t / "alias/y/keep", w.t / "alias/y/dup")});
       },
       "passes through a symbolic link", [](const World& w) { return "root " + w.t / "alias"; }},
      {"hard link named by a relative path",
       [](World& w) {
         write_file(w.root + "/keep", "same");
         write_file(w.root + "/dup", "same");
         return sealed_plan({action(ActionType::Hardlink, w.root + "/keep", "dup")});
       },
       "is not an absolute path", [](const World&) { return std::string("dup"); }},
      {"empty volume root",
       [](World& w) {
         auto p = sealed_plan({action(ActionType::Move, w.root + "/a.txt", w.root + "/dest/a.txt")}, w.root);
         p.volume_root = "";
         return p;
       },
       "empty volume_root", [](const World& w) { return w.root + "/dest/a.txt"; }},
      {"source outside the root",
       [](World& w) {
         return sealed_plan({action(ActionType::Move, w.victim, w.root + "/dest/victim.txt")}, w.root);
       },
       "not lexically under", [](const World& w) { return w.victim; }},
      {"quarantine target that does not mirror its source",
       [](World& w) {
         return sealed_plan({action(ActionType::Quarantine, w.root + "/a.txt", w.t / "q/elsewhere/renamed.txt")});
       },
       "quarantine folder", [](const World& w) { return w.t / "q/elsewhere/renamed.txt"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const auto p = c.setup(w);
    const std::string plan_path = w.t.write_plan(p);
    const std::string names = c.names(w);
    const auto before = snapshot(w.t.dir().path().string());
    auto sim = w.t.run({"simulate", "--plan", plan_path});
    EXPECT_EQ(sim.status, 3) << sim.out << sim.err;
    EXPECT_NE(sim.out.find("UnsupportedOperation"), std::string::npos) << sim.out;
    for (const std::string& text : {c.says, names}) {
      EXPECT_NE(sim.err.find(text), std::string::npos) << text << "\nsimulate: " << sim.err;
    }
    auto ran = w.t.run({"execute", "--plan", plan_path, "--journal", w.journal, "--approved-by", "ana",
                        "--approval-ack", *ex::required_acknowledgement_for_plan(p)});
    EXPECT_EQ(ran.status, 3) << ran.err;
    for (const std::string& text : {c.says, names}) {
      EXPECT_NE(ran.err.find(text), std::string::npos) << text << "\nexecute: " << ran.err;
    }
    EXPECT_EQ(snapshot(w.t.dir().path().string()), before);
  }
}

TEST(Trust, RollbackDoesNotFollowALinkPutWhereATargetFolderWas) {
  World w;
  ASSERT_EQ(w.execute(w.move_plan()).status, 0);
  // The folder execution filled is swapped for a link to an outside folder
  // holding a file of the same name and content.
  std::filesystem::rename(w.root + "/dest", w.t / "stash");
  write_file(w.outside + "/a.txt", "alpha");
  std::filesystem::create_directory_symlink("../outside", w.root + "/dest");
  const auto outside_before = snapshot(w.outside);
  auto refused = w.t.run({"rollback", w.journal});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("symbolic link"), std::string::npos) << refused.err;
  EXPECT_EQ(snapshot(w.outside), outside_before);
  EXPECT_FALSE(exists(w.root + "/a.txt"));
}

// A run's folder (a move's root, a quarantine folder) is named by the plan
// and sealed in the journal as text; the folder on disk may be swapped for
// a link to an outside folder holding the files' names and content before
// execute, after its simulation (the program is paused as it takes its
// plan's lock) or before rollback. Each run takes it as written and
// refuses it; nothing outside changes.
TEST(Trust, NoRunFollowsALinkPutWhereTheRunsFolderWas) {
  using When = World::When;
  Moments moments;
  for (const bool quarantine : {false, true}) {
    for (const When when : World::every_moment) {
      SCOPED_TRACE(fmt::format("{} {}", quarantine ? "quarantine folder" : "move root", World::name(when)));
      World w;
      const std::string folder = quarantine ? w.t / "q" : w.root;
      // Where the files lie below the folder, after the run and before it.
      const std::string moved = quarantine ? w.root : "/dest";
      for (const std::string& at : {moved, std::string()}) {
        write_file(w.outside + at + "/a.txt", "alpha");
        write_file(w.outside + at + "/b.txt", "beta");
      }
      const auto outside_before = snapshot(w.outside);
      auto swap = [&] {
        if (exists(folder)) std::filesystem::rename(folder, w.t / "stash");
        std::filesystem::create_directory_symlink("outside", folder);
      };
      auto run = w.run_swapping(when, quarantine ? w.quarantine_plan() : w.move_plan(), swap);
      if (!run) {
        moments.unreached(when);
        continue;
      }
      EXPECT_NE(run->status, 0);
      EXPECT_NE(run->err.find("root " + folder + " passes through a symbolic link"), std::string::npos) << run->err;
      EXPECT_EQ(snapshot(w.outside), outside_before);
      if (when == When::BeforeRollback) {
        EXPECT_EQ(read_file(w.t / "stash" + moved + "/a.txt"), "alpha") << "left where the run put it";
      } else if (!quarantine) {
        EXPECT_EQ(read_file(w.t / "stash/a.txt"), "alpha") << "nothing moved";
      } else {
        EXPECT_EQ(read_file(w.root + "/a.txt"), "alpha") << "nothing moved";
      }
    }
  }
  moments.report();
}

// A quarantine reaches the files it puts aside, and the places it puts them
// back, below the folder their kept paths begin at (here "/") without
// passing through a link, as moves do below their root: a folder swapped
// for a link to an outside folder holding files of the same names is
// refused before anything moves (by the simulation), stops the run at its
// action when the swap comes after the simulation (the program is paused as
// it takes its plan's lock), or leaves its file in the quarantine at
// rollback; nothing outside changes.
TEST(Trust, QuarantineDoesNotFollowALinkPutWhereASourceFolderWas) {
  using When = World::When;
  Moments moments;
  for (const When when : World::every_moment) {
    SCOPED_TRACE(World::name(when));
    World w;
    write_file(w.root + "/sub/c.txt", "gamma");
    const std::string quarantined = w.t / "q" + w.root + "/sub/c.txt";
    const auto p = sealed_plan({action(ActionType::Quarantine, w.root + "/a.txt", w.t / "q" + w.root + "/a.txt"),
                                action(ActionType::Quarantine, w.root + "/sub/c.txt", quarantined)});
    auto swap = [&w] {
      std::filesystem::rename(w.root + "/sub", w.t / "stash");
      std::filesystem::create_directory_symlink("../outside", w.root + "/sub");
    };
    if (when != When::BeforeRollback) write_file(w.outside + "/c.txt", "an outside file of the same name");
    const auto outside_before = snapshot(w.outside);
    auto run = w.run_swapping(when, p, swap);
    if (!run) {
      moments.unreached(when);
      continue;
    }
    const exec_test::ProgramRun& refused = *run;
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.err.find("symbolic link"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(w.root + "/sub/c.txt"), std::string::npos) << refused.err;
    EXPECT_EQ(snapshot(w.outside), outside_before);
    if (when == When::BeforeRollback) {
      EXPECT_EQ(read_file(quarantined), "gamma") << "left in the quarantine";
      EXPECT_EQ(read_file(w.root + "/a.txt"), "alpha") << "the other file is restored";
    } else if (when == When::BeforeExecute) {
      EXPECT_FALSE(exists(quarantined));
      EXPECT_EQ(read_file(w.root + "/a.txt"), "alpha") << "refused before anything moved";
    } else {
      // The run stops at the action, as a move's does; the one before it went.
      EXPECT_FALSE(exists(quarantined));
      EXPECT_EQ(read_file(w.t / "q" + w.root + "/a.txt"), "alpha");
    }
  }
  moments.report();
}

// A hard link's two files are reached below the folder holding every
// link's files without passing through a link, as a move's are below its
// root: a folder swapped for a link to an outside folder holding a linked
// (or linkable) pair of the same names and content is refused by the
// simulation, stops the run at its action when the swap comes after the
// simulation, or leaves its entry as it is at rollback, named, while the
// other entry's duplicate is its own copy again. Nothing outside changes:
// its pair stays as it was, linked or not.
TEST(Trust, HardLinksDoNotFollowALinkPutWhereAFolderWas) {
  using When = World::When;
  Moments moments;
  for (const When when : World::every_moment) {
    SCOPED_TRACE(World::name(when));
    World w;
    for (const std::string d : {"/x", "/y"}) {
      write_file(w.root + d + "/keep", "same");
      write_file(w.root + d + "/dup", "same");
    }
    write_file(w.outside + "/keep", "same");
    if (when == When::BeforeRollback) {
      std::filesystem::create_hard_link(w.outside + "/keep", w.outside + "/dup");
    } else {
      write_file(w.outside + "/dup", "same");
    }
    auto outside_links = [&w] { return exec_test::inode(w.outside + "/dup") == exec_test::inode(w.outside + "/keep"); };
    const bool linked_before = outside_links();
    const auto outside_before = snapshot(w.outside);
    const auto p = sealed_plan({action(ActionType::Hardlink, w.root + "/x/keep", w.root + "/x/dup"),
                                action(ActionType::Hardlink, w.root + "/y/keep", w.root + "/y/dup")});
    auto swap = [&w] {
      std::filesystem::rename(w.root + "/y", w.t / "stash");
      std::filesystem::create_directory_symlink("../outside", w.root + "/y");
    };
    auto run = w.run_swapping(when, p, swap, [&w] {
      EXPECT_EQ(exec_test::inode(w.root + "/x/dup"), exec_test::inode(w.root + "/x/keep"));
    });
    if (!run) {
      moments.unreached(when);
      continue;
    }
    const exec_test::ProgramRun& refused = *run;
    if (when == When::BeforeRollback) {
      EXPECT_NE(refused.err.find("not restored: " + w.root + "/y/keep: "), std::string::npos) << refused.err;
    }
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.err.find("symbolic link"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(w.root + "/y/"), std::string::npos) << refused.err;
    EXPECT_EQ(snapshot(w.outside), outside_before);
    EXPECT_EQ(outside_links(), linked_before);
    if (when == When::BeforeExecute) {
      EXPECT_NE(exec_test::inode(w.root + "/x/dup"), exec_test::inode(w.root + "/x/keep")) << "nothing was linked";
    } else if (when == When::AfterSimulation) {
      EXPECT_EQ(exec_test::inode(w.root + "/x/dup"), exec_test::inode(w.root + "/x/keep")) << "the action before went";
      EXPECT_NE(exec_test::inode(w.t / "stash/dup"), exec_test::inode(w.t / "stash/keep"));
    } else {
      EXPECT_NE(exec_test::inode(w.root + "/x/dup"), exec_test::inode(w.root + "/x/keep")) << "restored";
      EXPECT_EQ(read_file(w.root + "/x/dup"), "same");
      EXPECT_EQ(exec_test::inode(w.t / "stash/dup"), exec_test::inode(w.t / "stash/keep")) << "left as it is";
    }
  }
  moments.report();
}

// A move plan's root is not covered by its checksum. Edited to a deeper
// folder that was swapped for a link, it would have the link followed when
// the root is opened; the run refuses such a root instead, whether the link
// was there before the run or was put there after its simulation (the
// program is paused as it takes its plan's lock). Nothing moves.
TEST(Trust, AMovePlanRootEditedToALinkIsRefused) {
  using When = World::When;
  Moments moments;
  for (const When when : {When::BeforeExecute, When::AfterSimulation}) {
    SCOPED_TRACE(World::name(when));
    World w;
    write_file(w.root + "/inbox/c.txt", "gamma");
    auto p = sealed_plan({action(ActionType::Move, w.root + "/inbox/c.txt", w.root + "/inbox/sorted/c.txt")}, w.root);
    p.volume_root = w.root + "/inbox";
    write_file(w.outside + "/c.txt", "an outside file of the same name");
    const auto outside_before = snapshot(w.outside);
    auto swap = [&w] {
      std::filesystem::rename(w.root + "/inbox", w.t / "stash");
      std::filesystem::create_directory_symlink("../outside", w.root + "/inbox");
    };
    auto run = w.run_swapping(when, p, swap);
    if (!run) {
      moments.unreached(when);
      continue;
    }
    EXPECT_NE(run->status, 0);
    EXPECT_NE(run->err.find("root " + w.root + "/inbox passes through a symbolic link"), std::string::npos) << run->err;
    EXPECT_EQ(snapshot(w.outside), outside_before);
    EXPECT_EQ(read_file(w.t / "stash/c.txt"), "gamma");
    EXPECT_FALSE(exists(w.t / "stash/sorted"));
  }
  moments.report();
}

TEST(Trust, QuarantineAndPurgeNeverRemoveTheLastCopy) {
  World w;
  write_file(w.t / "keep/a.txt", "alpha");
  const auto p = w.kept_copy_quarantine_plan(w.t / "keep/a.txt");

  // At execution the kept copy must be there with the same content, and
  // be another file than the one put aside.
  write_file(w.t / "keep/a.txt", "changed");
  auto refused = w.execute(p);
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find("kept copy " + w.t / "keep/a.txt"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(w.root + "/a.txt"), "alpha");
  std::filesystem::remove_all(w.t / "run");
  std::filesystem::remove_all(w.t / "keep");
  std::filesystem::create_directory_symlink(w.root, w.t / "keep");
  refused = w.execute(p);
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find("is the file itself"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(w.root + "/a.txt"), "alpha");
  std::filesystem::remove(w.t / "keep");

  std::filesystem::remove_all(w.t / "run");
  write_file(w.t / "keep/a.txt", "alpha");
  ASSERT_EQ(w.execute(p).status, 0);
  const std::string quarantined = w.t / "q" + w.root + "/a.txt";
  ASSERT_TRUE(exists(quarantined));

  // Kept copy removed by hand: the purge deletes nothing.
  std::filesystem::remove(w.t / "keep/a.txt");
  auto purge = w.purge();
  EXPECT_NE(purge.status, 0);
  EXPECT_NE(purge.err.find(w.t / "keep/a.txt"), std::string::npos) << purge.err;
  EXPECT_NE(purge.err.find(w.root + "/a.txt"), std::string::npos) << purge.err;
  EXPECT_EQ(read_file(quarantined), "alpha");

  // A kept copy that is the quarantined file itself, reached through a
  // link put where its folder was: the purge deletes nothing.
  std::filesystem::remove_all(w.t / "keep");
  std::filesystem::create_directory_symlink(std::filesystem::path(quarantined).parent_path(), w.t / "keep");
  purge = w.purge();
  EXPECT_NE(purge.status, 0);
  EXPECT_NE(purge.err.find("is the file itself"), std::string::npos) << purge.err;
  EXPECT_EQ(read_file(quarantined), "alpha");

  // Back in place: the purge goes ahead.
  std::filesystem::remove(w.t / "keep");
  write_file(w.t / "keep/a.txt", "alpha");
  purge = w.purge();
  EXPECT_EQ(purge.status, 0) << purge.err;
  EXPECT_FALSE(exists(quarantined));
}

// A copy edited after the review holds what exists nowhere else: it is no
// duplicate any more. The plan records both files' kept copies with their
// reviewed content; one of them is edited (or its kept copy is): simulate
// reports it, execute leaves it in place and quarantines the other, and
// rollback brings that one back.
TEST(Trust, ACopyEditedAfterTheReviewIsNotQuarantined) {
  const struct {
    std::string name;
    std::function<void(const World&)> edit;
    std::string says;  // after the source's path, in the failure
  } cases[] = {
      {"the copy edited", [](const World& w) { write_file(w.root + "/a.txt", "alpha\nmy later edits\n"); },
       " no longer holds the content it was reviewed as "},
      {"its kept copy edited", [](const World& w) { write_file(w.t / "keep/a.txt", "alpha, edited"); },
       " no longer holds its recorded content"},
      {"its kept copy gone", [](const World& w) { std::filesystem::remove(w.t / "keep/a.txt"); }, " may be the last copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    write_file(w.t / "keep/a.txt", "alpha");
    write_file(w.t / "keep/b.txt", "beta");
    auto p = w.quarantine_plan();
    p.actions[0].preconditions.push_back("kept_copy:" + w.t / "keep/a.txt");
    p.actions[0].preconditions.push_back("kept_copy_blake3:" + b3("alpha"));
    p.actions[1].preconditions.push_back("kept_copy:" + w.t / "keep/b.txt");
    p.actions[1].preconditions.push_back("kept_copy_blake3:" + b3("beta"));
    ASSERT_TRUE(p.seal_checksum().has_value());
    c.edit(w);
    const std::string a_before = read_file(w.root + "/a.txt");

    auto simulated = w.t.run({"simulate", "--plan", w.t.write_plan(p)});
    EXPECT_EQ(simulated.status, 3) << simulated.err;
    EXPECT_NE(simulated.err.find(w.root + "/a.txt -> " + w.t / "q" + w.root + "/a.txt: Quarantine cannot be done "
                                                                            "here: quarantine refused: "),
              std::string::npos)
        << simulated.err;
    EXPECT_EQ(simulated.err.find(w.root + "/b.txt -> "), std::string::npos) << simulated.err;

    auto run = w.execute(p);
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.err.find("quarantine refused: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(w.root + "/a.txt" + c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("1 succeeded, 1 failed"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(w.root + "/a.txt"), a_before);
    EXPECT_FALSE(exists(w.t / "q" + w.root + "/a.txt"));
    EXPECT_FALSE(exists(w.root + "/b.txt"));
    EXPECT_EQ(read_file(w.t / "q" + w.root + "/b.txt"), "beta");

    auto back = w.t.run({"rollback", w.journal});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(read_file(w.root + "/b.txt"), "beta");
    EXPECT_EQ(read_file(w.root + "/a.txt"), a_before);
  }
}

// A look-alike never holds its kept copy's content: the plan records what
// each of the two held when reviewed, and both must still hold it. A plan
// that does not say the two are look-alikes (one of an earlier build) is
// checked as for an exact copy and refused.
TEST(Trust, ALookAlikeIsQuarantinedOnlyWhileBothFilesAreAsReviewed) {
  const std::string kept_content = "alpha, drawn larger";
  const struct {
    std::string name;
    std::vector<std::string> recorded;  // besides the kept copy's path
    std::function<void(const World&)> edit;
    std::string says;  // after the source's path, in the failure; "" when it goes through
  } cases[] = {
      {"both as reviewed", {"kept_copy_match:look_alike", "source_blake3:" + b3("alpha")}, [](const World&) {}, ""},
      {"the look-alike edited", {"kept_copy_match:look_alike", "source_blake3:" + b3("alpha")},
       [](const World& w) { write_file(w.root + "/a.txt", "alpha\nmy later edits\n"); },
       " no longer holds the content it was reviewed as "},
      {"its kept copy edited", {"kept_copy_match:look_alike", "source_blake3:" + b3("alpha")},
       [](const World& w) { write_file(w.t / "keep/a.txt", "alpha, drawn larger and edited"); },
       " no longer holds its recorded content"},
      {"a plan of an earlier build", {}, [](const World&) {}, "a plan made by an earlier build"},
      {"a match this build does not know", {"kept_copy_match:lookalike", "source_blake3:" + b3("alpha")},
       [](const World&) {}, " in a way this build does not know"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    write_file(w.t / "keep/a.txt", kept_content);
    auto p = w.quarantine_plan();
    p.actions[0].preconditions.push_back("kept_copy:" + w.t / "keep/a.txt");
    p.actions[0].preconditions.push_back("kept_copy_blake3:" + b3(kept_content));
    for (const auto& r : c.recorded) p.actions[0].preconditions.push_back(r);
    ASSERT_TRUE(p.seal_checksum().has_value());
    c.edit(w);
    const std::string a_before = read_file(w.root + "/a.txt");

    auto simulated = w.t.run({"simulate", "--plan", w.t.write_plan(p)});
    auto run = w.execute(p);
    if (c.says.empty()) {
      EXPECT_EQ(simulated.status, 0) << simulated.err;
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_file(w.t / "q" + w.root + "/a.txt"), "alpha");
      auto purged = w.purge();
      EXPECT_EQ(purged.status, 0) << purged.err;
      EXPECT_FALSE(exists(w.t / "q" + w.root + "/a.txt"));
      EXPECT_EQ(read_file(w.t / "keep/a.txt"), kept_content);
      continue;
    }
    EXPECT_EQ(simulated.status, 3) << simulated.err;
    EXPECT_NE(simulated.err.find("quarantine refused: "), std::string::npos) << simulated.err;
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("1 succeeded, 1 failed"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(w.root + "/a.txt"), a_before);
    EXPECT_FALSE(exists(w.t / "q" + w.root + "/a.txt"));
  }
}

// Every Quarantine action holds its file to the content it was decided on,
// whatever the finding: a digest changed by hand (the checksum resealed)
// leaves that file where it is, and a plan that records none (one of an
// earlier build, or one with the record struck out) is refused whole,
// saying to make it again; nothing moves.
TEST(Trust, APlanHoldsEachFileToTheContentItWasDecidedOn) {
  const auto without_content = [](plan::PlannedAction& a) {
    std::erase_if(a.preconditions, [](const std::string& p) { return p.starts_with("source_blake3:"); });
  };
  const struct {
    std::string name;
    std::function<void(plan::ActionPlan&)> forge;
    std::string says;
    bool whole;  // the plan is refused whole
  } cases[] = {
      {"a digest changed by hand",
       [&](plan::ActionPlan& p) {
         without_content(p.actions[0]);
         p.actions[0].preconditions.push_back("source_blake3:" + b3("what the forger wants gone"));
       },
       " no longer holds the content it was reviewed as (it holds " + b3("alpha") + ", reviewed " +
           b3("what the forger wants gone") + ")",
       false},
      {"a plan of an earlier build",
       [&](plan::ActionPlan& p) {
         for (auto& a : p.actions) without_content(a);
       },
       "2 of the plan's 2 actions record no content their file was decided on", true},
      {"one action's record struck out", [&](plan::ActionPlan& p) { without_content(p.actions[1]); },
       "1 of the plan's 2 actions record no content their file was decided on", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto p = w.quarantine_plan();
    c.forge(p);
    ASSERT_TRUE(p.seal_checksum().has_value());
    auto simulated = w.t.run({"simulate", "--plan", w.t.write_plan(p)});
    EXPECT_EQ(simulated.status, 3) << simulated.err;
    EXPECT_NE(simulated.err.find("quarantine refused: "), std::string::npos) << simulated.err;
    EXPECT_NE(simulated.err.find(c.says), std::string::npos) << simulated.err;
    auto run = w.execute(p);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(read_file(w.root + "/a.txt"), "alpha");
    EXPECT_FALSE(exists(w.t / "q" + w.root + "/a.txt"));
    if (c.whole) {
      EXPECT_EQ(run.status, 3) << run.err;
      EXPECT_NE(run.err.find("make the plan again"), std::string::npos) << run.err;
      EXPECT_EQ(read_file(w.root + "/b.txt"), "beta");
      EXPECT_FALSE(exists(w.journal));
    } else {
      EXPECT_EQ(run.status, 4) << run.err;
      EXPECT_NE(run.err.find("1 succeeded, 1 failed"), std::string::npos) << run.err;
      EXPECT_EQ(read_file(w.t / "q" + w.root + "/b.txt"), "beta");
    }
  }
}

// A duplicate that turned into a symbolic link between plan and execute
// fails its action alone, as an edited one does; the link and what it
// leads to are left as they are, and the other files are quarantined.
TEST(Trust, ADuplicateTurnedIntoALinkFailsAlone) {
  World w;
  const auto p = w.quarantine_plan();
  std::filesystem::remove(w.root + "/a.txt");
  std::filesystem::create_symlink(w.victim, w.root + "/a.txt");
  auto run = w.execute(p);
  EXPECT_EQ(run.status, 4) << run.err;
  EXPECT_NE(run.err.find(w.root + "/a.txt is a symbolic link or not a regular file"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("1 succeeded, 1 failed"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::is_symlink(w.root + "/a.txt"));
  EXPECT_EQ(read_file(w.victim), "precious");
  EXPECT_FALSE(exists(w.t / "q" + w.root + "/a.txt"));
  EXPECT_EQ(read_file(w.t / "q" + w.root + "/b.txt"), "beta");
}

// Rollback puts back what was quarantined; a file edited in the quarantine
// since is left there, and rollback says where it lies. The others come back.
TEST(Trust, RollbackNamesWhereAFileEditedInTheQuarantineLies) {
  World w;
  ASSERT_EQ(w.execute(w.quarantine_plan()).status, 0);
  const std::string qa = w.t / "q" + w.root + "/a.txt";
  write_file(qa, "alpha, edited in the quarantine");
  auto back = w.t.run({"rollback", w.journal});
  EXPECT_EQ(back.status, 4) << back.err;
  EXPECT_NE(back.err.find("not restored: " + w.root + "/a.txt: " + qa + " changed since it was moved"),
            std::string::npos)
      << back.err;
  EXPECT_NE(back.err.find("rollback does not bring back a changed file: it lies at " + qa), std::string::npos)
      << back.err;
  EXPECT_EQ(read_file(qa), "alpha, edited in the quarantine");
  EXPECT_FALSE(exists(w.root + "/a.txt"));
  EXPECT_EQ(read_file(w.root + "/b.txt"), "beta");
}

// A rename moves whatever the file holds by then. The program pauses as it
// is about to rename the file into the quarantine (strace's delay
// injection on renames through the tree's folder), and the file is written
// to meanwhile: the move is undone as the writer comes (or, where no lease
// can be had, what was moved is hashed, no longer the checked content), so
// it is put back with what was written and its action fails.
TEST(Trust, AFileWrittenToAsItIsQuarantinedIsPutBack) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  World w;
  write_file(w.t / "keep/a.txt", "alpha");
  const auto p = w.kept_copy_quarantine_plan(w.t / "keep/a.txt");
  const std::string trace = w.t / "trace.txt";
  bool written = false;
  std::thread writer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
      if (exists(trace) && read_file(trace).find("\"a.txt\"") != std::string::npos) {
        write_file(w.root + "/a.txt", "alpha, written to during the run");
        written = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto run = w.t.run({"execute", "--plan", w.t.write_plan(p), "--journal", w.journal, "--approved-by", "ana",
                      "--approval-ack", *ex::required_acknowledgement_for_plan(p)},
                     {"/usr/bin/strace", "-f", "-o", trace, "-P", w.root, "-e", "trace=renameat2", "-e",
                      "inject=renameat2:delay_enter=2000000"},
                     {"ASAN_OPTIONS=detect_leaks=0"});
  writer.join();
  if (!written && run.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "tracing refused: " << run.err;
  ASSERT_TRUE(written) << run.err;
  EXPECT_EQ(run.status, 4) << run.err;
  // The writer's open breaks the lease the move holds, and the file goes
  // back before the writer may write; where no lease can be had, what was
  // moved is found changed.
  const bool lease_broken =
      run.err.find(w.root + "/a.txt was opened for writing by ") != std::string::npos &&
      run.err.find(" as it moved; it is left in place") != std::string::npos;
  const bool found_changed =
      run.err.find("quarantine refused: " + w.root + "/a.txt was written to while it was being quarantined") !=
          std::string::npos &&
      run.err.find("it was put back in place") != std::string::npos;
  EXPECT_TRUE(lease_broken || found_changed) << run.err;
  EXPECT_EQ(read_file(w.root + "/a.txt"), "alpha, written to during the run");
  EXPECT_FALSE(exists(w.t / "q" + w.root + "/a.txt"));
  // The journal says the action failed: the rollback has nothing to move.
  auto back = w.t.run({"rollback", w.journal});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(read_file(w.root + "/a.txt"), "alpha, written to during the run");
}

// Once quarantined, each file is hashed again right before the purge
// deletes it: a file whose kept copy changed since is kept in quarantine and
// named, the others are deleted, and rollback still brings the kept one
// back.
TEST(Trust, PurgeKeepsAFileWhoseKeptCopyChangedAndDeletesTheOthers) {
  World w;
  write_file(w.t / "keep/a.txt", "alpha");
  write_file(w.t / "keep/b.txt", "beta");
  auto p = w.quarantine_plan();
  p.actions[0].preconditions.push_back("kept_copy:" + w.t / "keep/a.txt");
  p.actions[1].preconditions.push_back("kept_copy:" + w.t / "keep/b.txt");
  ASSERT_TRUE(p.seal_checksum().has_value());
  ASSERT_EQ(w.execute(p).status, 0);
  const std::string qa = w.t / "q" + w.root + "/a.txt";
  const std::string qb = w.t / "q" + w.root + "/b.txt";
  write_file(w.t / "keep/a.txt", "alpha, edited since");

  auto purge = w.purge();
  EXPECT_EQ(purge.status, 4) << purge.err;
  EXPECT_NE(purge.out.find("purged:  1 file(s)"), std::string::npos) << purge.out;
  EXPECT_NE(purge.err.find("purge failed: partial: 1 purged, 1 kept in quarantine (not deleted; rollback restores a "
                           "file that still holds what was quarantined, and names where a changed one lies):\n  kept: "),
            std::string::npos)
      << purge.err;
  EXPECT_NE(purge.err.find(qa + " (" + w.root + "/a.txt): the kept copy " + w.t / "keep/a.txt"), std::string::npos)
      << purge.err;
  EXPECT_EQ(read_file(qa), "alpha");
  EXPECT_FALSE(exists(qb));

  auto back = w.t.run({"rollback", w.journal});
  EXPECT_EQ(back.status, 4) << back.err;
  EXPECT_NE(back.err.find(w.root + "/b.txt: its quarantined copy " + qb + " was purged at "), std::string::npos)
      << back.err;
  EXPECT_EQ(read_file(w.root + "/a.txt"), "alpha");
  EXPECT_FALSE(exists(qa));
}

// The files a run keeps beside its journal (the journal's lock, its seal and
// state log, its receipt log) are never reached through a link planted at
// their names: execute, rollback and purge refuse, naming the link, and
// neither what the link leads to nor the files of the run change. Each link
// leads outside, to what was at its name (a run following it would carry on
// there), or to nothing (a run following it would make the file there).
TEST(Trust, NoRunFollowsALinkBesideItsJournal) {
  struct Case {
    std::string command;
    std::string file;  // appended to the journal's path, or "receipts" for its receipt log
  };
  std::vector<Case> cases = {{"execute", ".lock"}, {"execute", "receipts"}};
  for (const std::string command : {"rollback", "purge"}) {
    for (const std::string file : {".lock", ".sig", ".state", "receipts"}) cases.push_back({command, file});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.file);
    World w;
    const auto p = w.quarantine_plan();
    const std::string quarantined = w.t / "q" + w.root + "/a.txt";
    if (c.command != "execute") {
      ASSERT_EQ(w.execute(p).status, 0);
    }
    const std::string path =
        c.file == "receipts" ? exec::receipts::receipt_path_for_journal(w.journal) : w.journal + c.file;
    const std::string planted = w.outside + "/planted";
    if (exists(path)) std::filesystem::rename(path, planted);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(planted, path);
    const auto outside_before = snapshot(w.outside);

    const auto run = c.command == "execute" ? w.execute(p) : c.command == "rollback" ? w.t.run({"rollback", w.journal})
                                                                                   : w.purge();
    EXPECT_NE(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(path + " is a symbolic link; a file beside a journal is never reached through a link"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(snapshot(w.outside), outside_before);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_file(c.command == "execute" ? w.root + "/a.txt" : quarantined), "alpha");
  }
}

// The quarantine folder is sealed in the journal as text: swapped for a link
// to an outside folder holding a file of the same name and content after
// the run, it is refused by the purge, which deletes nothing.
TEST(Trust, PurgeDoesNotFollowALinkPutWhereTheQuarantineFolderWas) {
  World w;
  write_file(w.t / "keep/a.txt", "alpha");
  const auto p = w.kept_copy_quarantine_plan(w.t / "keep/a.txt");
  ASSERT_EQ(w.execute(p).status, 0);
  const std::string folder = w.t / "q";
  ASSERT_TRUE(exists(folder + w.root + "/a.txt"));

  write_file(w.outside + w.root + "/a.txt", "alpha");
  const auto outside_before = snapshot(w.outside);
  std::filesystem::rename(folder, w.t / "stash");
  std::filesystem::create_directory_symlink("outside", folder);
  auto purge = w.purge();
  EXPECT_NE(purge.status, 0);
  EXPECT_NE(purge.err.find("root " + folder + " passes through a symbolic link"), std::string::npos) << purge.err;
  EXPECT_EQ(snapshot(w.outside), outside_before);
  EXPECT_EQ(read_file(w.t / "stash" + w.root + "/a.txt"), "alpha");
}

// A duplicate is compared with the kept file when its batch is prepared and
// linked when the batch runs, after the other duplicates of the batch were
// read. The program pauses before it opens each file of their folder
// (strace's delay injection; files are opened through their folder, never
// by path), and one file is written to once the program is about to read
// the second duplicate:
// - the first duplicate: it keeps what was written, its action fails and
//   the other goes ahead;
// - the kept file: every duplicate still holds the content that was
//   compared, so none is replaced by a link to the edited file.
TEST(Trust, AFileWrittenToAfterItWasComparedIsNotLinked) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const struct {
    std::string name;
    std::string written;        // the file written to during the run
    std::string first_holds;    // what d1.bin holds afterwards
    bool second_linked;         // d2.bin is then a link to the kept file
    std::string says;           // in the run's error; {keep} is the kept file's path
  } cases[] = {
      {"a duplicate", "d1.bin", "edited while the run went on", true, "changed after its content was compared"},
      {"the kept file", "keep.bin", "same bytes", false, "hardlink refused: {keep} changed after its content was compared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::string keep = w.root + "/keep.bin";
    const std::string first = w.root + "/d1.bin";
    const std::string second = w.root + "/d2.bin";
    for (const auto& f : {keep, first, second}) write_file(f, "same bytes");
    const auto p = sealed_plan({action(ActionType::Hardlink, keep, first), action(ActionType::Hardlink, keep, second)});
    const std::string trace = w.t / "trace.txt";
    bool written = false;
    std::thread writer([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < until) {
        if (exists(trace) && read_file(trace).find("\"d2.bin\"") != std::string::npos) {
          write_file(w.root + "/" + c.written, "edited while the run went on");
          written = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto run = w.t.run({"execute", "--plan", w.t.write_plan(p), "--journal", w.journal, "--approved-by", "ana",
                        "--approval-ack", *ex::required_acknowledgement_for_plan(p)},
                       {"/usr/bin/strace", "-f", "-o", trace, "-P", w.root, "-e", "trace=openat,open", "-e",
                        "inject=openat:delay_enter=3000000"},
                       {"ASAN_OPTIONS=detect_leaks=0"});  // the leak check cannot run under a tracer
    writer.join();
    if (!written && run.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace not permitted: " << run.err;
    ASSERT_TRUE(written) << "the program never read " << second << ": " << run.err;
    EXPECT_EQ(read_file(first), c.first_holds);
    EXPECT_EQ(read_file(second), "same bytes");
    EXPECT_NE(exec_test::inode(first), exec_test::inode(keep));
    EXPECT_EQ(exec_test::inode(second) == exec_test::inode(keep), c.second_linked);
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.err.find(fmt::format(fmt::runtime(c.says), fmt::arg("keep", keep))), std::string::npos) << run.err;
  }
}

TEST(Trust, ARunThatStopsAfterMovingFilesSaysSoAndNamesItsJournal) {
  World w;
  exec_test::RecordingSink sink;
  sink.fail_at = 2;  // the two Pending receipts pass, the first outcome receipt fails
  auto result = ex::execute_approved_plan(exec_test::approve(w.move_plan()), w.journal, {}, sink, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ex::ExecutionErrorKind::Receipt);
  EXPECT_TRUE(result.error().changed);
  EXPECT_EQ(result.error().journal, w.journal);
  // The journal says what moved, so the rollback puts it back.
  exec_test::RecordingSink again;
  auto rolled = ex::rollback_journal(w.journal, again);
  ASSERT_TRUE(rolled.has_value()) << rolled.error().display();
  EXPECT_EQ(read_file(w.root + "/a.txt"), "alpha");
  EXPECT_EQ(read_file(w.root + "/b.txt"), "beta");
  EXPECT_FALSE(exists(w.root + "/dest"));
}

}  // namespace

namespace {

// Flips one hex digit of the signature of receipt `n` (from 0) of the log.
void flip_signature(const std::string& log, std::size_t n) {
  std::string text = read_file(log);
  std::size_t at = 0;
  for (std::size_t i = 0; i <= n; ++i) at = text.find("\"signature\":\"", at + 1);
  ASSERT_NE(at, std::string::npos);
  at += 13;
  text[at] = text[at] == '0' ? '1' : '0';
  write_file(log, text);
}

// Rollback and purge verify every receipt's signature, as verify-receipts
// does, before their first change: a signature flipped in the first, a
// middle or the last receipt is refused naming its line and op, and nothing
// is moved or deleted (the purge deleted every quarantined file of such a
// journal when only the last signature was verified).
TEST(Trust, AReceiptWhoseSignatureDoesNotVerifyIsRefusedNamingIt) {
  struct Command {
    std::string name;
    bool quarantine;
    std::function<exec_test::ProgramRun(const World&)> run;
  };
  const std::vector<Command> commands = {
      {"rollback of a quarantine", true, [](const World& w) { return w.t.run({"rollback", w.journal}); }},
      {"rollback of a move", false, [](const World& w) { return w.t.run({"rollback", w.journal}); }},
      {"purge", true, [](const World& w) { return w.purge(); }},
      {"purge --dry-run", true,
       [](const World& w) {
         return w.t.run({"purge", "--journal", w.journal, "--approved-by", "ana", "--approval-ack", kPurgeAck,
                         "--ttl-override", "--dry-run"});
       }},
  };
  for (const auto& c : commands) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
      SCOPED_TRACE(c.name + ", receipt " + std::to_string(n));
      World w;
      write_file(w.t / "keep/a.txt", "alpha");
      write_file(w.t / "keep/b.txt", "beta");
      auto p = c.quarantine ? w.quarantine_plan() : w.move_plan();
      if (c.quarantine) {
        p.actions[0].preconditions.push_back("kept_copy:" + w.t / "keep/a.txt");
        p.actions[1].preconditions.push_back("kept_copy:" + w.t / "keep/b.txt");
        ASSERT_TRUE(p.seal_checksum().has_value());
      }
      ASSERT_EQ(w.execute(p).status, 0);
      const std::string log = exec::receipts::receipt_path_for_journal(w.journal);
      const auto receipts = exec::receipts::parse_receipt_log(read_file(log));
      ASSERT_TRUE(receipts.has_value());
      ASSERT_EQ(receipts->size(), 4u);  // two actions: pending and complete each
      flip_signature(log, n);
      const std::string log_text = read_file(log);
      const std::string journal_text = read_file(w.journal);
      const auto tree = snapshot(w.root);
      const auto quarantine = snapshot(w.t / "q");

      const auto refused = c.run(w);
      EXPECT_EQ(refused.status, 1) << refused.err;
      const std::string& op = (*receipts)[n].op_id;
      EXPECT_NE(refused.err.find("receipt log " + log + " does not verify under signing key "), std::string::npos)
          << refused.err;
      EXPECT_NE(refused.err.find(fmt::format(": line {}, the receipt of op {}: invalid signature for op {}; nothing "
                                             "was changed",
                                             n + 1, op, op)),
                std::string::npos)
          << refused.err;
      EXPECT_EQ(snapshot(w.root), tree);
      EXPECT_EQ(snapshot(w.t / "q"), quarantine);
      EXPECT_EQ(read_file(w.journal), journal_text);
      EXPECT_EQ(read_file(log), log_text);
    }
  }
}

// A rollback puts nothing back into a Git working tree made since the run:
// a ".git" entry in the folder a quarantined file came from, in a folder
// between the scanned folder and it, or in the scanned folder above them
// keeps that file in the quarantine, named, and the rollback ends as
// partial (exit 4); a file whose folder lies in no Git tree comes back.
TEST(Trust, RollbackPutsNothingBackIntoAGitTreeMadeSinceTheRun) {
  const struct {
    std::string name;
    std::string git;  // below the tree
  } cases[] = {
      {"in the source folder itself", "sub/deep/.git"},
      {"in a folder between the scanned folder and it", "sub/.git"},
      {"in the scanned folder above it", ".git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::string deep = w.root + "/sub/deep/c.txt";
    const std::string loose = w.t / "loose/d.txt";
    write_file(deep, "gamma");
    write_file(loose, "delta");
    const auto p = sealed_plan({action(ActionType::Quarantine, deep, w.t / "q" + deep),
                                action(ActionType::Quarantine, loose, w.t / "q" + loose)});
    ASSERT_EQ(w.execute(p).status, 0);
    ASSERT_FALSE(exists(deep));
    std::filesystem::create_directory(w.root + "/" + c.git);

    const auto back = w.t.run({"rollback", w.journal});
    EXPECT_EQ(back.status, 4) << back.err;
    const std::string folder = w.root + "/sub/deep";
    const std::string git_tree = kit::path_parent(w.root + "/" + c.git).value_or("");
    const std::string judged = git_tree == folder ? " is protected" : " lies in " + git_tree + ", which is protected";
    EXPECT_NE(back.err.find("\n  not restored: " + deep + ": destination " + folder + judged), std::string::npos)
        << back.err;
    EXPECT_EQ(read_file(w.t / "q" + deep), "gamma");
    EXPECT_FALSE(exists(deep));
    EXPECT_EQ(read_file(loose), "delta");
  }
}

}  // namespace
