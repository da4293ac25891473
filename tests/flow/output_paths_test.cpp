// Command outputs are replaced whole, never truncated in place.
#include "flow/output_paths.h"


#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WriteOutput, ReplacesTheNameAndLeavesOtherLinksOfTheOldFileAlone) {
  const vd_test::TempDir tmp("vd-flow-out");
  const fs::path& dir = tmp.path();
  // An archived copy shares the old plan's inode, and a link stands where a
  // later output goes: truncating in place would rewrite the archive and
  // write through the link, and a rename would replace the link.
  const std::string old_plan = R"({"plan_id": "p", "schema_version": 1, "created_at": "t", "source_run_id": "r"})";
  std::ofstream(dir / "plan.json") << old_plan;
  fs::create_hard_link(dir / "plan.json", dir / "archived.json");
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "child.json");

  // Over the earlier plan the guard judged there; nothing judged, nothing
  // is replaced.
  const kit::OutputClaim claim{kit::OutputKind::ActionPlan, {}};
  auto unjudged = flow::write_output((dir / "plan.json").string(), "new plan");
  ASSERT_FALSE(unjudged);
  EXPECT_NE(unjudged.error().find("which this write did not look at"), std::string::npos) << unjudged.error();
  ASSERT_TRUE(flow::write_output((dir / "plan.json").string(), "new plan", false, &claim));
  auto linked = flow::write_output((dir / "child.json").string(), "child", false, &claim);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "refusing to write " + (dir / "child.json").string() + ": it is a symbolic link to " +
                                (dir / "victim").string() + "; name the file itself");
  EXPECT_EQ(read(dir / "plan.json"), "new plan");
  EXPECT_EQ(read(dir / "archived.json"), old_plan);
  EXPECT_EQ(read(dir / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir / "child.json"));

  auto refused = flow::write_output((dir / "plan.json").string(), "other", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists (os error 17)");
  EXPECT_EQ(read(dir / "plan.json"), "new plan");
  auto missing = flow::write_output((dir / "no/such.json").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
}

}  // namespace
