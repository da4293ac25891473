#include "scan/detect/derived_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "scan/detect/temporal.h"

namespace {

using graph::FileNode;

// Ten files in /r/p (a Rust project), three of them one content, four
// images that look alike, two files in a backup folder, all modified within
// a minute.
std::vector<FileNode> tree() {
  std::vector<FileNode> nodes;
  auto add = [&](std::string rel, std::optional<std::string> hash = {}) -> FileNode& {
    FileNode& n = nodes.emplace_back();
    n.id = fmt::format("n{}", nodes.size());
    n.path = "/r/" + rel;
    n.relative_path = rel;
    n.size = 100 + nodes.size();
    n.blake3_hash = std::move(hash);
    n.modified_at = {1'700'000'000 + static_cast<std::int64_t>(nodes.size()), 0};
    if (auto dot = rel.rfind('.'); dot != std::string::npos) n.extension = rel.substr(dot + 1);
    return n;
  };
  add("p/Cargo.toml");
  add("p/src/main.rs", "h1");
  add("p/src/lib.rs", "h1");
  add("p/backup/main.rs", "h1");
  add("p/backup/notes.txt", "h2");
  for (int i = 0; i < 4; ++i) add(fmt::format("img/{}.png", i)).perceptual_hash = fmt::format("00ff00ff00ff00f{}", i);
  add("p/Cargo.lock");
  return nodes;
}

// A plan over the tree's root, its files read again by path.
scan::derived::AheadPlan plan(bool groups, bool projects) {
  scan::derived::AheadPlan p;
  p.groups = groups;
  p.projects = projects;
  p.root = "/r";
  p.volume_id = "vol";
  return p;
}

// The exact groups are the same found ahead or when taken, and with or
// without their members listed.
TEST(DerivedAhead, FindsWhatTheDetectionsFindEncodedForTheStore) {
  for (const auto& [exact_when_taken, exact_members] : {std::pair{false, true}, {true, true}, {true, false}}) {
    SCOPED_TRACE(exact_when_taken ? "exact groups found when taken" : "exact groups found ahead");
    SCOPED_TRACE(exact_members ? "members listed" : "members not listed");
    const std::vector<FileNode> nodes = tree();
    scan::derived::DerivedAhead ahead;
    scan::derived::AheadPlan both = plan(true, true);
    both.exact_when_taken = exact_when_taken;
    both.exact_members = exact_members;
    ahead.start(nodes, both, [] { return false; });

    const auto exact = scan::duplicate::detect_exact_duplicates(nodes);
    const auto perceptual = scan::duplicate::detect_perceptual_duplicates(nodes, 0.95);
    const auto temporal = scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig);
    const auto dirs = scan::project::detect_projects(nodes, "/r", "vol");
    const auto artifacts = scan::project::detect_migration_artifacts(nodes);
    ASSERT_EQ(exact.clusters.size(), 1u);
    ASSERT_EQ(perceptual.clusters.size(), 1u);
    ASSERT_EQ(temporal.clusters.size(), 1u);
    ASSERT_EQ(dirs.size(), 1u);
    ASSERT_EQ(artifacts.size(), 2u);

    scan::derived::ExactFindings found_exact = ahead.exact();
    EXPECT_EQ(found_exact.stats.groups, exact.stats.groups);
    EXPECT_EQ(found_exact.stats.total_files, 3u);
    EXPECT_EQ(found_exact.stats.space_recoverable_bytes, exact.stats.space_recoverable_bytes);
    const std::unordered_set<std::string> members =
        exact_members ? std::unordered_set<std::string>{"n2", "n3", "n4"} : std::unordered_set<std::string>{};
    EXPECT_EQ(found_exact.members, members);
    EXPECT_EQ(found_exact.groups.clusters.size(), 1u);
    EXPECT_EQ(found_exact.groups.edges.size(), exact.edges.size());

    scan::derived::PerceptualFindings found_perceptual = ahead.perceptual();
    EXPECT_EQ(found_perceptual.stats.total_files, 4u);
    EXPECT_EQ(found_perceptual.groups.edges.size(), perceptual.edges.size());

    scan::derived::EncodedGroups found_temporal = ahead.temporal();
    EXPECT_EQ(found_temporal.clusters.size(), 1u);
    EXPECT_EQ(found_temporal.edges.size(), nodes.size() - 1);
    EXPECT_EQ(ahead.projects().dirs.size(), 1u);
    auto found_artifacts = ahead.migration_artifacts();
    ASSERT_EQ(found_artifacts.size(), 2u);
    EXPECT_EQ(found_artifacts[0].node_id, artifacts[0].node_id);
    EXPECT_EQ(found_artifacts[1].assessment, artifacts[1].assessment);
  }
}

// The temporal clusters taken on a thread of their own while the exact ones
// are taken here (as a scan encodes the one beside the other's writes) are
// those taken one after the other.
TEST(DerivedAhead, TakersOfDifferentFindingsRunSideBySide) {
  const std::vector<FileNode> nodes = tree();
  scan::derived::DerivedAhead ahead;
  scan::derived::AheadPlan both = plan(true, true);
  both.exact_when_taken = true;
  ahead.start(nodes, both, [] { return false; });
  scan::derived::EncodedGroups temporal;
  std::thread taker([&] { temporal = ahead.temporal(); });
  scan::derived::ExactFindings exact = ahead.exact();
  taker.join();
  ahead.finish();
  EXPECT_EQ(exact.stats.total_files, 3u);
  EXPECT_EQ(exact.groups.clusters.size(), 1u);
  EXPECT_EQ(temporal.clusters.size(), 1u);
  EXPECT_EQ(temporal.edges.size(), nodes.size() - 1);
}

// Only what the plan names is worked out; what is not planned, or not
// reached once stopped, is found empty; an instance dropped untaken waits
// for its thread.
TEST(DerivedAhead, RunsWhatThePlanNamesAndStopsWhenAsked) {
  const std::vector<FileNode> nodes = tree();
  {
    scan::derived::DerivedAhead projects_only;
    projects_only.start(nodes, plan(false, true), {});
    EXPECT_EQ(projects_only.exact().groups.clusters.size(), 0u);
    EXPECT_EQ(projects_only.temporal().edges.size(), 0u);
    EXPECT_EQ(projects_only.projects().dirs.size(), 1u);
  }
  std::atomic<int> asked{0};
  scan::derived::DerivedAhead stopped;
  stopped.start(nodes, plan(true, true), [&] { return ++asked > 0; });
  stopped.finish();
  EXPECT_GT(asked.load(), 0);
  EXPECT_EQ(stopped.exact().stats.groups, 0u);
  EXPECT_EQ(stopped.perceptual().groups.clusters.size(), 0u);
  EXPECT_EQ(stopped.temporal().clusters.size(), 0u);
  EXPECT_EQ(stopped.projects().dirs.size(), 0u);
  EXPECT_TRUE(stopped.migration_artifacts().empty());

  scan::derived::DerivedAhead dropped;
  dropped.start(nodes, plan(true, true), {});
}

}  // namespace
