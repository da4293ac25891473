// The route and watch workflows: a relative root gives a plan of absolute
// paths into the default destination, a plan executed and rolled back leaves
// the tree as it was and nothing to purge, and watch's single round ends
// with the watcher's own error.
#include "flow/route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "exec/purge.h"
#include "exec/receipt_sink.h"
#include "exec/receipts/context.h"
#include "exec/receipts/keys.h"
#include "exec/rollback.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(RouteFlow, RelativeRootPlansAbsolutePathsIntoTheDefaultDestination) {
  vd_test::TempDir dir;
  fs::create_directories(dir.path() / "in");
  std::ofstream(dir.path() / "in" / "Photo.JPG") << "jpeg bytes";
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto outcome = flow::route_plan({"in/", std::nullopt, std::nullopt});
  fs::current_path(before);
  ASSERT_TRUE(outcome) << outcome.error();
  const packs::router::RoutePlan* plan = &outcome->plan;
  ASSERT_EQ(plan->proposals.size(), 1u);
  EXPECT_EQ(plan->proposals[0].source, (dir.path() / "in" / "Photo.JPG").string());
  EXPECT_TRUE(plan->proposals[0].destination.starts_with((dir.path() / "in" / "Vantrel Routed").string() + "/"))
      << plan->proposals[0].destination;
  EXPECT_FALSE(outcome->acknowledgement);  // no plan was written to execute
}

TEST(RouteFlow, WatchOnceEndsWithTheWatchersError) {
  vd_test::TempDir dir;
  const std::string missing = (dir.path() / "none").string();
  bool delivered = false;
  auto seen = [&](const packs::watch::WatchQueue&) -> std::expected<void, std::string> {
    delivered = true;
    return {};
  };
  EXPECT_EQ(flow::watch({missing, 10, true}, seen).error(), "target root does not exist: " + missing);
  EXPECT_EQ(flow::watch({dir.path().string(), 10, true}, seen).error(), "watch timed out after 10ms");
  EXPECT_FALSE(delivered);
}

void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out[fs::relative(e.path(), root).string()] = s.str();
  }
  return out;
}

TEST(RouteFlow, PlanExecuteRollbackRoundTripIsNeverPurgeable) {
  vd_test::TempDir t("vd-routerun");
  const fs::path in = t.path() / "in";
  put(in / "Photo.JPG", "jpeg bytes");
  put(in / "sub" / "a.pdf", "pdf bytes");
  put(in / "notes", "plain");
  const auto before = files_below(in);
  const std::string key = (t.path() / "key.json").string();
  ASSERT_TRUE(exec::receipts::generate_key_file(key, "2026-01-01T00:00:00Z"));
  ::setenv("VD_SIGNING_KEY_FILE", key.c_str(), 1);

  const std::string dest = (in / "Vantrel Routed").string();
  const std::string plan_file = (t.path() / "rp.json").string();
  auto plan = flow::route_plan({in.string(), dest, plan_file});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->plan.proposals.size(), 3u);
  EXPECT_EQ(files_below(in), before);  // a dry run moves nothing

  const std::string journal = (t.path() / "j.json").string();
  flow::RouteExecuteRequest request{in.string(), dest, plan_file, journal, "op", std::nullopt};
  auto missing = flow::route_execute(request);
  ASSERT_FALSE(missing);
  const auto open = missing.error().find('"');
  const auto close = missing.error().rfind('"');
  ASSERT_NE(open, close) << missing.error();
  request.approval_ack = missing.error().substr(open + 1, close - open - 1);
  EXPECT_NE(request.approval_ack->find("structure plan"), std::string::npos);
  // The dry run that wrote the plan told the same acknowledgement.
  EXPECT_EQ(plan->acknowledgement, request.approval_ack);

  auto result = flow::route_execute(request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->succeeded, 3u);
  EXPECT_TRUE(fs::exists(in / "Vantrel Routed" / "Media" / "Photo.JPG"));
  EXPECT_FALSE(fs::exists(in / "Photo.JPG"));

  // A route journal holds placements only: purge never sees anything to delete.
  auto purgeable = exec::executor::quarantined_op_ids(journal);
  ASSERT_TRUE(purgeable);
  EXPECT_TRUE(purgeable->empty());

  auto context = exec::receipts::ReceiptContext::resume_from_env_for(journal);
  ASSERT_TRUE(context);
  exec::executor::ContextReceiptSink sink(*context);
  auto rolled = exec::executor::rollback_journal(journal, sink);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(files_below(in), before);
  ::unsetenv("VD_SIGNING_KEY_FILE");
}

}  // namespace
