// The migration census over nodes built in memory, and its JSON.
#include <gtest/gtest.h>

#include <limits>

#include "packs/migration_pack.h"

namespace {

// Checks how packs::migration picks file nodes by path wording or classification, puts the picked
// ones on shelves, and writes the resulting census as JSON. The census tests start from nodes
// built in memory and pass a fixed current time, so ages and stale scores come out the same on
// each run. The plan test at the end skips that stage and hands ready-made census items to the
// plan generator. It checks targets, undo data, skipped items, the action cap and the failure
// messages.
const kit::Timestamp kNow = *kit::from_unix(1'800'000'000);

// The age is counted back from the same second that kNow holds, so age_days is exact: 10 days puts
// modified_at 864,000 seconds before it. No assessment is set, which leaves the path as the sole
// ground for selecting the node unless classified() adds one.
graph::FileNode node(const std::string& path, std::uint64_t allocated, std::int64_t age_days, bool sacred = false) {
  graph::FileNode n;
  n.path = path;
  n.allocated_size = allocated;
  n.size = allocated;
  n.modified_at = *kit::from_unix(1'800'000'000 - age_days * 86400);
  n.is_sacred = sacred;
  n.volume_id = "v";
  return n;
}

// Takes the node by value, so the caller's node stays as it was and the changed copy is returned.
// Apart from the classification, the assessment keeps its default values.
graph::FileNode classified(graph::FileNode n, graph::Classification c) {
  graph::NodeAssessment a;
  a.classification = c;
  n.assessment = a;
  return n;
}

// The words match in any letter case and with a space or hyphen between them, but a fragment is
// not enough: "fromage" does not count as "from", and a plain "archive" folder does not count
// either. The invalid byte in front of MIGRATION must not stop the match.
TEST(MigrationPack, PathTestIgnoresCaseAndReplacesInvalidBytes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/Volumes/Backup Disk/a.txt", true},
      {"/u/From-Old/a.txt", true},
      {"/u/Time Machine/x", true},
      {"/u/M5-Transfer/x", true},
      {"/u/Backblaze/x", true},
      {"/u/Archive-Export/x", true},
      {"/u/\xff" "MIGRATION/x", true},
      {"/u/archive/x", false},
      {"/u/fromage/x", false},
      {"/u/docs/x", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(packs::migration::is_migration_path(path), expected) << path;
}

// Six of the nine nodes are selected, three by path and three by classification. The sacred file
// is left out although its folder matches, and project.c and letter.txt have neither ground,
// whatever their size and age.
TEST(MigrationPack, CensusSelectsShelvesAndOrders) {
  const std::vector<graph::FileNode> nodes = {
      node("/Volumes/Backup Disk/photo.jpg", 100, 10),
      node("/u/from-old/fresh.txt", 100, 10),  // equal on size and score: node order
      node("/u/from-old/old.txt", 100, 1000),  // equal size, higher score first
      node("/u/from-old/sacred.txt", 999, 1000, true),
      classified(node("/u/docs/snap.img", 500, 10), graph::Classification::BackupSnapshot),
      classified(node("/u/docs/mirror.img", 50, 1000), graph::Classification::SnapshotMirror),
      classified(node("/u/docs/artifact.bin", 100, 10), graph::Classification::MigrationArtifact),
      classified(node("/u/docs/project.c", 100000, 1000), graph::Classification::ActiveProject),
      node("/u/docs/letter.txt", 100000, 1000),
  };
  const packs::migration::MigrationCensus census = packs::migration::migration_census_from_nodes(nodes, kNow);
  ASSERT_EQ(census.total_files, 6u);
  EXPECT_EQ(census.total_allocated_bytes, 100u + 100 + 100 + 500 + 50 + 100);
  // A backup path or a BackupSnapshot class leads to backups. The remaining picks split by age:
  // the 1000-day files go to archive and the 10-day files to review.
  const std::map<std::string, std::uint64_t> shelves = {{"backups", 2}, {"review", 2}, {"archive", 2}};
  EXPECT_EQ(census.by_shelf, shelves);

  // Path and shelf are joined into one string so that a single comparison checks both the sort
  // order and the shelf of each item.
  std::vector<std::string> order;
  for (const auto& item : census.items) order.push_back(item.path.native() + " " + item.shelf);
  const std::vector<std::string> expected = {
      "/u/docs/snap.img backups",        // largest
      "/u/from-old/old.txt archive",     // 100 bytes, score 1.0
      "/Volumes/Backup Disk/photo.jpg backups",  // 100 bytes, score 0.03, node order kept
      "/u/from-old/fresh.txt review",
      "/u/docs/artifact.bin review",
      "/u/docs/mirror.img archive",
  };
  EXPECT_EQ(order, expected);
  // The score agrees with age divided by 365 and capped at 1: 1000 days gives 1.00, while the 10
  // days of items[4] give 0.027, printed as 0.03. The two flags record which ground selected the
  // file.
  EXPECT_EQ(census.items[1].reason, "migration pack path_hit=true class_hit=false score=1.00");
  EXPECT_EQ(census.items[4].reason, "migration pack path_hit=false class_hit=true score=0.03");
  EXPECT_EQ(census.items[0].allocated_bytes, 500u);
}

TEST(MigrationPack, EmptyCensusAndSaturatingTotal) {
  // The one node matches neither by path nor by class, so this census is empty even though its
  // input is not.
  const auto empty = packs::migration::migration_census_from_nodes({node("/u/docs/a", 1, 1)}, kNow);
  EXPECT_EQ(empty.total_files, 0u);
  EXPECT_TRUE(empty.by_shelf.empty());
  // With the second argument true the text is indented by two spaces, yet an empty map and an
  // empty list still close on the same line.
  EXPECT_EQ(*packs::migration::census_to_json(empty, true),
            "{\n  \"total_files\": 0,\n  \"total_allocated_bytes\": 0,\n  \"by_shelf\": {},\n  \"items\": []\n}");

  // Two files of this size add up to more than 64 bits can hold. A plain sum would wrap to the
  // maximum minus 3, so the expected value shows that the total stops at the maximum instead.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() - 1;
  const auto full =
      packs::migration::migration_census_from_nodes({node("/b/backup/a", big, 1), node("/b/backup/b", big, 1)}, kNow);
  EXPECT_EQ(full.total_allocated_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(MigrationPack, JsonKeyOrderAndInvalidPath) {
  const auto census = packs::migration::migration_census_from_nodes({node("/b/backup/a.txt", 7, 1000)}, kNow);
  // The whole text is compared, which fixes the key order as well as the values. The score is
  // written as the number 1.0, while the reason carries it with two decimals. The file is 1000
  // days old but still lands on backups, so a backup path outranks age.
  EXPECT_EQ(*packs::migration::census_to_json(census, false),
            "{\"total_files\":1,\"total_allocated_bytes\":7,\"by_shelf\":{\"backups\":1},\"items\":[{\"path\":"
            "\"/b/backup/a.txt\",\"allocated_bytes\":7,\"stale_score\":1.0,\"shelf\":\"backups\",\"reason\":"
            "\"migration pack path_hit=true class_hit=false score=1.00\"}]}");
  // The census accepts a path that is not valid UTF-8 and counts it. The failure comes later, when
  // the JSON is written, and it fails the whole conversion instead of dropping the item.
  const auto bad = packs::migration::migration_census_from_nodes({node("/b/backup/\xff.txt", 7, 1000)}, kNow);
  ASSERT_EQ(bad.total_files, 1u);
  EXPECT_EQ(packs::migration::census_to_json(bad, true).error(), "path contains invalid UTF-8 characters");
}

}  // namespace

namespace {

// The values are filled in by position: path, allocated bytes, stale score, shelf, reason.
// Reordering the fields of MigrationInventoryItem would break this helper.
packs::migration::MigrationInventoryItem item(const std::string& path, const std::string& shelf) {
  return {path, 10, 0.5, shelf, "why"};
}

TEST(MigrationPlan, MovesOntoShelvesAndNamesCollisions) {
  // Nothing exists under this root, so a name clash in the plan can come only from two items of
  // the same plan, not from files on disk.
  const std::string dest = "/nonexistent-dest-root";
  packs::migration::MigrationCensus census;
  // The second item already lies under the migration folder of the destination and yields no
  // action, which is why four items make three actions.
  census.items = {item("/v/old-mac/a.txt", "archive"), item("/nonexistent-dest-root/migration/review/b.txt", "review"),
                  item("/v/backup/a.txt", "archive"), item("/v/old-mac/c.txt", "review")};
  auto plan = packs::migration::generate_migration_structure_plan(census, dest, "/", "vol", std::nullopt);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 3u);
  EXPECT_EQ(plan->risk_level, plan::RiskLevel::High);
  EXPECT_EQ(plan->source_run_id, "migration-pack");
  EXPECT_EQ(plan->bundle_id, "kvr.dorrik.migration.v1");
  EXPECT_EQ(plan->volume_id, "vol");
  EXPECT_EQ(plan->summary.total_actions, 3u);
  EXPECT_EQ(plan->checksum.size(), 64u);

  const plan::PlannedAction& first = plan->actions[0];
  EXPECT_EQ(first.action_id, "migration-move:0:/v/old-mac/a.txt");
  EXPECT_EQ(*first.target_path, "/nonexistent-dest-root/migration/archive/a.txt");
  // The undo runs from the new place back to the old one, so its source has to equal the action's
  // target exactly.
  EXPECT_EQ(first.inverse->source, *first.target_path);
  EXPECT_EQ(*first.inverse->target, "/v/old-mac/a.txt");
  EXPECT_EQ(first.risk_level, plan::RiskLevel::High);
  EXPECT_EQ(first.confidence, 0.72);
  EXPECT_EQ(first.rationale, "why");
  EXPECT_EQ(first.category, "migration");

  // The second a.txt bound for the same shelf is numbered with its own position.
  const plan::PlannedAction& second = plan->actions[1];
  // The skipped item still uses up position 1, so this action is number 2 although it is the
  // second in the plan. The same number goes into the new file name, a_2.txt.
  EXPECT_EQ(second.action_id, "migration-move:2:/v/backup/a.txt");
  EXPECT_EQ(*second.target_path, "/nonexistent-dest-root/migration/archive/a_2.txt");
  EXPECT_EQ(second.rationale, "why (target renamed \u2014 collision avoid)");

  auto capped = packs::migration::generate_migration_structure_plan(census, dest, "/", "vol", 2);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->actions.size(), 2u);  // the skipped item does not count against the cap

  auto none = packs::migration::generate_migration_structure_plan({}, dest, "/", "vol", std::nullopt);
  // An empty plan is reported as an error, not returned as a success with no actions.
  EXPECT_EQ(none.error().display(), "plan validation failed: migration-plan: no Move actions: the inventory is empty");
  // The root path has no file name to carry over to the shelf, so the plan fails.
  census.items = {item("/", "archive")};
  EXPECT_EQ(
      packs::migration::generate_migration_structure_plan(census, dest, "/", "vol", std::nullopt).error().display(),
      "plan validation failed: no name: /");
}

}  // namespace
