// The names a run's steps give a file for a while (".{name}.{id}.tmp"
// beside its source or target: the original set aside as it leaves for
// another file system, a copy on its way, a hard link's duplicate
// exchanged with its link), as the run leaves them when it is killed. What
// lies there is the run's only while its journal says so: a file of the
// user's put at such a name stays, named, and the rollback restores the
// rest; and what the run left there is no file of the operator's for a
// later run to move, so that the two runs rolled back in either order leave
// every file once at its place and no copy beside it.
//
// The built program runs in a mount namespace of the test's own, with a
// tmpfs as the second file system (exec/road_fixture.h); strace kills it
// at the step (tests skip where either cannot be had).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "road_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace ex = exec::executor;
using exec_test::ack_in;
using exec_test::action;
using exec_test::ProgramRun;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using exec_test::roads::in_namespace;
using exec_test::roads::Road;
using exec_test::roads::snapshot;
using exec_test::roads::Tree;
using plan::ActionType;

// Written a year ago, as a user's files are: no file of a passing shape
// made of them is taken for one a command is writing now.
void write_old(const std::string& path, const std::string& content) {
  write_file(path, content);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
}

// Runs `args` killed before its first unlinkat in `folder`.
ProgramRun killed_at_first_removal_in(const Road& r, const std::vector<std::string>& args, const std::string& folder) {
  return r.t.run(args,
                 {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", folder, "-e", "trace=unlinkat", "-e",
                  "inject=unlinkat:signal=KILL:when=1"},
                 {"HOME=" + r.t / "user", "ASAN_OPTIONS=detect_leaks=0"});
}

// The names of `folder` that begin with "." + `name` + "." and end ".tmp".
std::vector<std::string> temporaries_of(const std::string& folder, const std::string& name) {
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename();
    if (n.starts_with("." + name + ".") && n.ends_with(".tmp")) found.push_back(e.path());
  }
  return found;
}

// Runs each case's road in a namespace of its own; skips where none can be
// made or strace may not trace.
void run_roads(const std::vector<std::pair<std::string, std::function<void(Road&)>>>& cases) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  ProgramTree t;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& [name, road_of] = cases[k];
    SCOPED_TRACE(name);
    const std::string base = t / fmt::format("road-{}", k);
    fs::create_directories(base + "/out");
    fs::create_directories(base + "/home");
    Road road{t, base + "/home", base + "/far", base + "/out", {}};
    auto found = in_namespace(road.far, base + "/report", [&] {
      road_of(road);
      return road.found.lines();
    });
    if (!found) GTEST_SKIP() << "no mount namespace with a tmpfs can be made here (not root, or no namespaces)";
    if (found->find("ptrace") != std::string::npos) GTEST_SKIP() << "strace may not trace here";
    EXPECT_EQ(*found, "") << name;
  }
}

// A run killed with a file at one of its temporary names, which a file of
// the user's then takes (the original moved on, the exchanged duplicate
// gone: what the run's copy or the kept file still holds): the rollback
// leaves the user's file at that name, names it, and restores the plan's
// other file; the file whose name it is comes back (through that very
// name) once the user's file is moved away.
TEST(RunsOwnNames, AFileOfTheUsersAtARunsTemporaryNameStaysNamedAndTheRestIsRestored) {
  struct Kind {
    std::string name;
    ActionType type;
  };
  std::vector<std::pair<std::string, std::function<void(Road&)>>> cases;
  for (const Kind& kind : {Kind{"a quarantine onto another file system", ActionType::Quarantine},
                           Kind{"a move onto another file system", ActionType::Move},
                           Kind{"a hard-link run", ActionType::Hardlink}}) {
    cases.emplace_back(kind.name, [kind](Road& r) {
      const bool links = kind.type == ActionType::Hardlink;
      write_old(r.home + "/a.txt", "alpha\n");
      write_old(r.home + "/sub/b.txt", links ? "alpha\n" : "beta\n");
      if (links) {
        write_old(r.home + "/c.txt", "gamma\n");
        write_old(r.home + "/other/d.txt", "gamma\n");
      }
      const Tree before = snapshot(r.home);
      // The file whose temporary name the user's file takes, and its plan.
      const std::string folder = links ? r.home + "/sub" : r.home;
      const std::string file = links ? "b.txt" : "a.txt";
      plan::ActionPlan p;
      if (links) {
        p = sealed_plan({action(ActionType::Hardlink, r.home + "/c.txt", r.home + "/other/d.txt"),
                         action(ActionType::Hardlink, r.home + "/a.txt", r.home + "/sub/b.txt")});
      } else {
        const auto far = [&](const std::string& n) {
          return kind.type == ActionType::Quarantine ? r.far + "/q" + r.home + "/" + n : r.far + "/moved/" + n;
        };
        p = sealed_plan({action(kind.type, r.home + "/sub/b.txt", far("sub/b.txt")),
                         action(kind.type, r.home + "/a.txt", far("a.txt"))},
                        kind.type == ActionType::Move ? fs::path(r.home).parent_path().string() : "");
      }
      const std::string plan = r.t.write_plan(p, "plan.json");
      const std::string journal = r.out + "/journal.json";
      const ProgramRun killed = killed_at_first_removal_in(
          r,
          {"execute", "--plan", plan, "--journal", journal, "--approved-by", "ana", "--approval-ack",
           *ex::required_acknowledgement_for_plan(p)},
          folder);
      if (killed.err.find("ptrace") != std::string::npos) {
        r.found.expect(false, "ptrace: " + killed.err);
        return;
      }
      r.found.expect(killed.signal == SIGKILL, "the run was killed: " + killed.err);
      const std::vector<std::string> left = temporaries_of(folder, file);
      r.found.expect(left.size() == 1, fmt::format("the run left one file beside {}: {}", file, left.size()));
      if (left.size() != 1) return;
      // The user's file takes that name.
      fs::remove(left[0]);
      write_file(left[0], "the user's notes\n");

      r.found.said(r.rollback(journal), 4,
                   {"1 restored, 1 not restored", "not restored: " + r.home + "/a.txt: ",
                    "left: " + left[0] + " is not this run's"},
                   "rollback");
      if (links) {
        r.found.expect(read_file(r.home + "/other/d.txt") == "gamma\n" &&
                           !exec_test::roads::same_file(r.home + "/other/d.txt", r.home + "/c.txt"),
                       "the other duplicate is a file of its own again");
      } else {
        r.found.expect(read_file(r.home + "/sub/b.txt") == "beta\n", "the other file is back");
      }
      r.found.expect(read_file(left[0]) == "the user's notes\n", "the user's file stays as it was");
      fs::remove(left[0]);
      r.found.said(r.rollback(journal), 0, {"Rollback complete"}, "rollback once the user's file is moved away");
      r.found.same_tree(before, r.home, "after the rollback, the user's file moved away");
      if (!links) r.found.expect(!fs::exists(r.far + "/q") && !fs::exists(r.far + "/moved"), "nothing left far");
    });
  }
  run_roads(cases);
}

// A run killed with a file it set aside beside its old name (a quarantine
// or move onto another file system, an eviction), and a later run over
// that folder (a route): the file set aside is the killed run's, never
// moved by the later one, and the two runs rolled back in either order
// leave every file once at its place, with nothing beside it.
TEST(RunsOwnNames, ASetAsideALaterRunMeetsLeavesNoDuplicateInEitherOrder) {
  struct Killed {
    std::string name;
    // Kills the run in the home; returns the command that rolls it back.
    std::function<std::vector<std::string>(Road&)> run;
  };
  const std::vector<Killed> killed_runs = {
      {"a quarantine onto another file system",
       [](Road& r) {
         const auto p = sealed_plan({action(ActionType::Quarantine, r.home + "/a.txt", r.far + "/q" + r.home + "/a.txt")});
         const std::string journal = r.out + "/q-journal.json";
         const ProgramRun killed = killed_at_first_removal_in(
             r,
             {"execute", "--plan", r.t.write_plan(p, "q-plan.json"), "--journal", journal, "--approved-by", "ana",
              "--approval-ack", *ex::required_acknowledgement_for_plan(p)},
             r.home);
         r.found.expect(killed.signal == SIGKILL, "the quarantine was killed: " + killed.err);
         return std::vector<std::string>{"rollback", journal};
       }},
      {"an eviction onto a tier",
       [](Road& r) {
         const std::string ack = r.offload(r.home + "/a.txt", "tier");
         const std::string journal = r.out + "/tier-offload-journal.json";
         const ProgramRun killed = killed_at_first_removal_in(
             r,
             {"offload-evict", "--plan", r.out + "/tier-offload.json", "--journal", journal, "--approved-by", "ana",
              "--approval-ack", ack, "--verified-count", "1"},
             r.home);
         r.found.expect(killed.signal == SIGKILL, "the eviction was killed: " + killed.err);
         return std::vector<std::string>{"offload-rollback", "--journal", journal};
       }},
  };
  std::vector<std::pair<std::string, std::function<void(Road&)>>> cases;
  for (const Killed& k : killed_runs) {
    for (const bool killed_first : {true, false}) {
      cases.emplace_back(fmt::format("{}, then a route; {} rolled back first", k.name,
                                     killed_first ? "the killed run" : "the route"),
                         [k, killed_first](Road& r) {
                           write_old(r.home + "/a.txt", "alpha\n");
                           write_old(r.home + "/b.pdf", "beta\n");
                           const Tree before = snapshot(r.home);
                           const std::vector<std::string> undo_killed = k.run(r);
                           const std::vector<std::string> aside = temporaries_of(r.home, "a.txt");
                           r.found.expect(aside.size() == 1 && !fs::exists(r.home + "/a.txt"),
                                          "the killed run left a.txt set aside");
                           const ProgramRun planned = r.vd({"route", r.home, "--plan-out", r.out + "/route.json"});
                           r.found.said(planned, 0, {"1 proposal(s)"}, "route --plan-out");
                           const std::string route_journal = r.out + "/route-journal.json";
                           const ProgramRun routed =
                               r.vd({"route", r.home, "--execute", "--plan", r.out + "/route.json", "--journal",
                                     route_journal, "--approved-by", "ana", "--approval-ack", ack_in(planned)});
                           r.found.said(routed, 0, {"1 moved, 0 failed"}, "route --execute");
                           const std::vector<std::string> undo_route = {"rollback", route_journal};
                           for (const auto& undo : killed_first ? std::vector{undo_killed, undo_route}
                                                                : std::vector{undo_route, undo_killed}) {
                             r.found.said(r.vd(undo), 0, {}, fmt::format("{} {}", undo[0], undo.back()));
                           }
                           r.found.same_tree(before, r.home, "after both rollbacks");
                         });
    }
  }
  run_roads(cases);
}

}  // namespace
