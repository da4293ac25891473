// A quarantine onto another file system killed before each of its changes,
// then a scan of the folder holding both the files and the quarantine (a
// tmpfs mounted in it, in a mount namespace of the test's own): the files
// it scans and the ones its left-out lines count are every file there is
// (the folder's mark and its lock aside), and a file the run set aside
// beside its old name, between placing its copy and removing it, is named
// with the run's journal and the command that puts it back. Once that
// command ran, the scan counts every file again and leaves nothing out.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec/approval.h"
#include "exec/program_fixture.h"
#include "support/kill_sweep.h"
#include "support/mount_namespace.h"

namespace {

namespace fs = std::filesystem;
using exec_test::ProgramRun;
using exec_test::ProgramTree;

// Every regular file below `folder` but a folder's mark and its lock.
std::size_t files_below(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().filename();
    n += e.symlink_status().type() == fs::file_type::regular && name != ".vantrel-dorrik-hold" &&
         name != ".vantrel-dorrik-hold.lock";
  }
  return n;
}

// What a scan's standard error says it described and left out.
struct Counted {
  std::size_t scanned = 0;
  std::size_t left_out = 0;
};
Counted counted(const std::string& err) {
  Counted c;
  if (const auto at = err.find("Scanned "); at != std::string::npos) c.scanned = std::stoul(err.substr(at + 8));
  for (auto at = err.find("left out: "); at != std::string::npos; at = err.find("left out: ", at + 1)) {
    c.left_out += std::stoul(err.substr(at + 10));
  }
  return c;
}

TEST(KillSweep, AScanAfterAQuarantineOntoAnotherFileSystemCutShortCountsOrNamesEveryFile) {
  ProgramTree t;
  const fs::path home = t / "home";
  const fs::path q = home / "Q";
  const std::string journal = t / "run/journal.json";
  const std::vector<std::pair<std::string, std::string>> files = {
      {home / "src/a.txt", std::string(3000, 'a')}, {home / "src/sub/b.txt", std::string(5000, 'b')}};
  const auto lay_out = [&] {
    fs::remove_all(home / "src");
    for (const auto& [path, content] : files) exec_test::write_file(path, content);
    exec_test::write_file(home / "kept.txt", "not in the plan");
    for (const auto& e : fs::directory_iterator(q)) fs::remove_all(e.path());
    fs::remove_all(t / "run");
  };
  fs::create_directories(q);
  lay_out();
  std::vector<plan::PlannedAction> actions;
  for (const auto& [path, content] : files) {
    actions.push_back(exec_test::action(plan::ActionType::Quarantine, path, q.native() + path));
  }
  const plan::ActionPlan p = exec_test::sealed_plan(actions);
  const std::string plan = t.write_plan(p);
  const std::string ack = *exec::executor::required_acknowledgement_for_plan(p);
  const std::string scan_out = t / "out";
  const auto scan = [&] {
    fs::remove_all(scan_out);
    fs::create_directories(scan_out);
    return t.run({"scan", home, "--mode", "metadata", "--db", scan_out + "/g.vorn", "--output", scan_out + "/s.md"});
  };

  int set_aside_points = 0;
  const std::optional<std::string> ran = vd_test::in_mount_namespace([&]() -> std::string {
    if (::mount("vd-far", q.c_str(), "tmpfs", 0, "mode=0755") != 0) return "no tmpfs";
    vd_test::KillSweep sweep;
    sweep.trace_file = t / "trace.txt";
    sweep.min_points = files.size() + 1;
    sweep.prepare = lay_out;
    sweep.run = [&](const std::vector<std::string>& prefix) {
      const ProgramRun r = t.run({"execute", "--plan", plan, "--journal", journal, "--approved-by", "ana",
                                  "--approval-ack", ack},
                                 prefix, {"ASAN_OPTIONS=detect_leaks=0"});
      return vd_test::SweepRun{r.status, r.signal, r.err};
    };
    sweep.check = [&](const vd_test::KillPoint& point) {
      const std::string where = point.where();
      const std::size_t there = files_below(home);
      const ProgramRun scanned = scan();
      ASSERT_EQ(scanned.status, 0) << where << "\n" << scanned.err;
      const Counted c = counted(scanned.err);
      EXPECT_EQ(c.scanned + c.left_out, there) << where << "\n" << scanned.err;
      const std::string summary = exec_test::read_file(scan_out + "/s.md");
      // An original the run set aside beside its old name.
      for (const auto& e : fs::recursive_directory_iterator(home / "src")) {
        const std::string name = e.path().filename();
        if (!name.starts_with('.') || !name.ends_with(".tmp")) continue;
        ++set_aside_points;
        const std::string said = fmt::format("{}, set aside by the run of journal {} as it moved it to another file "
                                             "system; `vantrel-dorrik rollback {}` puts it back",
                                             fs::relative(e.path(), home).native(), journal, journal);
        EXPECT_NE(scanned.err.find(said), std::string::npos) << where << "\n" << scanned.err;
        EXPECT_NE(summary.find(said), std::string::npos) << where << "\n" << summary;
      }
      if (!exec_test::exists(journal)) return;
      const ProgramRun back = t.run({"rollback", journal});
      ASSERT_EQ(back.status, 0) << where << "\n" << back.err;
      for (const auto& [path, content] : files) EXPECT_EQ(exec_test::read_file(path), content) << where;
      const ProgramRun again = scan();
      EXPECT_EQ(again.err.find("left out: "), std::string::npos) << where << "\n" << again.err;
      EXPECT_EQ(counted(again.err).scanned, files_below(home)) << where << "\n" << again.err;
    };
    vd_test::run_kill_sweep(sweep);
    return "";
  });
  if (!ran) GTEST_SKIP() << "no mount namespace here";
  if (*ran == "no tmpfs") GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(*ran, "");
  if (!::testing::Test::HasFailure() && !::testing::Test::IsSkipped()) EXPECT_GT(set_aside_points, 0);
}

}  // namespace
