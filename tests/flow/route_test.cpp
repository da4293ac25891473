// The route and watch workflows: a relative root gives a plan of absolute
// paths into the default destination, and watch's single round ends with
// the watcher's own error.
#include "flow/route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(RouteFlow, RelativeRootPlansAbsolutePathsIntoTheDefaultDestination) {
  vd_test::TempDir dir;
  fs::create_directories(dir.path() / "in");
  std::ofstream(dir.path() / "in" / "Photo.JPG") << "jpeg bytes";
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto plan = flow::route_plan({"in/", std::nullopt, std::nullopt});
  fs::current_path(before);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->proposals.size(), 1u);
  EXPECT_EQ(plan->proposals[0].source, (dir.path() / "in" / "Photo.JPG").string());
  EXPECT_TRUE(plan->proposals[0].destination.starts_with((dir.path() / "in" / "Vantrel Routed").string() + "/"))
      << plan->proposals[0].destination;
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

}  // namespace
