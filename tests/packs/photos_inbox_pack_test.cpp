// The photos and inbox censuses over nodes built in memory, their JSON, and
// their plans on the shared Move-plan generator.
#include <gtest/gtest.h>

#include <cstdlib>

#include "packs/inbox_pack.h"
#include "packs/photos_pack.h"

namespace {

const kit::Timestamp kNow = *kit::from_unix(1'800'000'000);

graph::FileNode node(const std::string& path, std::uint64_t allocated = 100, std::int64_t age_days = 0,
                     bool sacred = false) {
  graph::FileNode n;
  n.path = path;
  n.allocated_size = allocated;
  n.size = allocated;
  n.modified_at = *kit::from_unix(1'800'000'000 - age_days * 86400);
  n.is_sacred = sacred;
  n.volume_id = "v1";
  if (auto dot = path.rfind('.'); dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    n.extension = path.substr(dot + 1);
  }
  return n;
}

TEST(PhotosPack, CensusKindsLibrariesAndSacredFiles) {
  const std::vector<graph::FileNode> nodes = {
      node("/v/p/IMG_1.CR2", 300, 1000),
      node("/v/p/a.jpg", 200, 0),
      node("/v/p/clip.MTS", 500, 0),
      node("/v/p/sacred.jpg", 999, 0, true),
      node("/v/Vacation.photoslibrary/notes.txt"),
      node("/v/Old.PhotosLibrary"),
      node("/v/lib.photoslibrary/sacred.jpg", 1, 0, true),  // sacred first: not counted as library
      node("/v/p/.jpg"),
      node(std::string("/v/p/x.jp\xff")),
      node("/v/p/readme.txt"),
  };
  const packs::photos::PhotosCensus c = packs::photos::photos_census_from_nodes(nodes, kNow);
  EXPECT_EQ(c.total_files, 3u);
  EXPECT_EQ(c.total_allocated_bytes, 1000u);
  EXPECT_EQ(c.skipped_library_internal, 2u);
  EXPECT_EQ(c.by_kind, (packs::CountMap{{"images", 1}, {"raw", 1}, {"video", 1}}));
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.items[0].media_kind, "raw");
  EXPECT_EQ(c.items[0].age_folder, "cold");
  EXPECT_EQ(c.items[0].reason, "photos pack kind=raw bucket=Frozen");
  EXPECT_EQ(c.items[1].age_folder, "active");
  EXPECT_EQ(c.items[1].reason, "photos pack kind=images bucket=Hot");
  EXPECT_EQ(c.items[2].media_kind, "video");

  auto json = packs::photos::census_to_json(c, false);
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(json->starts_with(
      "{\"total_files\":3,\"total_allocated_bytes\":1000,\"skipped_library_internal\":2,\"by_kind\":{"));
  EXPECT_NE(json->find("{\"path\":\"/v/p/a.jpg\",\"allocated_bytes\":200,\"media_kind\":\"images\","
                       "\"age_folder\":\"active\",\"stale_score\":"),
            std::string::npos)
      << *json;
}

TEST(PhotosPack, CensusOfInvalidPathRefusesToSerialise) {
  packs::photos::PhotosCensus c = packs::photos::photos_census_from_nodes({node(std::string("/v/\xff/a.jpg"))}, kNow);
  ASSERT_EQ(c.total_files, 1u);
  auto json = packs::photos::census_to_json(c, true);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error(), "path contains invalid UTF-8 characters");
}

TEST(PhotosPack, PlanTargetsByKindAndAgeWithPackValues) {
  const packs::photos::PhotosCensus c =
      packs::photos::photos_census_from_nodes({node("/v/p/IMG_1.CR2", 300, 1000), node("/v/p/a.jpg")}, kNow);
  const std::filesystem::path dest = "/nonexistent-vd-dest";
  auto made = packs::photos::generate_photos_structure_plan(c, dest, std::nullopt, "v1", std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  ASSERT_EQ(made->actions.size(), 2u);
  EXPECT_EQ(*made->actions[0].target_path, dest / "photos/raw/cold/IMG_1.CR2");
  EXPECT_EQ(*made->actions[1].target_path, dest / "photos/images/active/a.jpg");
  EXPECT_EQ(made->actions[0].action_id, "photos-move:0:/v/p/IMG_1.CR2");
  EXPECT_EQ(made->risk_level, plan::RiskLevel::Medium);
  EXPECT_EQ(made->bundle_id, "kvr.dorrik.photos.v1");
  EXPECT_EQ(made->volume_root, "/");

  auto empty = packs::photos::generate_photos_structure_plan({}, dest, std::nullopt, "v1", std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "plan validation failed: photos-plan: no Move actions: the inventory is empty");
}

TEST(InboxPack, SelectionTypesAndAges) {
  graph::NodeAssessment staging;
  staging.classification = graph::Classification::StagingIntake;
  std::vector<graph::FileNode> nodes = {
      node("/r/any/deep/file.JPEG", 10, 0),            // under a root, no marker
      node("/home/u/Downloads", 10, 1000),             // ends in /downloads, no extension
      node("/home/u/AirDrop Stuff/x.heif", 10, 0),     // "/airdrop"; heif is other
      node("/home/u/desktop.txt", 10, 0),              // not an inbox location
      node("/home/u/Desktop/sacred.pdf", 10, 0, true),
      node("/home/u/work/tool.py", 10, 60),
  };
  nodes[0].extension = "JPEG";
  nodes.back().assessment = staging;
  const packs::inbox::InboxCensus c = packs::inbox::inbox_census_from_nodes(nodes, {"/r"}, kNow);
  EXPECT_EQ(c.roots, (std::vector<std::filesystem::path>{"/r"}));
  ASSERT_EQ(c.total_files, 4u);
  EXPECT_EQ(c.total_allocated_bytes, 40u);
  EXPECT_EQ(c.items[0].type_folder, "images");
  EXPECT_EQ(c.items[0].age_folder, "recent");
  EXPECT_EQ(c.items[1].type_folder, "other");
  EXPECT_EQ(c.items[1].age_folder, "stale");
  EXPECT_EQ(c.items[2].type_folder, "other");
  EXPECT_EQ(c.items[3].type_folder, "code");
  EXPECT_EQ(c.by_type, (packs::CountMap{{"code", 1}, {"images", 1}, {"other", 2}}));
  EXPECT_TRUE(c.items[0].reason.starts_with("inbox structure type+age bucket=Hot score=0."));

  const packs::inbox::InboxCensus none = packs::inbox::inbox_census_from_nodes({node("/x/y.txt")}, {"/a", "/b"}, kNow);
  EXPECT_EQ(none.total_files, 0u);
  EXPECT_EQ(none.roots.size(), 2u);
  auto json = packs::inbox::census_to_json(none, false);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, "{\"roots\":[\"/a\",\"/b\"],\"total_files\":0,\"total_allocated_bytes\":0,\"by_type\":{},\"items\":[]}");
}

TEST(InboxPack, DefaultRootsFollowHomeThenUser) {
  const char* home = std::getenv("HOME");
  const char* user = std::getenv("USER");
  const std::string saved_home = home ? home : "", saved_user = user ? user : "";
  ::setenv("HOME", "/h/ana", 1);
  EXPECT_EQ(packs::inbox::default_inbox_roots(),
            (std::vector<std::filesystem::path>{"/h/ana/Downloads", "/h/ana/Desktop"}));
  ::unsetenv("HOME");
  ::setenv("USER", "bo", 1);
  EXPECT_EQ(packs::inbox::default_inbox_roots(),
            (std::vector<std::filesystem::path>{"/home/bo/Downloads", "/home/bo/Desktop"}));
  ::unsetenv("USER");
  EXPECT_EQ(packs::inbox::default_inbox_roots(), (std::vector<std::filesystem::path>{"/Downloads", "/Desktop"}));
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  if (user) ::setenv("USER", saved_user.c_str(), 1);
}

TEST(InboxPack, PlanSkipsWhatIsAlreadyUnderInboxAndNamesItsErrors) {
  const std::filesystem::path dest = "/nonexistent-vd-dest";
  const packs::inbox::InboxCensus c = packs::inbox::inbox_census_from_nodes(
      {node("/nonexistent-vd-dest/inbox/documents/recent/a.pdf"), node("/home/u/Downloads/b.pdf")}, {dest}, kNow);
  ASSERT_EQ(c.total_files, 2u);
  auto made = packs::inbox::generate_inbox_structure_plan(c, dest, std::nullopt, "v1", std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  ASSERT_EQ(made->actions.size(), 1u);
  EXPECT_EQ(made->actions[0].action_id, "inbox-move:1:/home/u/Downloads/b.pdf");
  EXPECT_EQ(*made->actions[0].target_path, dest / "inbox/documents/recent/b.pdf");
  EXPECT_EQ(made->source_run_id, "inbox-pack");

  auto settled = packs::inbox::generate_inbox_structure_plan(c, dest, std::nullopt, "v1", 0);
  ASSERT_FALSE(settled.has_value());
  EXPECT_EQ(settled.error().display(),
            "plan validation failed: inbox-plan: no Move actions: --max-actions 0 allows none of the 2 item(s)");
}

}  // namespace
