/*
 * Runs plan::finish_plan on small plans built from the fixture's worked action and checks the plan
 * it returns. The request supplies the run, volume and risk facts, while the counts follow the
 * plan's own lists. The finished plan must already carry a matching checksum, so a caller need not
 * seal it again. A sealing failure must come back as the error of the call.
 */
#include "plan/finish.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kit/uuid.h"
#include "plan/plan_fixture.h"
#include "plan/seal.h"

using plan::ActionPlan;
using plan::ActionType;
using plan::RiskLevel;

namespace {

plan::PlanFinish request() {
  return {.run_id = "caches-pack",
          .bundle_id = "kvr.dorrik.caches.v1",
          .volume_root = "/data",
          .volume_id = "vol-1",
          .action_type = ActionType::Move,
          .risk = RiskLevel::High,
          .space_recoverable = 4096,
          .sacred_nodes_protected = 2,
          .abstentions = 3,
          .review_sampling = plan::ReviewSampling{1, 5}};
}

}  // namespace

TEST(FinishPlan, StampsSumsAndSealsFromTheRequest) {
  ActionPlan given;
  // The same fixture action is used twice, so the second gets its own id to keep the two apart.
  given.actions = {plan_test::worked_action(), plan_test::worked_action()};
  given.actions[1].action_id = "a-2";
  given.review_items = {"r-1", "r-2", "r-3"};
  auto finished = plan::finish_plan(given, request());
  ASSERT_TRUE(finished) << finished.error().display();
  const ActionPlan& p = *finished;

  EXPECT_TRUE(kit::is_uuid_text(p.plan_id));
  EXPECT_EQ(p.source_run_id, "caches-pack");
  EXPECT_EQ(p.bundle_id, "kvr.dorrik.caches.v1");
  EXPECT_EQ(p.schema_version, "1.0.0");
  EXPECT_EQ(p.engine_version, "0.5.0");
  EXPECT_EQ(p.bundle_version, "1.0.0");
  EXPECT_EQ(p.filesystem_type, "native");
  EXPECT_EQ(p.volume_root, "/data");
  EXPECT_EQ(p.volume_id, "vol-1");
  EXPECT_TRUE(p.requires_human_approval);
  EXPECT_EQ(p.risk_level, RiskLevel::High);

  plan::PlanSummary summary;
  summary.total_actions = 2;
  summary.by_type[ActionType::Move] = 2;
  summary.total_space_recoverable = 4096;
  summary.review_items_count = 3;
  summary.sacred_nodes_protected = 2;
  summary.abstentions = 3;
  // The lengths of the plan's lists give 2 actions and 3 review items; the recoverable space,
  // protected nodes and abstentions repeat the request's figures.
  EXPECT_EQ(p.summary, summary);
  EXPECT_EQ(p.review_sampling, (plan::ReviewSampling{1, 5}));
  EXPECT_TRUE(plan::checksum_matches(p));

  // Each plan is a new one.
  auto again = plan::finish_plan(given, request());
  ASSERT_TRUE(again);
  EXPECT_NE(again->plan_id, p.plan_id);
  // The ids differ while the checksums agree, so plan_id must stay outside what the checksum
  // covers.
  EXPECT_EQ(again->checksum, p.checksum);
}

TEST(FinishPlan, CountsNoTypeWithoutActionsAndPassesTheSealErrorOn) {
  auto empty = plan::finish_plan(ActionPlan{}, request());
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->summary.total_actions, 0u);
  // The request still says Move here, yet no entry with a zero count may appear.
  EXPECT_TRUE(empty->summary.by_type.empty());
  EXPECT_TRUE(plan::checksum_matches(*empty));

  ActionPlan bad;
  bad.actions = {plan_test::worked_action()};
  bad.actions[0].confidence = std::numeric_limits<double>::quiet_NaN();
  // Sealing a copy yields the expected error and leaves bad untouched for finish_plan.
  ActionPlan direct = bad;
  auto expected = direct.seal_checksum();
  ASSERT_FALSE(expected);
  auto finished = plan::finish_plan(bad, request());
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind, expected.error().kind);
  EXPECT_EQ(finished.error().text, expected.error().text);
}
