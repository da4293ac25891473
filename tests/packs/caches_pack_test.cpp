// The caches census and its quarantine plan over nodes built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/blake3.h"
#include "packs/caches_pack.h"
#include "plan/seal.h"

namespace {

using packs::caches::CacheReclaimTier;

const kit::Timestamp kNow = *kit::from_unix(1'800'000'000);

// A node scanned from the root "/v" (or the given root).
graph::FileNode node(const std::string& path, std::uint64_t allocated, std::int64_t age_days,
                     bool sacred = false, const std::string& root = "/v") {
  graph::FileNode n;
  n.path = path;
  n.relative_path = path.substr(root == "/" ? 1 : root.size() + 1);
  n.allocated_size = allocated;
  n.size = allocated;
  n.modified_at = *kit::from_unix(1'800'000'000 - age_days * 86400);
  n.is_sacred = sacred;
  n.volume_id = "root-v";
  return n;
}

TEST(CachesPack, CacheNamesBelowTheRoot) {
  using packs::caches::CacheName;
  const std::vector<std::pair<std::string, CacheName>> cases = {
      {"/a/.ds_store", CacheName::ToolMade},
      {"/a/THUMBS.DB", CacheName::ToolMade},
      {"/p/Node_Modules/x.js", CacheName::ToolMade},
      {"/Library/Caches/app/f", CacheName::ToolMade},
      {"/x/DerivedData/b/o", CacheName::ToolMade},
      {"/.cargo/registry/c.crate", CacheName::ToolMade},
      {"/tools/pip/cache/wheel", CacheName::ToolMade},
      {"/proj/build/node_modules/x", CacheName::ToolMade},  // a tool-made name wins
      // Names a person might give a folder too.
      {"/proj/build/main.o", CacheName::Generic},
      {"/proj/target/debug/app", CacheName::Generic},
      {"/site/dist/app.js", CacheName::Generic},
      {"/proj/coverage/lcov.info", CacheName::Generic},
      {"/venv/lib/x.py", CacheName::Generic},
      {"/app/.VENV/lib/x.py", CacheName::Generic},
      {"/ios/Pods/A/b.m", CacheName::Generic},
      {"/Caches/app/f", CacheName::Generic},
      {"/.cargo/bin/tool", CacheName::None},
      {"/notes/todo.txt", CacheName::None},
      {"/chapter1.tex", CacheName::None},  // the root itself was the build folder
      {"", CacheName::None},
      // A cache name inside a longer name, or as the file's own name, is
      // the operator's data.
      {"/Documents/building-permits/2024.pdf", CacheName::None},
      {"/Documents/distribution-list/names.csv", CacheName::None},
      {"/Photos/targets-2019/img.jpg", CacheName::None},
      {"/proj/build", CacheName::None},
      {"/proj/builds/notes.txt", CacheName::None},
      {"/.cargo/registry-notes/a", CacheName::None},
      {"/pip/cached/a", CacheName::None},
      // Bytes that are not UTF-8 beside a name leave it a whole name, or
      // not one, as they stand.
      {"/\xff\xfe/node_modules/o", CacheName::ToolMade},
      {"/node_modules\xff/o", CacheName::None},
      {"/\xff" "build/o", CacheName::None},
  };
  for (const auto& [below, expected] : cases) {
    EXPECT_EQ(packs::caches::cache_name_below_root(below), expected) << below;
  }
}

TEST(CachesPack, TheScannedRootIsWhereTheNodesRelativePathBegins) {
  EXPECT_EQ(packs::caches::scanned_root_length(node("/home/build/thesis/a.tex", 1, 1, false, "/home/build/thesis")),
            18u);
  EXPECT_EQ(packs::caches::scanned_root_length(node("/a/b", 1, 1, false, "/")), 0u);
  graph::FileNode odd = node("/a/b", 1, 1);
  for (const char* relative : {"", "/a/b", "xb", "a/b/c"}) {
    odd.relative_path = relative;
    EXPECT_EQ(packs::caches::scanned_root_length(odd), std::nullopt) << relative;
  }
}

// The folder names a person gives their own folders are caches only inside
// a software project: a marker beside the folder or above it, up to the
// folder the scan started from.
TEST(CachesPack, GenericNamesAreCachesOnlyInsideAProject) {
  struct Case {
    std::string path;
    std::string root;
    bool cache;
  };
  const std::vector<Case> cases = {
      // A person's documents.
      {"/s/home/coverage/insurance/policy-2019.pdf", "/s", false},
      {"/s/home/target/marketing/Q3-plan.docx", "/s", false},
      {"/s/home/build/thesis/chapter1.tex", "/s", false},
      {"/s/home/build/thesis/chapter1.tex", "/s/home/build/thesis", false},
      {"/s/home/build/thesis/chapter1.tex", "/s/home/build", false},
      // Projects: the marker beside the folder, or above it.
      {"/s/rust/target/debug/app", "/s", true},
      {"/s/cmake/sub/build/main.o", "/s", true},
      {"/s/gitproj/deep/dist/app.js", "/s", true},
      {"/s/mac/App/build/out.o", "/s", true},
      {"/s/detected/build/out.o", "/s", true},
      // A tool-made name needs no marker.
      {"/s/home/node_modules/x.js", "/s", true},
      // The marker lies inside the folder, or beside a folder below it, or
      // above the scanned root: none of them makes it a project's.
      {"/s/inner/build/Makefile", "/s", false},
      {"/s/inner/build/obj.o", "/s", false},
      {"/s/rust/target/debug/app", "/s/rust/target", false},
  };
  // The listing the markers come from, with the cases' own files.
  std::vector<graph::FileNode> listing;
  for (const char* marker : {"/s/rust/Cargo.toml", "/s/cmake/CMakeLists.txt", "/s/gitproj/.git/HEAD",
                             "/s/mac/App.xcodeproj/project.pbxproj", "/s/inner/build/Makefile",
                             "/s/inner/build/sub/package.json"}) {
    listing.push_back(node(marker, 1, 1, false, "/s"));
  }
  packs::caches::ProjectMarkers markers;
  for (const graph::FileNode& n : listing) markers.add(n);
  markers.add_project_folder("/s/detected/");
  for (const Case& c : cases) {
    const graph::FileNode n = node(c.path, 1, 1, false, c.root);
    markers.add(n);
    EXPECT_EQ(packs::caches::is_cache_path(n, markers), c.cache) << c.path << " scanned from " << c.root;
  }
  EXPECT_TRUE(markers.holds("/s/mac"));
  EXPECT_FALSE(markers.holds("/s/mac/App.xcodeproj"));
  EXPECT_TRUE(markers.holds("/s/gitproj"));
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

  nodes.push_back(node("/v/p/package.json", 1, 0));
  nodes.push_back(node("/v/docs/build/letter.txt", 99999, 1000));  // no project around it
  packs::caches::ProjectMarkers markers;
  for (const graph::FileNode& n : nodes) markers.add(n);
  const packs::caches::CachesCensus census = packs::caches::caches_census_from_nodes(nodes, markers, kNow);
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
  item.digest = kit::blake3_hex("content of " + path);  // as a full scan stores it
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
      reclaim_item("/v/a/node_modules/unhashed", 100, 0.9),  // no digest stored, and gone since the scan
  };
  census.items.back().digest.reset();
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
  // Each action holds its file to the content the scan stored; a file
  // whose content cannot be bound stays, and the plan says why.
  EXPECT_EQ(plan->actions[1].preconditions,
            (std::vector<std::string>{"source_exists", "source_blake3:" + kit::blake3_hex("content of /elsewhere/.cache/y")}));
  EXPECT_EQ(plan->review_items, (std::vector<std::string>{"kept: /v/a/node_modules/unhashed stays in place: the scan "
                                                          "stored no digest of its content and it is gone"}));
  EXPECT_EQ(plan->summary.total_space_recoverable, 150u);
  EXPECT_EQ(plan->summary.by_type.at(plan::ActionType::Quarantine), 2u);
  EXPECT_EQ(plan->bundle_id, "kvr.dorrik.caches.v1");
  EXPECT_TRUE(plan::checksum_matches(*plan));

  auto capped = packs::caches::generate_caches_quarantine_plan(census, "/q", "/v", "root-v", 0, 1, 0.35);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->actions.size(), 1u);

  // A volume root that confines leaves out what lies outside it, a folder
  // whose name only begins like it included.
  census.items.push_back(reclaim_item("/v2/.cache/w", 100, 0.9));
  auto confined = packs::caches::generate_caches_quarantine_plan(census, "/q", "/v", "root-v", 10, std::nullopt,
                                                                 0.35, packs::caches::VolumeRootUse::Confines);
  ASSERT_TRUE(confined.has_value()) << confined.error().display();
  ASSERT_EQ(confined->actions.size(), 1u);
  EXPECT_EQ(confined->actions[0].source_path, "/v/a/node_modules/x");
  EXPECT_EQ(confined->volume_root, "/v");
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
