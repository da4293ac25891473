// The structure road (scan, structure-plan, execute) run again and again on
// the tree it placed, as the built program: what one run placed stays where
// it is, and the later plans move none of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/pack_fixture.h"
#include "kit/path_text.h"
#include "plan/plan_json.h"

namespace {

namespace fs = std::filesystem;
using cli::testing::ProgramRun;

class StructureRoad : public cli::testing::PackCommandTest {
 protected:
  StructureRoad() : PackCommandTest("vd-structure-road") {}

  // One run of the road, with the review suggestions taken too: the plan's
  // moves as (source, target) below the tree, executed when there are any.
  std::vector<std::pair<std::string, std::string>> road(int round) {
    const std::string db = (base_ / fmt::format("g{}.vorn", round)).string();
    const std::string plan = (base_ / fmt::format("plan{}.json", round)).string();
    ProgramRun scanned =
        run({"scan", tree_.string(), "--db", db, "--output", (base_ / "s.md").string(), "--mode", "full"});
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    ProgramRun planned = run({"structure-plan", "--db", db, "--destination-root", tree_.string(), "--include-review",
                              "--output", plan});
    EXPECT_EQ(planned.status, 0) << planned.err;
    auto loaded = plan::load_plan_file(plan);
    EXPECT_TRUE(loaded.has_value()) << planned.err;
    std::vector<std::pair<std::string, std::string>> moves;
    if (!loaded) return moves;
    const std::string root = tree_.string();
    for (const plan::PlannedAction& a : loaded->actions) {
      moves.emplace_back(*kit::path_strip_prefix(a.source_path.native(), root),
                         *kit::path_strip_prefix(a.target_path->native(), root));
    }
    if (moves.empty()) return moves;
    ProgramRun executed = run({"execute", "--plan", plan, "--journal", (base_ / fmt::format("j{}.json", round)).string(),
                               "--approved-by", "ana", "--approval-ack", ack_in(planned.out + planned.err)});
    EXPECT_EQ(executed.status, 0) << executed.err;
    return moves;
  }
};

TEST_F(StructureRoad, ASecondAndThirdRunMoveNothingTheFirstPlaced) {
  write("Backup/OldPhone/IMG_1.jpg", "jpeg one");
  write("old-migration/notes.txt", "notes");
  write("tool/Cargo.toml", "[package]\nname = \"tool\"\n");
  write("tool/src/main.rs", "fn main() {}\n");
  const auto first = road(1);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"Backup/OldPhone/IMG_1.jpg", "backups/Backup/OldPhone/IMG_1.jpg"},
           {"old-migration/notes.txt", "migration-review/old-migration/notes.txt"}}) {
    EXPECT_NE(std::find(first.begin(), first.end(), std::pair{from, to}), first.end()) << from;
    EXPECT_TRUE(fs::exists(tree_ / to)) << to;
  }
  const auto placed = cli::testing::tree_snapshot(tree_);
  for (int round = 2; round <= 3; ++round) {
    const auto again = road(round);
    for (const auto& [from, to] : again) ADD_FAILURE() << "round " << round << " moves " << from << " to " << to;
    EXPECT_EQ(cli::testing::tree_snapshot(tree_), placed) << round;
  }
}

}  // namespace
