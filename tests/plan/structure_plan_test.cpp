/*
 * Checks how organizer suggestions become a sealed plan of file moves, and when the planner
 * abstains, falls back or refuses. Approved suggestions, plus review ones on request, are planned
 * first; if there are none, loose files of the plan root are packed by type, then a bounded sample
 * of review suggestions is taken, and failing that the plan is empty. `bundle_id` tells which of
 * these ran. Each test fills a `Call`, passes it with the suggestions to `plan_of`, and compares
 * sources, targets and the abstention count.
 */
#include "plan/structure_plan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "organize_fixture.h"
#include "plan/node_order.h"
#include "plan/organize_generator.h"
#include "plan/seal.h"
#include "support/temp_dir.h"

namespace {

using namespace plan;
using organize::ActionEligibility;
using organize::OrganizationPlan;
using organize::Suggestion;
using E = ActionEligibility;

// Paths under a root that does not exist, so every target is free on disk.
const std::string kRoot = "/nonexistent-vd-dest";

// Each suggestion gets confidence 0.9, which the planned move carries over unchanged.
Suggestion suggestion(std::string path, std::string location, E eligibility,
                      std::string classification = "Active Project") {
  return {std::move(path), std::move(location), std::move(classification), 0.9, {}, eligibility,
          std::nullopt};
}

OrganizationPlan organisation_with(std::vector<Suggestion> suggestions) {
  OrganizationPlan p;
  p.run_id = "run-7";
  p.suggested_tree = std::move(suggestions);
  return p;
}

// Arguments of one planner call, with defaults that plan only approved suggestions. `sacred` and
// `profile` are borrowed, so what they point to must outlive the call; null is accepted for both.
struct Call {
  std::vector<graph::FileNode> files;
  bool include_review = false;
  const PathTextSet* sacred = nullptr;
  const policy::StructureProfile* profile = nullptr;
  std::filesystem::path destination = kRoot;
  std::filesystem::path plan_root = kRoot;
};

std::expected<ActionPlan, PlanError> plan_of(const OrganizationPlan& o, const Call& c = {}) {
  return planner::generate_structure_plan_with_nodes(o, c.files, c.destination, c.plan_root,
                                                     "vol-9", c.include_review, c.sacred,
                                                     c.profile);
}

// Dereferences every target, so it is only for plans whose actions all have one. Native text is
// compared, which makes a doubled slash or similar difference visible that path equality would
// hide.
std::vector<std::string> targets(const ActionPlan& p) {
  std::vector<std::string> out;
  for (const PlannedAction& a : p.actions) out.push_back(a.target_path->native());
  return out;
}

std::vector<std::string> sources(const ActionPlan& p) {
  std::vector<std::string> out;
  for (const PlannedAction& a : p.actions) out.push_back(a.source_path.native());
  return out;
}

// Only the approved suggestion is moved. The other three each add one to `abstentions`, so nothing
// is dropped without being counted.
TEST(StructurePlan, ApplyModePlansApprovedSuggestionsAndCountsTheRest) {
  const OrganizationPlan o = organisation_with({
      suggestion(kRoot + "/in/a.rs", "/code/active/in", E::Approve),
      suggestion(kRoot + "/in/b.rs", "/code/active/in", E::None),
      suggestion(kRoot + "/in/c.rs", "/code/archive/in", E::Review),
      suggestion(kRoot + "/in/d.rs", "/code/active/in", E::Blocked),
  });
  auto plan = plan_of(o);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(sources(*plan), std::vector<std::string>{kRoot + "/in/a.rs"});
  EXPECT_EQ(plan->summary.abstentions, 3u);
  EXPECT_EQ(plan->bundle_id, "kvr.dorrik.structure.v1");
  EXPECT_FALSE(plan->review_sampling);

  const PlannedAction& a = plan->actions[0];
  // The number is the suggestion's position in the tree, not the action's position in the plan;
  // the two differ once an earlier suggestion is abstained from.
  EXPECT_EQ(a.action_id, "structure-move:0:" + kRoot + "/in/a.rs");
  // The location's leading slash does not make it absolute. It is appended below the destination
  // root, followed by the source's file name.
  EXPECT_EQ(*a.target_path, kRoot + "/code/active/in/a.rs");
  // The inverse is the move with its ends swapped, so applying it puts the file back.
  EXPECT_EQ(a.inverse->source, *a.target_path);
  EXPECT_EQ(*a.inverse->target, a.source_path);
  EXPECT_EQ(a.rationale, "Structure apply: " + kRoot + "/in/a.rs → /code/active/in (Active Project)");
  EXPECT_EQ(a.risk_level, RiskLevel::Medium);
  EXPECT_EQ(a.preconditions, (std::vector<std::string>{"source_exists", "target_parent_writable"}));
  EXPECT_EQ(a.category, "Active Project");
  EXPECT_FALSE(a.source_allocated_bytes);  // the source is not on disk
  EXPECT_DOUBLE_EQ(a.confidence, 0.9);

  EXPECT_EQ(plan->source_run_id, "run-7");
  EXPECT_EQ(plan->volume_root, kRoot);
  EXPECT_EQ(plan->volume_id, "vol-9");
  EXPECT_EQ(plan->summary.by_type.at(ActionType::Move), 1u);
  EXPECT_TRUE(checksum_matches(*plan));

  Call with_review;
  with_review.include_review = true;
  // The review suggestion now joins the approved one, leaving the None and Blocked ones as the two
  // abstentions.
  auto reviewed = plan_of(o, with_review);
  ASSERT_TRUE(reviewed);
  EXPECT_EQ(reviewed->actions.size(), 2u);
  EXPECT_EQ(reviewed->summary.abstentions, 2u);
}

// No stage has work here: the suggestion is neither approved nor up for review, and the only file
// lies in a subfolder, not directly in the plan root.
TEST(StructurePlan, NothingToApplyAndNoLooseFilesGivesTheEmptyPlan) {
  Call c;
  c.include_review = true;
  c.files = {organize_test::file(kRoot + "/deep/x.jpg", std::nullopt)};
  auto plan = plan_of(organisation_with({suggestion(kRoot + "/x", "/y", E::None)}), c);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->actions.empty());
  EXPECT_EQ(plan->bundle_id, "kvr.dorrik.structure.empty.v1");
  EXPECT_TRUE(plan->summary.by_type.empty());
  EXPECT_EQ(plan->summary.abstentions, 1u);
  EXPECT_FALSE(plan->review_sampling);
}

TEST(StructurePlan, SoftTypePackMovesLooseFilesOfThePlanRoot) {
  using organize_test::file;
  graph::FileNode sacred = file(kRoot + "/s.jpg", std::nullopt);
  sacred.is_sacred = true;
  Call c;
  // Only a.jpg and e.mp3 are taken. The files under sub and 02-media are not direct children of
  // the root, the sacred one is skipped without an error, and d.toml stays put.
  c.files = {file(kRoot + "/a.jpg", std::nullopt), file(kRoot + "/sub/b.jpg", std::nullopt), sacred,
             file(kRoot + "/02-media/c.jpg", std::nullopt), file(kRoot + "/d.toml", std::nullopt),
             file(kRoot + "/e.mp3", std::nullopt)};
  auto plan = plan_of(organisation_with({}), c);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->bundle_id, "kvr.dorrik.structure.soft-pack.v1");
  EXPECT_EQ(targets(*plan), (std::vector<std::string>{kRoot + "/02-media/photos/a.jpg",
                                                      kRoot + "/02-media/audio/e.mp3"}));
  EXPECT_EQ(plan->actions[0].confidence, 0.75);
  EXPECT_EQ(plan->actions[0].category, "images");
  EXPECT_EQ(plan->actions[0].rationale,
            "Soft type pack: " + kRoot + "/a.jpg → /02-media/photos (images)");
  ASSERT_TRUE(plan->actions[0].stale_score);  // from the graph node

  // `c` keeps only a pointer to this profile, so it has to live until the call below is done.
  policy::StructureProfile flat = policy::StructureProfile::flat_type_default();
  c.profile = &flat;
  auto with_profile = plan_of(organisation_with({}), c);
  ASSERT_TRUE(with_profile);
  EXPECT_EQ(with_profile->actions.size(), 2u);
  // The profile decides the folders, not which files are picked: the count stays at two while the
  // first target changes.
  EXPECT_NE(targets(*with_profile)[0], targets(*plan)[0]);
}

TEST(StructurePlan, ReviewSampleRunsWhenSoftPackFindsNothing) {
  Call c;
  c.files = {organize_test::file(kRoot + "/deep/x.jpg", std::nullopt)};
  auto plan = plan_of(organisation_with({suggestion(kRoot + "/p/a", "/code/archive/p", E::Review),
                                         suggestion(kRoot + "/p/b", "/z", E::None)}),
                      c);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->bundle_id, "kvr.dorrik.structure.review-sample.v1");
  ASSERT_TRUE(plan->review_sampling);
  // One move taken out of one review suggestion. The None suggestion is no candidate, so it is
  // missing from the second figure, though it does count as an abstention.
  EXPECT_EQ(*plan->review_sampling, (ReviewSampling{1, 1}));
  EXPECT_EQ(plan->actions[0].rationale.substr(0, 15), "Review sample: ");
  EXPECT_EQ(plan->summary.abstentions, 2u);  // not taken in apply mode: review and none
}

// The sampling figure counts the sample moves the plan holds: a sampled
// suggestion the planner abstains from (here a relative path, and a file
// already where its rule puts it) is no sample move.
TEST(StructurePlan, ReviewSamplingCountsTheSampleMovesThePlanHolds) {
  Call c;
  c.files = {organize_test::file(kRoot + "/deep/x.jpg", std::nullopt)};
  auto none = plan_of(organisation_with({suggestion("relative/a", "/code/archive/a", E::Review)}), c);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->actions.empty());
  // The sampling figure is set even when every sampled move was dropped, which tells this result
  // apart from a plan where no sampling ran.
  ASSERT_TRUE(none->review_sampling);
  EXPECT_EQ(*none->review_sampling, (ReviewSampling{0, 1}));

  auto some = plan_of(organisation_with({suggestion("relative/a", "/code/archive/a", E::Review),
                                         suggestion(kRoot + "/in/place", "/in", E::Review),
                                         suggestion(kRoot + "/p/b", "/code/archive/p", E::Review)}),
                      c);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->actions.size(), 1u);
  EXPECT_EQ(*some->review_sampling, (ReviewSampling{1, 3}));
}

// Two limits apply to a sample: three moves per destination and thirty in all. Groups take turns
// in key order, so one large folder cannot fill the sample.
TEST(StructurePlan, ReviewSampleBounds) {
  std::vector<Suggestion> one_destination;
  for (int i = 0; i < 50; ++i) {
    one_destination.push_back(
        suggestion(fmt::format("{}/g{}/f{:02}", kRoot, i % 5, i), "/inbox/review", E::Review));
  }
  auto few = plan_of(organisation_with(one_destination));
  ASSERT_TRUE(few);
  // All fifty share one destination, so its limit of three ends the sample long before thirty.
  EXPECT_EQ(few->actions.size(), 3u);
  EXPECT_EQ(*few->review_sampling, (ReviewSampling{3, 50}));
  // One per group in key order: g0, g1, g2.
  EXPECT_EQ(sources(*few), (std::vector<std::string>{kRoot + "/g0/f00", kRoot + "/g1/f01",
                                                     kRoot + "/g2/f02"}));

  std::vector<Suggestion> many;
  // Files are added from 199 down to 0, so the expected order can only come from sorting.
  // Zero-padded names make text order match number order, and a destination per file keeps the
  // limit of three out of play.
  for (int i = 199; i >= 0; --i) {
    many.push_back(suggestion(fmt::format("{}/g{}/f{:03}", kRoot, i % 4, i),
                              fmt::format("/d{}", i), E::Review));
  }
  auto sample = plan_of(organisation_with(many));
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->actions.size(), 30u);
  EXPECT_EQ(*sample->review_sampling, (ReviewSampling{30, 200}));
  const std::vector<std::string> all = sources(*sample);
  const std::vector<std::string> first(all.begin(), all.begin() + 5);
  // The four groups give one file each, then the turn returns to g0, whose next file is f004
  // because 4 % 4 is 0.
  EXPECT_EQ(first, (std::vector<std::string>{kRoot + "/g0/f000", kRoot + "/g1/f001",
                                             kRoot + "/g2/f002", kRoot + "/g3/f003",
                                             kRoot + "/g0/f004"}));
}

TEST(StructurePlan, ReviewSampleGroupsByTopLevelTextOfThePlanRoot) {
  // /data captures /database/x under the key "base"; /elsewhere is ".".
  Call c;
  c.plan_root = "/data";
  // The first round takes one file from each group, and all three go to /a. The second round
  // reaches /data/b/2, which still fits because it goes to /b.
  auto plan = plan_of(organisation_with({suggestion("/elsewhere/q", "/a", E::Review),
                                         suggestion("/data/b/1", "/a", E::Review),
                                         suggestion("/database/x", "/a", E::Review),
                                         suggestion("/data/b/2", "/b", E::Review)}),
                      c);
  ASSERT_TRUE(plan);
  // Keys: ".", "b", "base"; /a is full after three.
  EXPECT_EQ(sources(*plan), (std::vector<std::string>{"/elsewhere/q", "/data/b/1", "/database/x",
                                                      "/data/b/2"}));
}

TEST(StructurePlan, TargetsAreNumberedAndInPlaceFilesAbstain) {
  // "/photos/", "photos" and "/photos" name the same folder, and both "/" and an empty location
  // mean the destination root itself.
  auto plan = plan_of(organisation_with({
      suggestion("/src/one/a.jpg", "/photos/", E::Approve),
      suggestion(kRoot + "/photos/b.jpg", "photos", E::Approve),  // already in place
      suggestion("/src/two/a.jpg", "/photos", E::Approve),
      suggestion("/src/c.jpg", "/", E::Approve),
      suggestion("/src/d.jpg", "", E::Approve),
  }));
  ASSERT_TRUE(plan);
  // The second a.jpg collides with a target already planned, not with a file on disk, and becomes
  // a_2.jpg.
  EXPECT_EQ(targets(*plan), (std::vector<std::string>{kRoot + "/photos/a.jpg",
                                                      kRoot + "/photos/a_2.jpg", kRoot + "/c.jpg",
                                                      kRoot + "/d.jpg"}));
  EXPECT_EQ(plan->actions[1].action_id, "structure-move:2:/src/two/a.jpg");
  EXPECT_EQ(plan->summary.abstentions, 1u);
}

// A file on disk already where its suggestion puts it is in place: its own
// name there is no collision to number a target around.
TEST(StructurePlan, AFileOnDiskAlreadyInPlaceIsNotMovedBesideItself) {
  vd_test::TempDir dir;
  const std::filesystem::path placed = dir.write("dest/backups/Phone/IMG_1.jpg", "jpeg");
  const std::filesystem::path loose = dir.write("dest/Phone/IMG_1.jpg", "other jpeg");
  Call c;
  // Here the destination really exists, so names already on disk count as taken, unlike with
  // `kRoot`.
  c.destination = c.plan_root = dir.path() / "dest";
  auto plan = plan_of(organisation_with({suggestion(placed.native(), "/backups/Phone", E::Approve),
                                         suggestion(loose.native(), "/backups/Phone", E::Approve)}),
                      c);
  ASSERT_TRUE(plan);
  EXPECT_EQ(sources(*plan), std::vector<std::string>{loose.native()});
  // The number is added to the whole stem: IMG_1 becomes IMG_1_1, and its existing digit is not
  // counted up.
  EXPECT_EQ(targets(*plan), std::vector<std::string>{(dir.path() / "dest/backups/Phone/IMG_1_1.jpg").native()});
  EXPECT_EQ(plan->summary.abstentions, 1u);
}

// A suggestion that names a protected file itself is an error for the whole plan, so even the
// harmless /src/b.jpg is not planned. A folder that merely contains one is abstained from instead.
TEST(StructurePlan, ProtectedOrNamelessSourcesFailTheWholePlan) {
  const PathTextSet sacred = {"/src/keep/a.jpg"};
  Call c;
  c.sacred = &sacred;
  auto refused = plan_of(organisation_with({suggestion("/src/b.jpg", "/x", E::Approve),
                                            suggestion("/src/keep//a.jpg", "/x", E::Approve)}),
                         c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PlanError::Kind::SacredFile);
  EXPECT_EQ(refused.error().display(), "sacred file in action set: /src/keep//a.jpg");

  // `std::filesystem::path::filename()` would return ".." here, so the planner must not take that
  // as a usable name.
  auto nameless = plan_of(organisation_with({suggestion("/src/..", "/x", E::Approve)}));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().display(),
            "plan validation failed: suggestion path has no file name: /src/..");
}

TEST(StructurePlan, UnsafeMovesAreAbstainedFrom) {
  const PathTextSet sacred = {"/src/proj/keys/id_rsa"};
  Call c;
  c.sacred = &sacred;
  // Nine of the ten suggestions are left out one by one, and the last is still planned. Locations
  // are refused for "." or ".." parts, an empty part in the middle, a backslash or a line break.
  // They are not tidied up into something usable.
  auto plan = plan_of(organisation_with({
                          suggestion("/src/proj", "/code/active/proj", E::Approve),  // holds sacred
                          suggestion("/src/a", "/code/../../etc", E::Approve),
                          suggestion("/src/b", "x/./y", E::Approve),
                          suggestion("/src/c", "/a//b", E::Approve),
                          suggestion("/src/d", "/..", E::Approve),
                          suggestion("/src/e", "/a\\b", E::Approve),
                          suggestion("/src/f", "/a\nb", E::Approve),
                          suggestion(kRoot, "/code/active/x", E::Approve),  // the root itself
                          suggestion("src/rel", "/fine", E::Approve),  // relative source
                          suggestion("/src/ok", "/fine", E::Approve),
                      }),
                      c);
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(targets(*plan), std::vector<std::string>{kRoot + "/fine/ok"});
  // Its index is 9, the place in the suggestion list, although it is the only action.
  EXPECT_EQ(plan->actions[0].action_id, "structure-move:9:/src/ok");
  EXPECT_EQ(plan->summary.abstentions, 9u);
}

// The flag on a listed node protects the file by itself; `sacred` stays null in this call.
TEST(StructurePlan, DirectoryHoldingAProtectedFileNodeIsAbstainedFrom) {
  graph::FileNode sacred = organize_test::file("/src/proj/id_rsa", std::nullopt);
  sacred.is_sacred = true;
  Call c;
  c.files = {sacred};
  auto plan = plan_of(organisation_with({suggestion("/src/proj", "/code/active/proj", E::Approve)}), c);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->actions.empty());
  EXPECT_EQ(plan->summary.abstentions, 1u);
}

// What execution cannot move (it moves regular files only, and refuses a
// whole plan holding anything else) is not planned: a project's folder, a
// link. A regular file beside them still is.
TEST(StructurePlan, FoldersAndLinksOnDiskAreAbstainedFrom) {
  vd_test::TempDir dir;
  const std::filesystem::path file = dir.write("src/tool/Cargo.toml", "[package]");
  // The link points to a regular file, so a type check that followed links would wrongly plan to
  // move it.
  std::filesystem::create_symlink(file, dir.path() / "src/link.toml");
  Call c;
  c.destination = c.plan_root = dir.path() / "dest";
  auto plan = plan_of(organisation_with({suggestion((dir.path() / "src/tool").native(), "/code/active/tool", E::Approve),
                                         suggestion((dir.path() / "src/link.toml").native(), "/x", E::Approve),
                                         suggestion(file.native(), "/x", E::Approve)}),
                      c);
  ASSERT_TRUE(plan);
  // Abstaining from the folder does not rule out a file inside it, which is planned from its own
  // suggestion.
  EXPECT_EQ(sources(*plan), std::vector<std::string>{file.native()});
  EXPECT_EQ(plan->summary.abstentions, 2u);
}

TEST(StructurePlan, RelativeDestinationRootIsMadeAbsolute) {
  for (const std::string relative : {"out/dest", "../out/dest"}) {
    Call c;
    c.destination = relative;
    auto plan = plan_of(organisation_with({suggestion("/src/a.jpg", "/p", E::Approve)}), c);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->actions.size(), 1u) << relative;
    // Path equality compares parts without resolving them, so the ".." of the second root must
    // still be in the target: the root is only joined to the current directory.
    EXPECT_EQ(*plan->actions[0].target_path,
              std::filesystem::current_path() / relative / "p/a.jpg");
  }
}

// The stale score comes from the first listed node of the source's path
// (equal as paths, "//" and all), whatever order the nodes come in.
TEST(StructurePlan, StaleScoreFromTheFirstListedNodeOfThePath) {
  using organize_test::file;
  const std::string src = "/vd-stale-src";
  const kit::Timestamp now = kit::now_utc();
  Call c;
  // Each path is listed twice with different times. For a.jpg the node without a time comes first
  // and gives 1.0. For b.jpg the "//" spelling stamped `now` comes first and gives 0.0.
  c.files = {file(src + "/z.jpg", std::nullopt, 1, now), file(src + "/a.jpg", std::nullopt),
             file(src + "//b.jpg", std::nullopt, 1, now), file(src + "/a.jpg", std::nullopt, 1, now),
             file(src + "/b.jpg", std::nullopt)};
  const OrganizationPlan o = organisation_with(
      {suggestion(src + "/a.jpg", "/p", E::Approve), suggestion(src + "/b.jpg", "/p", E::Approve)});
  auto scores = [&](const Call& call) {
    auto plan = plan_of(o, call);
    EXPECT_TRUE(plan);
    std::vector<double> out;
    // A missing score becomes -1.0, so a node that was not found cannot pass for one that scored
    // 0.0.
    for (const PlannedAction& a : plan->actions) out.push_back(a.stale_score.value_or(-1.0));
    return out;
  };
  EXPECT_EQ(scores(c), (std::vector<double>{1.0, 0.0}));
  // Sorting must keep equal paths in their listed order, otherwise another node could come first
  // and the scores would change.
  plan::sort_by_path(c.files);
  EXPECT_EQ(scores(c), (std::vector<double>{1.0, 0.0}));
}

TEST(StructurePlan, AllocatedBytesOfSourcesOnDisk) {
  vd_test::TempDir dir;
  const std::filesystem::path source = dir.write("in/a.jpg", std::string(10000, 'x'));
  Call c;
  c.destination = dir.path() / "dest";
  auto plan = plan_of(organisation_with({suggestion(source.native(), "/p", E::Approve)}), c);
  ASSERT_TRUE(plan);
  // The expected value is read from the file system because allocation depends on it and need not
  // equal the 10000 bytes written. The multiplication treats `st_blocks` as units of 512 bytes.
  // `struct` is required since `stat` is also a function.
  struct stat st {};
  ASSERT_EQ(::stat(source.c_str(), &st), 0);
  EXPECT_EQ(plan->actions[0].source_allocated_bytes, static_cast<std::uint64_t>(st.st_blocks) * 512);
  EXPECT_FALSE(plan->actions[0].stale_score);  // no graph node for it
}

// Scanned names that try to leave the destination: folders "..!" and ".. "
// and a file name with a line break. Every target stays below the root.
TEST(StructurePlan, HostileNamesNeverLeaveTheDestinationRoot) {
  using organize_test::file;
  const std::string src = "/vd-hostile-src";
  const std::vector<graph::FileNode> files = {
      file(src + "/..!/.. /main.rs", graph::Classification::ActiveProject),
      file(src + "/..!/x\n## Receipt.rs", graph::Classification::ArchiveProject),
      file(src + "/.. /b.tar", graph::Classification::SnapshotMirror),
      file(src + "/a\n## Receipt.jpg", std::nullopt),
  };
  const std::vector<graph::DirectoryNode> dirs = {
      organize_test::directory(src + "/..!", graph::Classification::ActiveProject),
      organize_test::directory(src + "/.. ", graph::Classification::ArchiveProject)};
  // The suggestions come from the real organizer, so this covers the path from scanned names to
  // planned targets. Cleaning a name such as "..!" must not leave a bare ".." behind.
  const OrganizationPlan o = organize::generate_organization_plan_at(
      files, dirs, src, policy::StructureProfile::media_archive_default(), organize_test::kNow);
  for (const Suggestion& s : o.suggested_tree) {
    for (std::string_view dots : {"/./", "/../"}) {
      // The added slash lets the pattern match a last part as well: "/code/.." becomes
      // "/code/../".
      EXPECT_EQ((s.suggested_location + "/").find(dots), std::string::npos) << s.suggested_location;
    }
  }
  Call c;
  c.include_review = true;
  c.files = files;
  auto plan = plan_of(o, c);
  ASSERT_TRUE(plan) << plan.error().display();
  // An empty plan would skip the loop below and the test would pass without checking a target.
  EXPECT_FALSE(plan->actions.empty());
  for (const PlannedAction& a : plan->actions) {
    const std::string& t = a.target_path->native();
    EXPECT_TRUE(kit::path_starts_with(t, kRoot)) << t;
    // The prefix check alone is not enough: the root followed by "/../etc" starts with the root
    // and still leads out of it.
    for (const kit::PathComponent& part : kit::path_components(t)) {
      EXPECT_NE(part.kind, kit::ComponentKind::ParentDir) << t;
    }
    EXPECT_EQ(t.find("/./"), std::string::npos) << t;
  }
}

}  // namespace
