// The caches census and its quarantine plan over nodes built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "packs/caches_pack.h"
#include "plan/seal.h"

namespace {

using packs::caches::CacheReclaimTier;

const kit::Timestamp kNow = *kit::from_unix(1'800'000'000);

graph::FileNode node(const std::string& path, std::uint64_t allocated, std::int64_t age_days,
                     bool sacred = false) {
  graph::FileNode n;
  n.path = path;
  n.allocated_size = allocated;
  n.size = allocated;
  n.modified_at = *kit::from_unix(1'800'000'000 - age_days * 86400);
  n.is_sacred = sacred;
  n.volume_id = "root-v";
  return n;
}

TEST(CachesPack, CachePathsByFileNameAndFolderName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/a/.ds_store", true},
      {"/a/THUMBS.DB", true},
      {"/p/Node_Modules/x.js", true},
      {"/Users/u/Library/Caches/app/f", true},
      {"/x/DerivedData/b/o", true},
      {"/home/u/proj/build/main.o", true},
      {"/home/u/proj/target/debug/app", true},
      {"/home/u/site/dist/app.js", true},
      {"/home/u/proj/coverage/lcov.info", true},
      {"/home/u/.cargo/registry/c.crate", true},
      {"/home/u/tools/pip/cache/wheel", true},
      {"/home/u/.cargo/bin/tool", false},
      {"/home/u/notes/todo.txt", false},
      {"relative/node_modules/x", true},
      {"node_modules/x", false},  // needs "/" before the name
      // A cache name inside a longer name, or as the file's own name, is
      // the operator's data.
      {"/Users/u/Documents/building-permits/2024.pdf", false},
      {"/Users/u/Documents/Distribution-list.xlsx", false},
      {"/Users/u/Documents/distribution-list/names.csv", false},
      {"/Users/u/Photos/targets-2019/img.jpg", false},
      {"/Users/u/Taxes/coverage-letters/a.pdf", false},
      {"/Users/u/proj/build", false},
      {"/Users/u/proj/builds/notes.txt", false},
      {"/home/u/.cargo/registry-notes/a", false},
      {"/home/u/pip/cached/a", false},
      // Bytes that are not UTF-8 beside a name leave it a whole name, or
      // not one, as they stand.
      {"/m/\xff\xfe/build/o", true},
      {"/m/build\xff/o", false},
      {"/m/\xff" "build/o", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(packs::caches::is_cache_path(path), expected) << path;
}

TEST(CachesPack, CensusTiersReasonsAndOrder) {
  std::vector<graph::FileNode> nodes = {
      node("/v/p/node_modules/sacred.js", 5000, 900, true),
      node("/v/p/node_modules/fresh.js", 100, 0),
      node("/v/p/node_modules/warm_keep.js", 100, 60),   // 0.16 + 0.10
      node("/v/p/node_modules/warm_reclaim.js", 100, 120),  // 0.33 + 0.10
      node("/v/p/build/old.o", 1000, 1000),
      node("/v/docs/letter.txt", 99999, 1000),  // not a cache
  };
  graph::NodeAssessment derived;
  derived.classification = graph::Classification::DerivedOutput;
  nodes.push_back(node("/v/out/gen.bin", 10, 1000));
  nodes.back().assessment = derived;

  const packs::caches::CachesCensus census = packs::caches::caches_census_from_nodes(nodes, kNow);
  ASSERT_EQ(census.total_files, 6u);
  EXPECT_EQ(census.total_allocated_bytes, 5000u + 100 + 100 + 100 + 1000 + 10);
  EXPECT_EQ(census.reclaim_allocated_bytes, 100u + 1000 + 10);
  EXPECT_EQ(census.by_tier.at("keep"), 2u);
  EXPECT_EQ(census.by_tier.at("reclaim"), 3u);
  EXPECT_EQ(census.by_tier.at("protected"), 1u);

  // Largest weight first; zero-weight items keep node order.
  EXPECT_EQ(census.items[0].path, "/v/p/build/old.o");
  EXPECT_EQ(census.items[0].reason, "reclaim candidate bucket=Frozen score=1.00 path_cache=true");
  const auto find = [&](const std::string& path) {
    for (const auto& item : census.items)
      if (item.path == path) return item;
    ADD_FAILURE() << path;
    return packs::caches::CacheInventoryItem{};
  };
  const auto sacred = find("/v/p/node_modules/sacred.js");
  EXPECT_EQ(sacred.tier, CacheReclaimTier::Protected);
  EXPECT_EQ(sacred.stale_score, 0.0);
  EXPECT_EQ(sacred.stale_bucket, "protected");
  EXPECT_EQ(sacred.reason, "sacred \u2014 inventory only");
  EXPECT_TRUE(find("/v/p/node_modules/fresh.js").reason.starts_with("hot cache score=0."));
  EXPECT_EQ(find("/v/p/node_modules/warm_keep.js").tier, CacheReclaimTier::Keep);
  EXPECT_EQ(find("/v/p/node_modules/warm_reclaim.js").tier, CacheReclaimTier::Reclaim);
  EXPECT_EQ(find("/v/out/gen.bin").reason, "reclaim candidate bucket=Frozen score=1.00 path_cache=false");

  auto json = packs::caches::census_to_json(census, false);
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(json->starts_with("{\"total_files\":6,\"total_allocated_bytes\":6310,\"reclaim_allocated_bytes\":1110,"))
      << *json;
}

TEST(CachesPack, ReclaimWeightSaturatesAndFloorsAtZero) {
  packs::caches::CacheInventoryItem item;
  item.allocated_bytes = std::numeric_limits<std::uint64_t>::max();
  item.stale_score = 2.0;
  EXPECT_EQ(packs::caches::reclaim_weight(item), std::numeric_limits<std::uint64_t>::max());
  item.stale_score = std::nan("");
  EXPECT_EQ(packs::caches::reclaim_weight(item), 0u);
  item.stale_score = 0.5;
  item.allocated_bytes = 1000;
  EXPECT_EQ(packs::caches::reclaim_weight(item), 500u);
}

packs::caches::CacheInventoryItem reclaim_item(const std::string& path, std::uint64_t bytes, double score) {
  packs::caches::CacheInventoryItem item;
  item.path = path;
  item.allocated_bytes = bytes;
  item.tier = CacheReclaimTier::Reclaim;
  item.stale_score = score;
  item.stale_bucket = "cold";
  item.reason = "r";
  return item;
}

TEST(CachesPack, PlanTargetsFiltersAndCollisions) {
  packs::caches::CachesCensus census;
  census.items = {
      reclaim_item("/v/a/node_modules/x", 100, 0.9),
      reclaim_item("/v/a/node_modules/x", 100, 0.9),    // same target: skipped
      reclaim_item("/elsewhere/.cache/y", 50, 0.35),    // outside the volume root, exactly at the minimum
      reclaim_item("/v/a/build/small", 1, 0.9),         // below --min-allocated
      reclaim_item("/v/a/build/../../etc/z", 100, 0.9), // never planned: would leave the quarantine
      reclaim_item("/q/caches/v/a/build/again", 100, 0.9),  // already in quarantine
  };
  packs::caches::CacheInventoryItem sacred = reclaim_item("/v/a/node_modules/s", 100, 0.0);
  sacred.tier = CacheReclaimTier::Protected;
  census.items.push_back(sacred);

  auto plan = packs::caches::generate_caches_quarantine_plan(census, "/q", "/v", "root-v", 10, std::nullopt,
                                                             packs::caches::kDefaultMinStaleScore);
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 2u);
  EXPECT_EQ(plan->actions[0].action_id, "caches-q:0:/v/a/node_modules/x");
  // Each target is the file's quarantine place under the caches folder.
  EXPECT_EQ(*plan->actions[0].target_path, "/q/caches/v/a/node_modules/x");
  EXPECT_EQ(plan->actions[0].inverse->source, "/q/caches/v/a/node_modules/x");
  EXPECT_EQ(plan->actions[1].action_id, "caches-q:2:/elsewhere/.cache/y");
  EXPECT_EQ(*plan->actions[1].target_path, "/q/caches/elsewhere/.cache/y");
  EXPECT_EQ(plan->summary.total_space_recoverable, 150u);
  EXPECT_EQ(plan->summary.by_type.at(plan::ActionType::Quarantine), 2u);
  EXPECT_EQ(plan->bundle_id, "kvr.dorrik.caches.v1");
  EXPECT_TRUE(plan::checksum_matches(*plan));

  auto capped = packs::caches::generate_caches_quarantine_plan(census, "/q", "/v", "root-v", 0, 1, 0.35);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->actions.size(), 1u);
}

TEST(CachesPack, PlanRefusals) {
  packs::caches::CachesCensus census;
  census.items = {reclaim_item("/v/a/node_modules/x", 100, 0.5)};
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::nan("")}) {
    auto plan = packs::caches::generate_caches_quarantine_plan(census, "/q", "/v", "id", 0, std::nullopt, bad);
    ASSERT_FALSE(plan.has_value());
    EXPECT_NE(plan.error().text.find("finite"), std::string::npos);
  }
  auto empty = packs::caches::generate_caches_quarantine_plan(census, "/q", "/v", "id", 0, std::nullopt, 0.9);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(),
            "plan validation failed: caches-plan: no reclaim Quarantine actions (empty inventory or filters too tight)");
}

TEST(CachesPack, DerivedVolumeRoot) {
  EXPECT_EQ(packs::caches::derived_volume_root("/Volumes/X/Library/Caches/app/f"), "/Volumes/X/Library");
  EXPECT_EQ(packs::caches::derived_volume_root("/a/b"), "/");
  EXPECT_EQ(packs::caches::derived_volume_root("/a/b/c"), "/");
}

}  // namespace
