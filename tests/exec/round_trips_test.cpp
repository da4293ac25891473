// Two runs over one home that meet across two file systems, rolled back in
// either order and each once more: a run that moves one name of a file of
// two names within the home (an inbox plan, a route, a photos plan, a
// structure plan), and a quarantine or an offload to another file system
// that takes both names. A file that comes back from the far side is a new
// file with the same content, times and names: every rollback takes it for
// the one its run moved. An offload's rollback writes nothing where another
// run took its source from. And a hard-link run made while a quarantine run
// is stopped part way: the quarantine does not move the names that are by
// now links to their kept copies. After the last rollback the home is name
// for name what it was, with its content, bits and attributes, and the
// names that were one file are one file.
//
// The built program runs each road in a mount namespace of its own, with a
// tmpfs as the second file system; the test is skipped, saying why, where
// no namespace can be made.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "road_fixture.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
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

// A run that moves one name of a file of two names within the home: the
// file's two names as the home is laid out (the first the one it moves),
// how it is planned once from a scan of that home (its plan, and the
// acknowledgement), and how that plan is executed into a journal.
struct Mover {
  std::string name;
  std::string moved;  // below the home
  std::string other;  // the other name, which it leaves
  std::function<std::pair<std::string, std::string>(Road&)> plan;
  std::function<ProgramRun(Road&, const std::string& plan, const std::string& ack, const std::string& journal)> run;
};

// A plan `kind` made with `args` (the database and output added) from the
// scan in the road's folder.
std::pair<std::string, std::string> planned(Road& r, const std::string& kind, std::vector<std::string> args) {
  const std::string plan = r.out + "/" + kind + ".json";
  args.insert(args.end(), {"--db", r.out + "/graph.vorn", "--output", plan});
  const ProgramRun made = r.vd(args);
  r.found.said(made, 0, {"1 Move actions"}, kind);
  return {plan, ack_in(made)};
}

ProgramRun execute(Road& r, const std::string& plan, const std::string& ack, const std::string& journal) {
  return r.execute(plan, ack, journal);
}

std::vector<Mover> movers() {
  return {
      {"the inbox plan", "Downloads/report.pdf", "Docs/report-kept.dat",
       [](Road& r) {
         return planned(r, "inbox-plan",
                        {"inbox-plan", "--roots", r.home + "/Downloads", "--destination-root", r.home + "/Sorted"});
       },
       execute},
      {"the photos plan", "Camera/IMG_0001.jpg", "Docs/img-0001.dat",
       [](Road& r) { return planned(r, "photos-plan", {"photos-plan", "--destination-root", r.home + "/Pictures"}); },
       execute},
      {"the route", "Routed/letter.txt", "Docs/letter-kept.dat",
       [](Road& r) {
         const ProgramRun made = r.vd({"route", r.home + "/Routed", "--plan-out", r.out + "/route.json"});
         r.found.said(made, 0, {"1 proposal(s)"}, "route --plan-out");
         return std::pair(r.out + "/route.json", ack_in(made));
       },
       [](Road& r, const std::string& plan, const std::string& ack, const std::string& journal) {
         return r.vd({"route", r.home + "/Routed", "--execute", "--plan", plan, "--journal", journal, "--approved-by",
                      "ana", "--approval-ack", ack});
       }},
      {"the structure plan", "Backup/notes-old.dat", "Docs/notes.txt",
       [](Road& r) {
         return planned(r, "structure-plan", {"structure-plan", "--include-review", "--destination-root", r.home});
       },
       execute},
  };
}

// Where the file of `name` (below the home) has its other name now.
std::string other_name_of(const std::string& home, const std::string& name) {
  struct stat file {};
  if (::lstat((home + "/" + name).c_str(), &file) != 0) return "";
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    struct stat st {};
    const std::string rel = fs::relative(entry.path(), home).string();
    if (rel != name && ::lstat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino) {
      return rel;
    }
  }
  return "";
}

// A fresh home holding each mover's file under its two names, the far side
// and the runs' files gone; the tree as it starts.
Tree lay_out(Road& r, const std::vector<Mover>& movers) {
  for (const std::string& dir : {r.home, r.far + "/q", r.far + "/tier"}) fs::remove_all(dir);
  for (const auto& entry : fs::directory_iterator(r.out)) {
    if (entry.path().filename().string().find("journal") != std::string::npos) fs::remove_all(entry.path());
  }
  for (const Mover& m : movers) {
    write_file(r.home + "/" + m.moved, "one file, two names: " + m.name + "\n");
    ::chmod((r.home + "/" + m.moved).c_str(), 0640);
    // Laid out again for each road as it was when the plans were made:
    // an offload copies a file only as it was planned, times included.
    const struct timespec planned[2] = {{1767225600, 0}, {1767225600, 0}};
    ::utimensat(AT_FDCWD, (r.home + "/" + m.moved).c_str(), planned, 0);
    fs::create_directories(fs::path(r.home + "/" + m.other).parent_path());
    fs::create_hard_link(r.home + "/" + m.moved, r.home + "/" + m.other);
  }
  return snapshot(r.home);
}

std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Each mover (in turn) and a quarantine or an offload to the other file
// system over both names of every file, in either order (a quarantine
// leaves nothing to move, so it comes last), rolled back in either order
// and then each once more.
TEST(RoundTrips, AMovingRunAndARunOnAnotherFileSystemRollBackInEitherOrder) {
  ProgramTree t;
  const std::string base = t / "road";
  fs::create_directories(base + "/home");
  fs::create_directories(base + "/out");
  Road road{t, base + "/home", base + "/far", base + "/out", {}};
  auto found = in_namespace(road.far, base + "/report", [&] {
    Road& r = road;
    const std::vector<Mover> ms = movers();
    // Every plan is made once, from the home as it starts, and run over
    // the same home laid out again for each road.
    lay_out(r, ms);
    r.found.said(r.vd({"scan", r.home, "--output", r.out + "/summary.json", "--db", r.out + "/graph.vorn", "--mode",
                       "full"}),
                 0, {}, "scan");
    std::vector<std::pair<std::string, std::string>> plans;
    for (const Mover& m : ms) plans.push_back(m.plan(r));
    std::map<bool, std::pair<std::string, std::string>> offload_plans;  // by whether the movers ran first
    const auto journal_of = [&](std::size_t k) { return r.out + fmt::format("/mover-{}-journal.json", k); };
    const std::string far_journal = r.out + "/far-journal.json";
    for (const bool quarantine : {true, false}) {
      for (const bool movers_first : {true, false}) {
        if (quarantine && !movers_first) continue;
        for (const bool far_back_first : {true, false}) {
          const std::string road_name = fmt::format(
              "the movers {} {}, {} rolled back first", movers_first ? "then" : "after",
              quarantine ? "a quarantine on another file system" : "an offload to another file system",
              far_back_first ? "the far run" : "the movers");
          const Tree before = lay_out(r, ms);
          // The far run over both names of each file as they are then.
          std::vector<std::string> far_names;
          const auto far_run = [&] {
            far_names.clear();
            for (const Mover& m : ms) {
              const std::string placed = other_name_of(r.home, m.other);
              r.found.expect(!placed.empty(), road_name + ": a name of " + m.other);
              far_names.push_back(r.home + "/" + placed);
              far_names.push_back(r.home + "/" + m.other);
            }
            if (quarantine) {
              std::vector<plan::PlannedAction> actions;
              for (const std::string& n : far_names) actions.push_back(action(ActionType::Quarantine, n, r.far + "/q" + n));
              r.found.said(r.execute(sealed_plan(actions), far_journal), 0, {"8 succeeded"}, road_name + ": quarantine");
              return;
            }
            auto& [plan, ack] = offload_plans[movers_first];
            if (plan.empty()) {
              plan = r.out + (movers_first ? "/offload-after.json" : "/offload-before.json");
              const ProgramRun made = r.vd({"offload-plan", "--dest-root", r.far + "/tier", "--relative-to", r.home,
                                            "--output", plan, "--sources", joined(far_names)});
              r.found.said(made, 0, {}, road_name + ": offload-plan");
              ack = ack_in(made);
            }
            r.found.said(r.vd({"offload-copy", "--plan", plan, "--journal", far_journal, "--approved-by", "ana",
                               "--approval-ack", ack}),
                         0, {}, road_name + ": offload-copy");
            r.found.said(r.vd({"offload-verify", "--journal", far_journal, "--plan", plan}), 0, {},
                         road_name + ": offload-verify");
          };
          const auto far_back = [&] {
            return quarantine ? r.rollback(far_journal) : r.vd({"offload-rollback", "--journal", far_journal});
          };
          const auto movers_run = [&] {
            for (std::size_t k = 0; k < ms.size(); ++k) {
              const ProgramRun ran = ms[k].run(r, plans[k].first, plans[k].second, journal_of(k));
              r.found.said(ran, 0, {}, road_name + ": " + ms[k].name);
              r.found.expect(!exec_test::exists(r.home + "/" + ms[k].moved),
                             road_name + ": " + ms[k].name + " moved " + ms[k].moved);
            }
          };
          const auto movers_back = [&](const std::string& when) {
            for (std::size_t k = 0; k < ms.size(); ++k) {
              r.found.said(r.rollback(journal_of(k)), 0, {"Rollback complete: 1 restored"},
                           road_name + ": the rollback of " + ms[k].name + when);
            }
          };
          if (movers_first) {
            movers_run();
            far_run();
          } else {
            far_run();
            movers_run();
          }
          // An offload's source another run took away is left, named, and
          // nothing is written in its place.
          const auto left_of = [&](bool placed) {
            std::vector<std::string> texts = {"no eviction of this run removed it", "nothing is written in its place"};
            for (const Mover& m : ms) {
              texts.push_back("left: " + (placed ? far_names[2 * static_cast<std::size_t>(&m - ms.data())]
                                                 : r.home + "/" + m.moved));
            }
            return texts;
          };
          const std::string far_name = road_name + ": the far run's rollback";
          if (far_back_first) {
            if (quarantine) {
              r.found.said(far_back(), 0, {"Rollback complete: 8 restored"}, far_name);
            } else if (movers_first) {
              r.found.said(far_back(), 0, {"already in place=8"}, far_name);
            } else {
              r.found.said(far_back(), 1, left_of(false), far_name);
            }
            movers_back("");
          } else if (quarantine) {
            // The names they moved are in the quarantine: each is named,
            // and purge, which never ran, is not spoken of.
            for (std::size_t k = 0; k < ms.size(); ++k) {
              const ProgramRun refused = r.rollback(journal_of(k));
              r.found.said(refused, 4,
                           {"0 restored, 1 not restored; put each file back as it was (or out of the way)",
                            "neither it nor " + far_names[2 * k] + " exists"},
                           road_name + ": the rollback of " + ms[k].name);
              r.found.expect(refused.err.find("purge") == std::string::npos,
                             road_name + ": the rollback of " + ms[k].name + " speaks of purge: " + refused.err);
            }
            r.found.said(far_back(), 0, {"Rollback complete: 8 restored"}, far_name);
            movers_back(", again");
          } else {
            movers_back("");
            if (movers_first) {
              r.found.said(far_back(), 1, left_of(true), far_name);
            } else {
              r.found.said(far_back(), 0, {"already in place=8"}, far_name);
            }
          }
          r.found.same_tree(before, r.home, road_name + ": after both rollbacks");
          r.found.said(far_back(), 0, {}, road_name + ": the far run's rollback again");
          for (std::size_t k = 0; k < ms.size(); ++k) {
            r.found.said(r.rollback(journal_of(k)), 0, {"Rollback complete: 0 restored"},
                         road_name + ": the rollback of " + ms[k].name + " again");
          }
          r.found.same_tree(before, r.home, road_name + ": after each rollback again");
        }
      }
    }
    return r.found.lines();
  });
  if (!found) GTEST_SKIP() << "no mount namespace with a tmpfs can be made here (not root, or no namespaces)";
  EXPECT_EQ(*found, "");
}

// The built program started under strace with `env` added (the
// program's signing key and home, no leak check under a tracer), its output
// to `out`; the tracer's process.
pid_t start_traced(const ProgramTree& t, const std::vector<std::string>& tracer, const std::vector<std::string>& args,
                   const std::string& out) {
  vd_test::ChildSpec spec;
  spec.argv = tracer;
  spec.argv.push_back(exec_test::kProgram);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = vd_test::environment_with(
      {"VD_SIGNING_KEY_FILE=" + t.key_path(), "HOME=" + t / "user", "ASAN_OPTIONS=detect_leaks=0"});
  spec.out = vd_test::ChildStream::file(out);
  spec.err = vd_test::ChildStream::same_as_output();
  return vd_test::start_child(spec);
}

// The process the trace says a signal stopped ("{pid} --- stopped by
// SIGSTOP ---"), once it says so; none when the tracer ended first or the
// generous bound passed.
std::optional<pid_t> stopped_in(const std::string& trace, pid_t tracer) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < until) {
    std::istringstream lines(exec_test::exists(trace) ? read_file(trace) : "");
    for (std::string line; std::getline(lines, line);) {
      if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) return std::stoi(line);
    }
    int status = 0;
    if (::waitpid(tracer, &status, WNOHANG) == tracer) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(RoundTrips, AHardLinkRunMadeWhileAQuarantineIsStoppedLeavesItsLinksInPlace) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  constexpr int kFiles = 6;
  constexpr int kMovedBeforeTheStop = 2;
  for (const bool quarantine_back_first : {true, false}) {
    SCOPED_TRACE(quarantine_back_first ? "the quarantine rolled back first" : "the hard links rolled back first");
    ProgramTree t;
    const std::string home = t / "home";
    const std::string out = t / "out";
    fs::create_directories(out);
    std::vector<plan::PlannedAction> quarantined;
    std::vector<plan::PlannedAction> linked;
    for (int n = 1; n <= kFiles; ++n) {
      const std::string kept = home + fmt::format("/Docs/n{} copy.txt", n);
      const std::string dup = home + fmt::format("/Downloads/n{}.txt.bak", n);
      write_file(kept, fmt::format("note {}\n", n));
      write_file(dup, fmt::format("note {}\n", n));
      auto a = action(ActionType::Quarantine, dup, out + "/q" + dup);
      a.preconditions.push_back("kept_copy:" + kept);
      a.preconditions.push_back("kept_copy_blake3:" + exec_test::b3(fmt::format("note {}\n", n)));
      a.preconditions.push_back("kept_copy_match:exact");
      quarantined.push_back(std::move(a));
      if (n > kMovedBeforeTheStop) linked.push_back(action(ActionType::Hardlink, kept, dup));
    }
    const Tree before = snapshot(home);
    const auto quarantine = sealed_plan(quarantined);
    auto links = sealed_plan(linked);
    links.plan_id = "0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";
    ASSERT_TRUE(links.seal_checksum().has_value());

    // The quarantine stops (SIGSTOP) once it has moved two files: the
    // others were checked, hashed and recorded in progress before.
    const std::string trace = out + "/trace.txt";
    const std::string q_journal = out + "/quarantine-journal.json";
    const pid_t tracer = start_traced(
        t,
        {"/usr/bin/strace", "-f", "-o", trace, "-P", home + "/Downloads", "-e", "trace=renameat2", "-e",
         fmt::format("inject=renameat2:signal=SIGSTOP:when={}", kMovedBeforeTheStop)},
        {"execute", "--plan", t.write_plan(quarantine, "quarantine-plan.json"), "--journal", q_journal,
         "--approved-by", "ana", "--approval-ack", *exec::executor::required_acknowledgement_for_plan(quarantine)},
        out + "/quarantine.out");
    ASSERT_GT(tracer, 0);
    const std::optional<pid_t> stopped = stopped_in(trace, tracer);
    if (!stopped) {
      ::kill(tracer, SIGKILL);
      ::waitpid(tracer, nullptr, 0);
      const std::string said = read_file(out + "/quarantine.out");
      if (said.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace not permitted: " << said;
      FAIL() << "the quarantine never stopped: " << said << read_file(trace);
    }
    // Meanwhile a hard-link run makes the duplicates not yet moved names of
    // their kept copies.
    const std::string l_journal = out + "/links-journal.json";
    const ProgramRun linking =
        t.run({"execute", "--plan", t.write_plan(links, "links-plan.json"), "--journal", l_journal, "--approved-by",
               "ana", "--approval-ack", *exec::executor::required_acknowledgement_for_plan(links)},
              {}, {"HOME=" + t / "user"});
    ::kill(*stopped, SIGCONT);
    int status = 0;
    ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
    EXPECT_EQ(linking.status, 0) << linking.out << linking.err;
    EXPECT_NE((linking.out + linking.err).find(fmt::format("{} succeeded", kFiles - kMovedBeforeTheStop)),
              std::string::npos)
        << linking.out << linking.err;

    // Each name linked since it was checked stays where it is, named.
    const std::string said = read_file(out + "/quarantine.out");
    EXPECT_NE(said.find(fmt::format("{} succeeded, {} failed", kMovedBeforeTheStop, kFiles - kMovedBeforeTheStop)),
              std::string::npos)
        << said;
    for (int n = kMovedBeforeTheStop + 1; n <= kFiles; ++n) {
      const std::string dup = home + fmt::format("/Downloads/n{}.txt.bak", n);
      EXPECT_TRUE(exec_test::exists(dup)) << dup;
      EXPECT_NE(said.find(fmt::format("quarantine refused: {} is one file with its kept copy {}/Docs/n{} copy.txt now",
                                      dup, home, n)),
                std::string::npos)
          << said;
    }
    const auto back = [&](const std::string& journal, const std::string& restored, const std::string& which) {
      const ProgramRun r = t.run({"rollback", "--journal", journal}, {}, {"HOME=" + t / "user"});
      EXPECT_EQ(r.status, 0) << which << ": " << r.out << r.err;
      EXPECT_NE(r.err.find("Rollback complete: " + restored + " restored"), std::string::npos) << which << ": " << r.err;
    };
    const std::string moved = std::to_string(kMovedBeforeTheStop);
    const std::string relinked = std::to_string(kFiles - kMovedBeforeTheStop);
    if (quarantine_back_first) {
      back(q_journal, moved, "the quarantine's rollback");
      back(l_journal, relinked, "the hard links' rollback");
    } else {
      back(l_journal, relinked, "the hard links' rollback");
      back(q_journal, moved, "the quarantine's rollback");
    }
    EXPECT_EQ(snapshot(home), before) << exec_test::roads::shown(snapshot(home)) << "\nwas:"
                                      << exec_test::roads::shown(before);
  }
}

}  // namespace
