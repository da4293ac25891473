// Runs `vantrel-dorrik plan-filter` as a child process on plan files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plan/plan_fixture.h"
#include "plan/plan_json.h"
#include "plan/seal.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Drives the built program's plan-filter command from outside, checking exit status, both output
// streams and the child plan left on disk. The fixture seals a parent of three quarantine actions
// and writes it as parent.json before each test, keeping a copy in parent_ for comparing ids and
// checksums. Each run catches the two streams in separate files, so a report sent to the wrong one
// is noticed. One test follows a filter that succeeds, the other two refusals with status 1.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

class PlanFilterProgram : public ::testing::Test {
 protected:
  // Each action takes 1000 allocated bytes, so a byte limit translates directly into a number of
  // actions.
  void SetUp() override {
    std::vector<plan::PlannedAction> actions;
    for (int i = 0; i < 3; ++i) {
      plan::PlannedAction a = plan_test::worked_action();
      a.action_id = "quarantine:" + std::to_string(i) + ":0";
      a.action_type = plan::ActionType::Quarantine;
      a.source_path = "/data/f" + std::to_string(i);
      a.source_allocated_bytes = 1000;
      actions.push_back(a);
    }
    plan::ActionPlan parent = plan_test::plan_with(actions);
    ASSERT_TRUE(parent.seal_checksum());
    // Copied after sealing, so parent_ holds the checksum that the child must name as its
    // parent's.
    parent_ = parent;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test starts the program.
    std::ofstream(dir_ / "parent.json", std::ios::binary) << *plan::plan_to_json(parent);
  }

  ProgramRun program(std::vector<std::string> args) {
    args.insert(args.begin(), {VD_BINARY_DIR "/bin/vantrel-dorrik", "plan-filter"});
    vd_test::ChildSpec spec;
    spec.argv = std::move(args);
    // An empty list, not an unset one: the child gets no variables from the environment the tests
    // run in.
    spec.env = std::vector<std::string>{};
    spec.out = vd_test::ChildStream::file((dir_ / "stdout").string());
    spec.err = vd_test::ChildStream::file((dir_ / "stderr").string());
    const vd_test::ChildRun child = vd_test::run_child(std::move(spec), dir_);
    return {child.end.status, child.out, child.err};
  }

  const vd_test::TempDir tmp_{"vd-plan-filter"};
  // Must stay below tmp_, because members are initialized in declaration order and this one reads
  // tmp_.path().
  const fs::path dir_ = tmp_.path();
  plan::ActionPlan parent_;
};

}  // namespace

TEST_F(PlanFilterProgram, WritesAChildPlanAndReportsOnStandardError) {
  // Nothing here creates "nested", so the program has to make the output's folder itself.
  const std::string child_path = (dir_ / "nested" / "child.json").string();
  ProgramRun run = program({"--plan", (dir_ / "parent.json").string(), "--output", child_path,
                     "--max-source-bytes", "2500"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  auto child = plan::plan_from_json(read_file(child_path));
  ASSERT_TRUE(child) << child.error();
  EXPECT_TRUE(plan::checksum_matches(*child));
  // With a limit of 2500, two actions add up to 2000 and a third would make 3000, so two remain.
  EXPECT_EQ(child->summary.total_actions, 2u);
  EXPECT_EQ(child->summary.total_space_recoverable, 2000u);
  EXPECT_EQ(child->parent_checksum, parent_.checksum);
  // Then what the child moves and the sentence execute asks for it.
  EXPECT_EQ(run.err, "plan-filter: parent=" + parent_.plan_id + " \u2192 child=" + child->plan_id +
                         " actions 3\u21922, checksum " + child->checksum.substr(0, 16) +
                         "\n  Quarantine /data/f0 -> /data/photos/a.jpg\n  Quarantine /data/f1 -> /data/photos/a.jpg\n"
                         "To execute this plan: --approval-ack \"I understand this moves files to quarantine [plan:" +
                         child->checksum.substr(0, 16) + "]\"\n");
}

TEST_F(PlanFilterProgram, FailsClosedWithStatusOne) {
  const fs::path child_path = dir_ / "child.json";
  ProgramRun run = program({"--plan", (dir_ / "parent.json").string(), "--output", child_path.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "plan-filter failed: plan validation failed: plan-filter requires at "
            "least one dimension (action-id, path-prefix, category, min-allocated-bytes, "
            "min-stale-score, max-actions, max-source-bytes, or root-only)\n");
  EXPECT_FALSE(fs::exists(child_path));

  // The other options are valid, so the fractional count alone causes this refusal.
  run = program({"--plan", (dir_ / "parent.json").string(), "--output", child_path.string(),
                 "--max-actions", "1.5"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "plan-filter failed: invalid --max-actions \"1.5\": invalid digit found in string\n");
}
