#include "exec/simulation.h"

#include "exec/engine.h"

#include <gtest/gtest.h>

#include "exec_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "kit/hold_mark.h"
#include "kit/unique_fd.h"
#include "support/child_process.h"

namespace {

using exec::executor::simulate_plan;
using exec::executor::simulation_debug_text;
using exec::executor::simulation_to_json;
using exec_test::action;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

policy::SacredPathConfig sacred() {
  policy::SacredPathConfig c;
  c.patterns = {"**/.ssh/**"};
  c.database_extensions = {"db"};
  return c;
}

std::vector<std::string> kinds_of(const exec::executor::SimulationResult& r) {
  std::vector<std::string> kinds;
  for (const auto& i : r.issues) kinds.emplace_back(exec::executor::issue_kind_name(i.kind));
  return kinds;
}

TEST(Simulation, ReportsEachProblemOfEachActionInOrder) {
  vd_test::TempDir dir;
  write_file(dir / "src/a.txt", "a");
  write_file(dir / "src/b.txt", "b");
  write_file(dir / "dst/taken.txt", "t");
  write_file(dir / "src/keys.db", "k");
  const auto plan = sealed_plan({
      action(ActionType::Move, dir / "src/a.txt", dir / "dst/new/deep/a.txt", "ok"),  // missing parents are fine
      action(ActionType::Move, dir / "src/b.txt", dir / "dst/taken.txt", "collide"),
      action(ActionType::Copy, dir / "src/gone.txt", std::nullopt, "copy"),
      action(ActionType::Quarantine, dir / "src/keys.db", dir / "q/keys.db", "sacred"),
  });
  auto r = simulate_plan(plan, sacred());
  EXPECT_FALSE(r.would_succeed);
  EXPECT_EQ(kinds_of(r), (std::vector<std::string>{"PathCollision", "UnsupportedOperation", "SourceMissing",
                                                   "MissingTarget", "SacredPathViolation", "SacredPathViolation"}));
  EXPECT_EQ(r.issues[0].path, dir / "dst/taken.txt");
  EXPECT_EQ(r.issues[1].operation, ActionType::Copy);
  EXPECT_EQ(r.issues[1].filesystem, "native");
  EXPECT_EQ(r.issues[5].path, dir / "q/keys.db");
}

// A plan written before a folder became protected, or by hand, meets the
// planners' rule: no source or target in or below an application bundle or
// a Git working tree.
TEST(Simulation, SourcesAndTargetsBelowProtectedFoldersAreViolations) {
  vd_test::TempDir dir;
  write_file(dir / "Foo.app/Contents/MacOS/Foo", "app");
  write_file(dir / "proj/.git/HEAD", "ref");
  write_file(dir / "proj/src/main.py", "py");
  write_file(dir / "loose.txt", "l");
  const auto plan = sealed_plan({
      action(ActionType::Move, dir / "Foo.app/Contents/MacOS/Foo", dir / "out/Foo", "app"),
      action(ActionType::Move, dir / "proj/src/main.py", dir / "out/main.py", "repo"),
      action(ActionType::Move, dir / "loose.txt", dir / "proj/src/loose.txt", "into-repo"),
  });
  auto r = simulate_plan(plan, {});
  ASSERT_EQ(kinds_of(r), (std::vector<std::string>{"SacredPathViolation", "SacredPathViolation",
                                                   "SacredPathViolation"}));
  EXPECT_EQ(r.issues[0].path, dir / "Foo.app/Contents/MacOS/Foo");
  EXPECT_EQ(r.issues[1].path, dir / "proj/src/main.py");
  EXPECT_EQ(r.issues[2].path, dir / "proj/src/loose.txt");
}

// A plan made from a graph that still held the program's own files, or
// written by hand, is refused before anything moves: moving the signing
// key, a database or another run's journal would leave runs that cannot be
// rolled back. So are the files a quarantine or an offload holds, and
// those of the structure styles' quarantine folder. A hard link onto one is
// refused alike; the operator's file that only looks like one moves, and so
// does one beside a mark copied from a held folder.
TEST(Simulation, TheProgramsOwnFilesAreNeverMoved) {
  vd_test::TempDir dir;
  write_file(dir / "home/.config/vantrel-dorrik/signing_key.json", "{}");
  write_file(dir / "home/g.vorn", std::string("vorn\x1A\x0A\xA9\x0D\x0A", 9));
  write_file(dir / "home/inbox/a.txt", "quarantined");
  write_file(dir / "home/Sorted/.vantrel-quarantine/b.txt", "put aside");
  write_file(dir / "home/mine/j.json", "[]");
  write_file(dir / "home/mine/copy", "{}");
  // A quarantine run holds a.txt, sealed and marked as the program's runs are.
  exec_test::SealingSink sink(dir / "key.json");
  const std::string held = dir / "home/q" + dir / "home/inbox/a.txt";
  auto quarantined = exec::executor::execute_approved_plan(
      exec_test::approve(sealed_plan({action(ActionType::Quarantine, dir / "home/inbox/a.txt", held)})),
      dir / "home/runs/j.json", {}, sink, {});
  ASSERT_TRUE(quarantined.has_value()) << quarantined.error().display();
  std::filesystem::copy(dir / "home/q", dir / "home/backup-of-q", std::filesystem::copy_options::recursive);
  const auto plan = sealed_plan({
      action(ActionType::Move, dir / "home/.config/vantrel-dorrik/signing_key.json", dir / "home/R/key.json", "key"),
      action(ActionType::Move, dir / "home/runs/j.json", dir / "home/R/j.json", "journal"),
      action(ActionType::Move, dir / "home/runs/j.json.sig", dir / "home/R/j.json.sig", "seal"),
      action(ActionType::Move, dir / "home/g.vorn", dir / "home/R/g.vorn", "db"),
      action(ActionType::Move, held, dir / "home/R/a.txt", "quarantined"),
      action(ActionType::Move, dir / "home/Sorted/.vantrel-quarantine/b.txt", dir / "home/R/b.txt", "style"),
      action(ActionType::Move, dir / "home/mine/j.json", dir / "home/R/mine.json", "mine"),
      action(ActionType::Move, dir / "home/backup-of-q" + dir / "home/inbox/a.txt", dir / "home/R/a2.txt", "backup"),
  });
  auto r = simulate_plan(plan, {});
  EXPECT_FALSE(r.would_succeed);
  ASSERT_EQ(kinds_of(r), std::vector<std::string>(6, "UnsupportedOperation"));
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r.issues[i].action_id, plan.actions[i].action_id);
    EXPECT_NE(r.issues[i].filesystem.find("is one of the program's own files"), std::string::npos)
        << r.issues[i].filesystem;
  }
  const auto linked = sealed_plan(
      {action(ActionType::Hardlink, dir / "home/mine/copy", dir / "home/.config/vantrel-dorrik/signing_key.json",
              "link")});
  EXPECT_EQ(kinds_of(simulate_plan(linked, {})).front(), "UnsupportedOperation");
}

TEST(Simulation, CaseConflictsPairEachTargetWithThePreviousOne) {
  vd_test::TempDir dir;
  for (auto n : {"1", "2", "3"}) write_file(dir / n, n);
  const auto plan = sealed_plan({action(ActionType::Move, dir / "1", dir / "d/Photo.JPG"),
                                 action(ActionType::Move, dir / "2", dir / "d/photo.jpg"),
                                 action(ActionType::Move, dir / "3", dir / "d/PHOTO.jpg")});
  auto r = simulate_plan(plan, {});
  ASSERT_EQ(kinds_of(r), (std::vector<std::string>{"CaseConflict", "CaseConflict"}));
  EXPECT_EQ(r.issues[0].path_a, dir / "d/Photo.JPG");
  EXPECT_EQ(r.issues[0].path_b, dir / "d/photo.jpg");
  EXPECT_EQ(r.issues[1].path_a, dir / "d/photo.jpg");
  EXPECT_EQ(r.issues[1].path_b, dir / "d/PHOTO.jpg");
}

TEST(Simulation, ParentChecksAndHardlinkRules) {
  vd_test::TempDir dir;
  write_file(dir / "a", "same");
  write_file(dir / "b", "same");
  write_file(dir / "c", "c");
  write_file(dir / "locked/x", "x");
  ::chmod((dir / "locked").c_str(), 0555);
  const auto plan = sealed_plan({
      action(ActionType::Move, dir / "a", "no-such-folder-here/a", "relative"),
      action(ActionType::Move, dir / "c", dir / "locked/sub/c", "readonly"),
      action(ActionType::Hardlink, dir / "a", dir / "b", "link-existing-target"),
      action(ActionType::Hardlink, dir / "a", dir / "missing", "link-missing"),
  });
  auto r = simulate_plan(plan, {});
  ::chmod((dir / "locked").c_str(), 0755);
  ASSERT_EQ(kinds_of(r), (std::vector<std::string>{"MissingParent", "ParentNotWritable", "SourceMissing"}));
  EXPECT_EQ(r.issues[0].path, "no-such-folder-here");
  EXPECT_EQ(r.issues[1].path, dir / "locked");
  EXPECT_EQ(r.issues[2].path, dir / "missing");
}

// Execution would stop part way at the later of two actions that move one
// file or put two files at one place, after the earlier had moved: the
// simulation refuses such a plan before anything moves. Many hard links
// to one kept file are fine.
TEST(Simulation, OneFileMovedTwiceOrTwoFilesToOnePlaceAreRefused) {
  vd_test::TempDir dir;
  for (auto n : {"a", "b", "k", "d1", "d2"}) write_file(dir / n, "same");
  const auto plan = sealed_plan({
      action(ActionType::Move, dir / "a", dir / "out/a", "first"),
      action(ActionType::Move, dir / "./a", dir / "out/a2", "same-source"),
      action(ActionType::Move, dir / "b", dir / "out/./a", "same-target"),
  });
  auto r = simulate_plan(plan, {});
  EXPECT_FALSE(r.would_succeed);
  ASSERT_EQ(kinds_of(r), (std::vector<std::string>{"SourceMissing", "PathCollision"}));
  EXPECT_EQ(r.issues[0].action_id, "same-source");
  EXPECT_EQ(r.issues[1].action_id, "same-target");

  auto links = simulate_plan(sealed_plan({action(ActionType::Hardlink, dir / "k", dir / "d1"),
                                          action(ActionType::Hardlink, dir / "k", dir / "d2")}),
                             {});
  EXPECT_TRUE(links.would_succeed) << simulation_debug_text(links);
}

// Execution refuses anything at a target, a link that leads nowhere too
// (a rename never replaces): the simulation must refuse it before anything
// moves, rather than let the run stop part way. The second action would
// have moved before the first stopped the run.
TEST(Simulation, ADanglingLinkAtATargetIsACollision) {
  vd_test::TempDir dir;
  for (auto n : {"src/a", "src/b", "keep", "dup"}) write_file(dir / n, "same");
  const std::string kept_b = dir / "q" + dir / "src/b";  // where quarantine keeps src/b
  for (const std::string& link : {dir / "out/a", kept_b, dir / "dup2"}) {
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    std::filesystem::create_symlink(dir / "nowhere", link);
  }
  struct Case {
    plan::ActionPlan plan;
    std::vector<std::string> kinds;  // the collision last
    std::string path;
  };
  const Case cases[] = {
      {sealed_plan({action(ActionType::Move, dir / "src/b", dir / "out/b"),
                    action(ActionType::Move, dir / "src/a", dir / "out/a", "dangling")}),
       {"PathCollision"}, dir / "out/a"},
      // A link in a quarantine is not the program's: the folder is not one
      // of its own either.
      {sealed_plan({action(ActionType::Quarantine, dir / "src/b", kept_b, "dangling")}),
       {"UnsupportedOperation", "PathCollision"}, kept_b},
      {sealed_plan({action(ActionType::Hardlink, dir / "keep", dir / "dup"),
                    action(ActionType::Hardlink, dir / "keep", dir / "dup2", "dangling")}),
       {"SourceMissing"}, dir / "dup2"},
  };
  for (const Case& c : cases) {
    auto r = simulate_plan(c.plan, {});
    ASSERT_EQ(kinds_of(r), c.kinds) << simulation_debug_text(r);
    EXPECT_EQ(r.issues.back().action_id, "dangling");
    EXPECT_EQ(r.issues.back().path, c.path);
  }
  // And so the run is refused with every file still in its place.
  exec_test::RecordingSink sink;
  auto run = exec::executor::execute_approved_plan(exec_test::approve(cases[0].plan), dir / "j.json", {}, sink, {});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, exec::executor::ExecutionErrorKind::SimulationFailed);
  EXPECT_TRUE(exec_test::exists(dir / "src/b"));
  EXPECT_FALSE(exec_test::exists(dir / "out/b"));
}

TEST(Simulation, CrossDeviceHardlinkIsUnsupported) {
  vd_test::TempDir here;
  vd_test::TempDir shm("vd-exec", "/dev/shm");
  struct stat a {}, b {};
  if (!shm.ok() || ::stat(here.path().c_str(), &a) != 0 || ::stat(shm.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  write_file(here / "p", "x");
  write_file(shm / "s", "x");
  auto r = simulate_plan(sealed_plan({action(ActionType::Hardlink, here / "p", shm / "s")}), {});
  ASSERT_EQ(kinds_of(r), std::vector<std::string>{"UnsupportedOperation"});
  EXPECT_TRUE(r.issues[0].filesystem.starts_with("cross-device hardlink refused (src_dev="));
}

// A file another process holds open for writing now, which execute leaves
// in place: the simulation an operator reads names it and the process (a
// hard link's duplicate as much as a moved file), as /proc shows it, and
// disturbs nothing; execution's own simulation leaves it to the action.
TEST(Simulation, AFileOpenForWritingIsNamedWithItsWriter) {
  vd_test::TempDir dir;
  write_file(dir / "src/held.log", "x");
  write_file(dir / "src/free.txt", "free");
  write_file(dir / "keep/k.txt", "x");
  int ready[2];
  int done[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  const std::string held = dir / "src/held.log";
  const pid_t writer = vd_test::start_plain_child([&] {
    ::close(ready[0]);
    ::close(done[1]);
    const int fd = ::open(held.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    char c = fd >= 0 ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) return 1;
    (void)::read(done[0], &c, 1);
    return 0;
  });
  ASSERT_GE(writer, 0);
  ::close(ready[1]);
  ::close(done[0]);
  char c = 'n';
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const std::string said = (dir / "src/held.log") + " is open for writing by process " + std::to_string(writer);
  const auto plan = sealed_plan({action(ActionType::Move, dir / "src/held.log", dir / "dst/held.log", "held"),
                                 action(ActionType::Move, dir / "src/free.txt", dir / "dst/free.txt", "free")});
  const auto links = sealed_plan({action(ActionType::Hardlink, dir / "keep/k.txt", dir / "src/held.log", "dup")});
  const auto before = exec_test::read_file(dir / "src/held.log");
  for (const auto* p : {&plan, &links}) {
    auto r = simulate_plan(*p, {});
    ASSERT_EQ(kinds_of(r), std::vector<std::string>{"UnsupportedOperation"});
    EXPECT_EQ(r.issues[0].action_id, p->actions[0].action_id);
    EXPECT_TRUE(r.issues[0].filesystem.starts_with(said)) << r.issues[0].filesystem;
    EXPECT_NE(r.issues[0].filesystem.find(" now; execute leaves it in place"), std::string::npos);
    EXPECT_TRUE(simulate_plan(*p, {}, nullptr, exec::executor::Contents::kLeftToExecution).issues.empty());
  }
  ::close(done[1]);
  ::close(ready[0]);
  vd_test::wait_child(writer);
  EXPECT_EQ(exec_test::read_file(dir / "src/held.log"), before);
  EXPECT_TRUE(simulate_plan(plan, {}).would_succeed);
}

TEST(Simulation, EmptyPlanSucceedsAndRenderingsHaveTheirShape) {
  auto empty = simulate_plan(sealed_plan({}), {});
  EXPECT_TRUE(empty.would_succeed);
  EXPECT_EQ(simulation_to_json(empty),
            "{\n  \"plan_id\": \"5b8e2f44-8f0e-4c1a-9d3e-2a6f1c0b7d11\",\n  \"issues\": [],\n  \"would_succeed\": true\n}");

  exec::executor::SimulationResult r;
  r.plan_id = "p";
  r.would_succeed = false;
  exec::executor::SimulationIssue collision;
  collision.kind = exec::executor::IssueKind::PathCollision;
  collision.action_id = "a1";
  collision.path = "/x \"y\"";
  exec::executor::SimulationIssue space;
  space.kind = exec::executor::IssueKind::InsufficientSpace;
  space.needed_bytes = 10;
  space.available_bytes = 3;
  r.issues = {collision, space};
  EXPECT_EQ(simulation_to_json(r),
            "{\n  \"plan_id\": \"p\",\n  \"issues\": [\n    {\n      \"PathCollision\": {\n        \"action_id\": \"a1\",\n"
            "        \"path\": \"/x \\\"y\\\"\"\n      }\n    },\n    {\n      \"InsufficientSpace\": {\n"
            "        \"needed_bytes\": 10,\n        \"available_bytes\": 3\n      }\n    }\n  ],\n"
            "  \"would_succeed\": false\n}");
  EXPECT_EQ(simulation_debug_text(r),
            "SimulationResult { plan_id: \"p\", issues: [PathCollision { action_id: \"a1\", path: \"/x \\\"y\\\"\" }, "
            "InsufficientSpace { needed_bytes: 10, available_bytes: 3 }], would_succeed: false }");
}

// The lines name each issue's action by its id, in the issues' order, even
// when every action of a large plan has an issue (a volume not mounted).
TEST(Simulation, IssueLinesNameEachIssuesAction) {
  const auto plan = sealed_plan({
      action(ActionType::Move, "/v/a.txt", "/w/a.txt", "a"),
      action(ActionType::Move, "/v/b.txt", "/w/b.txt", "b"),
  });
  auto issue = [](std::string id, exec::executor::IssueKind kind) {
    exec::executor::SimulationIssue i;
    i.action_id = std::move(id);
    i.kind = kind;
    i.path = "/v/x";
    return i;
  };
  exec::executor::SimulationResult r;
  r.issues = {issue("b", exec::executor::IssueKind::PathCollision),
              issue("gone", exec::executor::IssueKind::SourceMissing),
              issue("a", exec::executor::IssueKind::SourceMissing)};
  const std::string expected =
      "  /v/b.txt -> /w/b.txt: something already exists at the target (PathCollision)\n"
      "  action gone: /v/x does not exist (SourceMissing)\n"
      "  /v/a.txt -> /w/a.txt: /v/x does not exist (SourceMissing)";
  EXPECT_EQ(exec::executor::simulation_issue_lines(r, plan), expected);
  EXPECT_EQ(exec::executor::simulation_issue_line(r.issues[2], plan), expected.substr(expected.rfind('\n') + 1 + 2));
  EXPECT_EQ(exec::executor::simulation_issue_lines({}, plan), "");
}

}  // namespace
