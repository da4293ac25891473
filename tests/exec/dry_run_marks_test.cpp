// A dry run refuses the mark its run refuses: a quarantine's or a tier's
// mark (.vantrel-dorrik-hold) that the run could not change, its lock or
// the mark itself something the program never made, is named by simulate
// and offload-simulate as execute and offload-copy refuse it, and neither
// dry run makes or moves anything.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "exec/approval.h"
#include "kit/hold_mark.h"
#include "program_fixture.h"

namespace {

namespace fs = std::filesystem;
using exec_test::ack_in;
using exec_test::action;
using exec_test::exists;
using exec_test::ProgramRun;
using exec_test::ProgramTree;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

TEST(DryRunMarks, ADryRunNamesTheMarkItsRunCouldNotChange) {
  struct Road {
    std::string name;
    // Plans src/a.txt into the folder `into` and gives the dry run's and
    // the run's command lines.
    std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(const ProgramTree&,
                                                                                const std::string& into)>
        plan;
    int dry_status;
    int run_status;
  };
  const std::vector<Road> roads = {
      {"simulate, execute",
       [](const ProgramTree& t, const std::string& into) {
         const auto p = sealed_plan({action(ActionType::Quarantine, t / "src/a.txt", into + t / "src/a.txt")});
         const std::string plan = t.write_plan(p);
         return std::pair{std::vector<std::string>{"simulate", "--plan", plan},
                          std::vector<std::string>{"execute", "--plan", plan, "--journal", t / "run/j.json",
                                                   "--approved-by", "ana", "--approval-ack",
                                                   *exec::executor::required_acknowledgement_for_plan(p)}};
       },
       3, 3},
      {"offload-simulate, offload-copy",
       [](const ProgramTree& t, const std::string& into) {
         const ProgramRun planned = t.run({"offload-plan", "--dest-root", into, "--relative-to", t / "src",
                                           "--output", t / "offload.json", "--sources", t / "src/a.txt"});
         EXPECT_EQ(planned.status, 0) << planned.err;
         return std::pair{std::vector<std::string>{"offload-simulate", "--plan", t / "offload.json"},
                          std::vector<std::string>{"offload-copy", "--plan", t / "offload.json", "--journal",
                                                   t / "run/j.json", "--approved-by", "ana", "--approval-ack",
                                                   ack_in(planned)}};
       },
       1, 1},
  };
  struct Put {
    std::string name;
    std::string file;  // in the folder
    std::vector<std::string> says;  // by road
  };
  const std::vector<Put> puts = {
      // (A quarantine that holds a FIFO is refused as no folder of its own
      // before its mark is looked at, by both.)
      {"its lock a FIFO", std::string(kit::kHoldLockName),
       {"which is not the program's; a quarantine is a folder of its own", "cannot be changed: its lock "}},
      {"the mark a folder", std::string(kit::kHoldMarkName),
       {"is not the program's mark", "is not the program's mark"}},
  };
  for (std::size_t r = 0; r < roads.size(); ++r) {
    const Road& road = roads[r];
    for (const Put& put : puts) {
      SCOPED_TRACE(road.name + ": " + put.name);
      ProgramTree t;
      write_file(t / "src/a.txt", "the file");
      const std::string into = t / "into";
      fs::create_directories(into);
      fs::create_directories(t / "run");
      const auto [dry_args, run_args] = road.plan(t, into);
      const std::string at = into + "/" + put.file;
      if (put.file == kit::kHoldLockName) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      } else {
        fs::create_directory(at);
      }
      const ProgramRun dry = t.run(dry_args, {"/usr/bin/timeout", "60"});
      EXPECT_EQ(dry.status, road.dry_status) << dry.out << dry.err;
      EXPECT_NE((dry.out + dry.err).find(put.says[r]), std::string::npos) << dry.out << dry.err;
      EXPECT_NE((dry.out + dry.err).find(at), std::string::npos) << dry.out << dry.err;
      std::size_t in_folder = 0;
      for (const auto& e : fs::directory_iterator(into)) in_folder += e.path().filename() != put.file ? 1 : 0;
      EXPECT_EQ(in_folder, 0u) << "the dry run made nothing beside the mark";
      const ProgramRun run = t.run(run_args, {"/usr/bin/timeout", "60"});
      EXPECT_EQ(run.status, road.run_status) << run.err;
      EXPECT_NE(run.err.find(put.says[r]), std::string::npos) << run.err;
      EXPECT_EQ(read_file(t / "src/a.txt"), "the file") << "nothing moved";
    }
  }
}

}  // namespace
