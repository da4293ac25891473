#include "cli/plan_text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "exec/approval.h"

namespace {

plan::PlannedAction move(const std::string& source, const std::string& target,
                         plan::ActionType type = plan::ActionType::Move) {
  plan::PlannedAction a;
  a.action_id = source;
  a.action_type = type;
  a.source_path = source;
  a.target_path = std::filesystem::path(target);
  return a;
}

// A plan of a few actions is listed action by action; a larger one by the
// folders its actions put files in, most first, and where the full list is.
TEST(PlanText, FewActionsAreListedManyAreCountedByFolder) {
  plan::ActionPlan few;
  few.actions = {move("/h/.bashrc", "/h/00-inbox/other/.bashrc"), move("/h/a\nb", "/h/00-inbox/other/a\nb")};
  EXPECT_EQ(cli::plan_overview(few, "p.json"),
            "  Move /h/.bashrc -> /h/00-inbox/other/.bashrc\n  Move /h/a\\nb -> /h/00-inbox/other/a\\nb\n");
  EXPECT_EQ(cli::plan_overview(plan::ActionPlan{}, "p.json"), "");

  plan::ActionPlan many;
  for (int i = 0; i < 3; ++i) many.actions.push_back(move(fmt::format("/h/b{}", i), fmt::format("/d/B/b{}", i)));
  for (int i = 0; i < 17; ++i) many.actions.push_back(move(fmt::format("/h/a{}", i), fmt::format("/d/A/a{}", i)));
  many.actions.push_back(move("/h/c", "/d/C/c"));
  ASSERT_EQ(many.actions.size(), cli::kListedActions + 1);
  EXPECT_EQ(cli::plan_overview(many, "out/plan.json"),
            "  17 to /d/A\n  3 to /d/B\n  1 to /d/C\nFull list: out/plan.json\n");
  EXPECT_EQ(cli::plan_overview(many, "-"),
            "  17 to /d/A\n  3 to /d/B\n  1 to /d/C\nFull list: the plan on standard output\n");

  // Past the folders shown, how many more and what they hold; a hard link
  // is counted where its file is.
  plan::ActionPlan spread;
  spread.actions.push_back(move("/a/copy", "/h/keep/x", plan::ActionType::Hardlink));
  for (int i = 1; i < 30; ++i) spread.actions.push_back(move(fmt::format("/h/x{}", i), fmt::format("/d/f{:02}/x", i)));
  const std::string text = cli::plan_overview(spread, "s.json");
  EXPECT_TRUE(text.starts_with("  1 linked in /a\n  1 to /d/f01\n")) << text;
  EXPECT_TRUE(text.ends_with("  1 to /d/f19\n  and 10 more folders (10 actions)\nFull list: s.json\n")) << text;
}

// The acknowledgement line is the one execute asks for, and none is printed
// for a plan that binds none.
TEST(PlanText, TheExecuteLineCarriesThePlansAcknowledgement) {
  plan::ActionPlan sealed;
  sealed.actions = {move("/h/a", "/h/b")};
  ASSERT_TRUE(sealed.seal_checksum());
  const auto ack = exec::executor::required_acknowledgement_for_plan(sealed);
  ASSERT_TRUE(ack);
  EXPECT_EQ(cli::execute_line(sealed), "To execute this plan: --approval-ack \"" + *ack + "\"\n");
  EXPECT_EQ(cli::execute_line(plan::ActionPlan{}), "");
}

}  // namespace
