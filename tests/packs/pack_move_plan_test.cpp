// The shared pack Move-plan generator over items built in memory, with a
// real destination folder for the collision-free naming.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "packs/pack_move_plan.h"
#include "plan/plan_json.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks the move-plan generator that packs share, using a made-up photos pack as its settings. A
// kind describes the pack, the items say what goes where, and the place holds the destination,
// volume and cap; the generator turns these into a plan or an error. The fixture supplies a real
// temporary destination, since a target name is numbered when a file of that name exists. Tests
// adjust the place or the kind before the call to reach the cap, the skips and the failures.
packs::PackPlanKind photos_kind() {
  packs::PackPlanKind k;
  k.run_name = "photos-pack";
  k.bundle_id = "kvr.dorrik.photos.v1";
  k.id_prefix = "photos-move";
  k.confidence = 0.7;
  k.plan_risk = plan::RiskLevel::Medium;
  k.category = "photos";
  k.settled_folder = "photos";
  k.no_name_prefix = "no name: ";
  k.nothing_to_move = "photos-plan: no Move actions";
  return k;
}

// The size and score set here are looked for again in the finished action. The fields taken and
// action_risk keep their defaults, and tests that need other values set them afterwards.
packs::PackPlanItem item(const std::string& source, const std::string& folder, const std::string& reason = "r") {
  packs::PackPlanItem i;
  i.source = source;
  i.allocated_bytes = 4096;
  i.stale_score = 0.5;
  i.target_folder = folder;
  i.rationale = reason;
  return i;
}

// GoogleTest builds a new fixture object for each test, so a cap or count that one test sets in
// place_ does not reach the next.
class PackMovePlan : public ::testing::Test {
 protected:
  void SetUp() override {
    place_.destination_root = dest_;
    place_.volume_id = "vol-1";
  }

  // Must stay above dest_: members are initialized in the order of declaration, and dest_ reads
  // its path from this one.
  const vd_test::TempDir tmp_{"vd-pack-move-plan"};
  const fs::path dest_ = tmp_.path();
  packs::PackPlanPlace place_;
};

// Four items give three actions. Position 1 is skipped because it already lies under the settled
// folder photos, even though it sits in photos/raw and its target is photos/raw/cold.
TEST_F(PackMovePlan, PlansSealedMovesWithPositionsCollisionsAndSkips) {
  fs::create_directories(dest_ / "photos/images/cold");
  // An existing file with the name that the fourth item wants, so that item clashes with the disk
  // and not with another item.
  std::ofstream(dest_ / "photos/images/cold/taken.jpg") << "x";
  const std::string src = "/src/";
  std::vector<packs::PackPlanItem> items = {
      item(src + "a/same.jpg", "photos/images/cold", "first"),
      item((dest_ / "photos/raw/x.nef").string(), "photos/raw/cold"),  // settled: no action
      item(src + "b/same.jpg", "photos/images/cold", "second"),
      item(src + "c/taken.jpg", "photos/images/cold", "third"),
  };
  // A risk set on a single item reaches its action, although the kind asks for Medium for the
  // plan.
  items[0].action_risk = plan::RiskLevel::High;
  auto made = packs::generate_pack_move_plan(photos_kind(), items, place_);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  const plan::ActionPlan& p = *made;
  ASSERT_EQ(p.actions.size(), 3u);
  const fs::path folder = dest_ / "photos/images/cold";
  EXPECT_EQ(p.actions[0].action_id, "photos-move:0:/src/a/same.jpg");
  EXPECT_EQ(*p.actions[0].target_path, folder / "same.jpg");
  EXPECT_EQ(p.actions[0].rationale, "first");
  EXPECT_EQ(p.actions[0].risk_level, plan::RiskLevel::High);
  // Positions count every item, the skipped one included.
  EXPECT_EQ(p.actions[1].action_id, "photos-move:2:/src/b/same.jpg");
  // The first same.jpg is only planned and not on disk, so the generator must also remember the
  // targets it has already given out. The number is the item's position, 2, not a count of
  // clashes.
  EXPECT_EQ(*p.actions[1].target_path, folder / "same_2.jpg");
  EXPECT_EQ(p.actions[1].rationale, "second (target renamed \u2014 collision avoid)");
  EXPECT_EQ(*p.actions[2].target_path, folder / "taken_3.jpg");  // a file of that name exists

  const plan::PlannedAction& a = p.actions[0];
  // Undoing is another Move with the ends swapped, from the new place back to the original path.
  EXPECT_EQ(a.inverse, (plan::InverseAction{plan::ActionType::Move, folder / "same.jpg", "/src/a/same.jpg"}));
  EXPECT_EQ(a.preconditions, (std::vector<std::string>{"source_exists", "target_parent_writable"}));
  EXPECT_EQ(a.category, "photos");
  EXPECT_EQ(a.confidence, 0.7);
  EXPECT_EQ(a.source_allocated_bytes, 4096u);
  EXPECT_EQ(a.stale_score, 0.5);

  EXPECT_EQ(p.source_run_id, "photos-pack");
  EXPECT_EQ(p.bundle_id, "kvr.dorrik.photos.v1");
  EXPECT_EQ(p.schema_version, "1.0.0");
  EXPECT_EQ(p.engine_version, "0.5.0");
  EXPECT_EQ(p.volume_id, "vol-1");
  EXPECT_EQ(p.summary.total_actions, 3u);
  EXPECT_EQ(p.summary.by_type.at(plan::ActionType::Move), 3u);
  EXPECT_TRUE(p.requires_human_approval);
  EXPECT_TRUE(p.is_structure_apply_plan());
  // Sources outside the destination root widen the confinement root to the
  // folder holding both.
  EXPECT_EQ(p.volume_root, "/");
  // The plan reads back sealed.
  auto text = plan::plan_to_json(p);
  ASSERT_TRUE(text.has_value());
  auto back = plan::plan_from_json(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->checksum, p.checksum);
}

// Of the four items the first is settled and the third is not taken, so b.jpg and d.jpg fill the
// cap of two. If skipped items counted, the cap would be used up before d.jpg.
TEST_F(PackMovePlan, CapCountsActionsNotSkippedItemsAndVolumeRootIsTheDestinationWhenSourcesAreBelow) {
  std::vector<packs::PackPlanItem> items = {
      item((dest_ / "photos/old/a.jpg").string(), "photos/images/cold"),  // settled
      item((dest_ / "in/b.jpg").string(), "photos/images/cold"),
      item((dest_ / "in/c.jpg").string(), "photos/images/cold"),
      item((dest_ / "in/d.jpg").string(), "photos/images/cold"),
  };
  items[2].taken = false;
  place_.max_actions = 2;
  // This count is given by the caller and passed on to the summary; no item here is marked as
  // sacred.
  place_.sacred_nodes_protected = 7;
  auto made = packs::generate_pack_move_plan(photos_kind(), items, place_);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  ASSERT_EQ(made->actions.size(), 2u);
  EXPECT_EQ(made->actions[0].source_path, dest_ / "in/b.jpg");
  // The id uses position 3, so items that were skipped or not taken still keep their numbers.
  EXPECT_EQ(made->actions[1].action_id, "photos-move:3:" + (dest_ / "in/d.jpg").string());
  // All sources lie below the destination, so the root need not be widened as it is for sources
  // under /src.
  EXPECT_EQ(made->volume_root, dest_);
  EXPECT_EQ(made->summary.sacred_nodes_protected, 7u);

  // A cap of zero does not mean unlimited. It leaves no action, and the error names the cap as the
  // cause instead of an empty inventory.
  place_.max_actions = 0;
  auto none = packs::generate_pack_move_plan(photos_kind(), items, place_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "plan validation failed: photos-plan: no Move actions: --max-actions 0 allows none of the 4 item(s)");
}

// A source without a file name or a target folder with ".." ends planning with its own error, even
// when an earlier item was fine. Settled items and paths that are relative or contain ".." are
// merely counted, and they lead to an error here because nothing else is left to move.
TEST_F(PackMovePlan, FailuresAbandonTheWholePlan) {
  const std::vector<std::pair<std::vector<packs::PackPlanItem>, std::string>> cases = {
      {{}, "plan validation failed: photos-plan: no Move actions: the inventory is empty"},
      {{item("/src/ok.jpg", "photos/images/cold"), item("/", "photos/images/cold")}, "plan validation failed: no name: /"},
      {{item("/src/a.jpg", "photos/../../etc")}, "plan validation failed: target folder photos/../../etc under "},
      {{item((dest_ / "photos/a.jpg").string(), "photos/images/cold")},
       "plan validation failed: photos-plan: no Move actions: 1 item(s) in the inventory, 1 already in place"},
      {{item("relative/a.jpg", "photos/images/cold"), item("/src/../etc/a.jpg", "photos/images/cold")},
       "plan validation failed: photos-plan: no Move actions: 2 item(s) in the inventory, 2 with a path that is not "
       "plain and absolute"},
  };
  for (const auto& [items, expected] : cases) {
    auto made = packs::generate_pack_move_plan(photos_kind(), items, place_);
    ASSERT_FALSE(made.has_value()) << expected;
    // Only the beginning is compared, because the message about the target folder goes on with the
    // temporary path, which the table cannot know.
    EXPECT_TRUE(made.error().display().starts_with(expected)) << made.error().display();
  }
}

// With no settled folder the item is not skipped, and its own file on disk occupies the wanted
// name. It is therefore sent to w_0.gguf beside itself, 0 being its position.
TEST_F(PackMovePlan, WithoutSettledFolderAnItemInPlaceGetsANumberedName) {
  packs::PackPlanKind kind = photos_kind();
  kind.settled_folder.reset();
  // Turns off the note about a renamed target, so the rationale stays as given even though the
  // name was changed.
  kind.collision_suffix = false;
  fs::create_directories(dest_ / "models/warm");
  std::ofstream(dest_ / "models/warm/w.gguf") << "x";
  auto made = packs::generate_pack_move_plan(kind, {item((dest_ / "models/warm/w.gguf").string(), "models/warm", "Models pack Warm")}, place_);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(*made->actions[0].target_path, dest_ / "models/warm/w_0.gguf");
  EXPECT_EQ(made->actions[0].rationale, "Models pack Warm");
}

TEST_F(PackMovePlan, DestinationRootIsAbsoluteAndResolved) {
  fs::create_directories(dest_ / "real");
  fs::create_directory_symlink(dest_ / "real", dest_ / "link");
  // The last part, "new", does not exist yet. The link in front of it must still be resolved, and
  // the trailing slash must be gone from the result.
  auto root = packs::canonical_destination_root((dest_ / "link" / "new" / "").string());
  ASSERT_TRUE(root.has_value()) << root.error();
  // The temporary folder may itself be reached through a link, so it is made canonical here too;
  // otherwise the two paths could differ in spelling alone.
  EXPECT_EQ(*root, fs::canonical(dest_) / "real" / "new");
  EXPECT_FALSE(packs::canonical_destination_root("").has_value());
  EXPECT_EQ(packs::plan_volume_id({}), "unknown");
}

}  // namespace
