// suggest and structure-plan as the built program over a scanned fixture
// tree.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program.h"

namespace cli::testing {
namespace {

namespace fs = std::filesystem;

class SuggestCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("suggest_cmd_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tree/sub");
    fs::create_directories(dir_ / "empty");
    dir_ = fs::canonical(dir_);
    root_ = dir_ / "tree";
    for (const char* name : {"a.jpg", "notes.txt", "report.pdf", "song.mp3", "main.py"}) {
      std::ofstream(root_ / name) << name << std::string(700, 'x');
    }
    std::ofstream(root_ / "sub/deep.txt") << "deep";
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProgramRun run(std::vector<std::string> args) {
    return run_program(dir_, std::move(args), {"HOME=" + dir_.string(), "USER=tester"});
  }
  void scan(const fs::path& tree, const fs::path& db) {
    const ProgramRun r = run({"scan", tree.string(), "--db", db.string(), "--output", (dir_ / "s.md").string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  fs::path dir_, root_;
};

TEST_F(SuggestCommands, StructurePlanRefusalsAndTheirClasses) {
  scan(dir_ / "empty", dir_ / "empty.vorn");
  const std::string db = (dir_ / "g.vorn").string();
  const struct {
    std::vector<std::string> args;
    std::string error;
    int status;
  } cases[] = {
      {{"structure-plan", "--destination-root", "d"},
       "usage: vantrel-dorrik structure-plan --db <GRAPH_DB> --destination-root <DIR> --output <PLAN.json> "
       "[--include-review] [--structure-template PATH]",
       1},
      {{"structure-plan", "--db", db, "--output", "p"}, "--destination-root <DIR> is required", 1},
      {{"structure-plan", "--db", db, "--destination-root", "d"}, "--output <PLAN.json> is required", 1},
      {{"structure-plan", "--db", db, "--destination-root", "d", "--output", "p", "--structure-template",
        (dir_ / "no.toml").string()},
       "structure template does not exist: " + (dir_ / "no.toml").string(), 1},
      {{"structure-plan", "--db", db, "--destination-root", "d", "--output", "p", "--structure-style", "baroque"},
       "unknown structure style: baroque", 1},
      {{"structure-plan", "--db", db, "--destination-root", "d", "--output", "p"}, "graph db does not exist: " + db,
       2},
      {{"structure-plan", "--db", (dir_ / "empty.vorn").string(), "--destination-root", "d", "--output", "p"},
       "No file nodes in database. Run scan first.", 2},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.err, "structure-plan failed: " + c.error + "\n");
  }
}

TEST_F(SuggestCommands, StructurePlanWritesASealedMovePlanAndPrintsItsAcknowledgement) {
  scan(root_, dir_ / "g.vorn");
  const fs::path plan_path = dir_ / "plans/nested/plan.json";
  const ProgramRun r = run({"structure-plan", "--db", (dir_ / "g.vorn").string(), "--destination-root",
                            root_.string() + "/.", "--output", plan_path.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = read_whole_file(plan_path);
  EXPECT_NE(text.back(), '\n');
  const auto plan = nlohmann::json::parse(text);
  const std::string checksum = plan["checksum"];
  const std::size_t moves = plan["actions"].size();
  ASSERT_GT(moves, 0u);
  for (const auto& action : plan["actions"]) EXPECT_EQ(action["action_type"], "Move");
  EXPECT_EQ(plan["volume_root"], root_.string());

  const std::string summary = "Structure plan: " + std::to_string(moves) + " Move actions, checksum " +
                              checksum.substr(0, 16) + ", dest=" + root_.string() + "/.";
  EXPECT_EQ(r.err, summary + "\nTo execute this plan: --approval-ack \"I understand this applies a structure plan "
                             "by moving files [plan:" + checksum.substr(0, 16) + "]\"\n");
  const auto envelope = nlohmann::json::parse(r.out);
  EXPECT_EQ(envelope["summary"], summary);
  EXPECT_EQ(envelope["plan_id"], plan["plan_id"]);
  EXPECT_EQ(envelope["artifact_paths"]["plan"], plan_path.string());
  EXPECT_TRUE(fs::exists(root_ / "a.jpg"));  // nothing moved
}

}  // namespace
}  // namespace cli::testing
