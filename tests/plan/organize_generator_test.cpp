/*
 * Checks where the organisation generator places scanned files and directories, and which texts,
 * counters and folder tree it derives from them. Nodes come from the fixture and go through
 * organise, which fixes the clock and, unless told otherwise, the profile and root. Tests of a
 * single node reduce the plan to one Placement and compare that; the others look into the plan's
 * lists, where several nodes affect one another. The last two tests call the path helpers
 * directly, whose results form the folder names in suggested locations.
 */
#include "plan/organize_generator.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "organize_fixture.h"
#include "plan/organize_paths.h"

namespace {

using namespace plan::organize;
using graph::Classification;
using organize_test::directory;
using organize_test::file;
using organize_test::kNow;
using C = Classification;
using E = ActionEligibility;

// Tests that need other rules change a copy of this profile, so the shared one stays the same for
// the rest.
const policy::StructureProfile kProfile = policy::StructureProfile::media_archive_default();

// The time is passed in as kNow, which makes the 30-day rule repeatable. The default root "/r" is
// the prefix that suggested locations drop: "/r/app/src/main.rs" leads to "/code/active/app/src".
OrganizationPlan organise(const std::vector<graph::FileNode>& files,
                          const std::vector<graph::DirectoryNode>& dirs = {},
                          std::string_view root = "/r",
                          const policy::StructureProfile& profile = kProfile) {
  return generate_organization_plan_at(files, dirs, root, profile, kNow);
}

// Where the single node of a plan landed: the list and the texts written.
struct Placement {
  std::string list;
  // Stays empty for unknown items, for which no classification is read.
  std::string classification;
  std::string text;  // reason, notes or suggested location
  // Filled in for suggestions alone; the other lists leave it at None, so their expected values
  // can omit it.
  E eligibility = E::None;
  bool operator==(const Placement&) const = default;
};

// Lets a failed comparison print the placement in readable form.
std::ostream& operator<<(std::ostream& os, const Placement& p) {
  return os << p.list << " | " << p.classification << " | " << p.text << " | "
            << eligibility_name(p.eligibility);
}

// Expects one entry across the six lists and turns it into a Placement. structure_plan is left out
// of the sum because a suggestion also creates folders there, which would count the same node
// twice. A wrong total is reported without stopping, and a plan with no entry gives an empty
// Placement that matches no expected case.
Placement only_placement(const OrganizationPlan& p) {
  const std::size_t total = p.suggested_tree.size() + p.cleanup_candidates.size() +
                            p.review_required.size() + p.preserve_in_place.size() +
                            p.blocked_sacred.size() + p.unknown_items.size();
  EXPECT_EQ(total, 1u);
  if (!p.suggested_tree.empty()) {
    const auto& s = p.suggested_tree[0];
    return {"suggested", s.classification, s.suggested_location, s.action_eligibility};
  }
  if (!p.cleanup_candidates.empty()) {
    return {"cleanup", p.cleanup_candidates[0].classification, p.cleanup_candidates[0].reason};
  }
  if (!p.review_required.empty()) {
    return {"review", p.review_required[0].classification, p.review_required[0].reason};
  }
  if (!p.preserve_in_place.empty()) {
    return {"preserve", p.preserve_in_place[0].classification, p.preserve_in_place[0].reason};
  }
  if (!p.blocked_sacred.empty()) {
    return {"blocked", p.blocked_sacred[0].classification, p.blocked_sacred[0].blocked_reason};
  }
  if (!p.unknown_items.empty()) return {"unknown", "", p.unknown_items[0].notes};
  return {};
}

TEST(OrganizeGenerator, EachFileTakesTheFirstRuleThatApplies) {
  graph::FileNode sacred = file("/r/keys/id_rsa", C::SecuritySensitive);
  sacred.is_sacred = true;
  // The limit is 30 days of 86,400 seconds, which makes 2,592,000. A file changed exactly then
  // still counts as active; one second earlier it falls to the archive rule. The two "/r/old/x.rs"
  // cases hold both sides of that edge.
  const kit::Timestamp cutoff = *kit::checked_add(kNow, -2'592'000);
  struct Case {
    graph::FileNode node;
    Placement want;
  };
  // The early cases carry a classification that would lead elsewhere, to prove the order: the
  // sacred flag, the taxonomy folder and the metadata names win over it. "._x" is metadata, but a
  // bare "._" has nothing after the prefix and follows its media classification. Files directly in
  // the root have no parent to append, so "/r/main.rs" gets the base folder itself, while
  // "/r/x.bak" gets the substitute folder "migration-artifacts". Media files are grouped by
  // extension, whatever its case, and then by year of modification.
  const std::vector<Case> cases = {
      {sacred,
       {"blocked", "Security Sensitive", "Sacred path — policy overrides all classifications"}},
      {file("/r/10-Finance/a.rs", C::ActiveProject),
       {"preserve", "Active Project",
        "Operator taxonomy path (NN-Name or archive bucket) — do not re-slice"}},
      {file("/r/pics/.DS_Store", C::MediaArchive),
       {"cleanup", "System Artifact",
        "OS metadata lint (.DS_Store / AppleDouble ._* / Thumbs.db) — regenerable, safe to "
        "review for deletion"}},
      {file("/r/pics/._x", std::nullopt),
       {"cleanup", "System Artifact",
        "OS metadata lint (.DS_Store / AppleDouble ._* / Thumbs.db) — regenerable, safe to "
        "review for deletion"}},
      {file("/r/pics/._", C::MediaArchive), {"suggested", "Media Archive", "/media/other/2021", E::Approve}},
      {file("/r/old/x.rs", C::ArchiveProject, 1, cutoff),
       {"preserve", "Working Set", "Active file — modified within 30 days"}},
      {file("/r/old/x.rs", C::ArchiveProject, 1, *kit::checked_add(cutoff, -1)),
       {"suggested", "Archive Project", "/code/archive/old", E::Review}},
      {file("/r/app/src/main.rs", C::ActiveProject),
       {"suggested", "Active Project", "/code/active/app/src", E::Approve}},
      {file("/r/main.rs", C::ActiveProject), {"suggested", "Active Project", "/code/active", E::Approve}},
      {file("/r/m/x.bak", C::MigrationArtifact),
       {"suggested", "Migration Artifact", "/migration-review/m", E::Review}},
      {file("/r/x.bak", C::MigrationArtifact),
       {"suggested", "Migration Artifact", "/migration-review/migration-artifacts", E::Review}},
      {file("/r/b/s.tar", C::BackupSnapshot), {"suggested", "Backup Snapshot", "/backups/b", E::Review}},
      {file("/r/b/s.tar", C::SnapshotMirror),
       {"suggested", "Snapshot Mirror", "/backups/mirrors/b", E::Review}},
      {file("/r/s.tar", C::SnapshotMirror), {"suggested", "Snapshot Mirror", "/backups/mirrors", E::Review}},
      {file("/r/p/IMG_1.HEIC", C::MediaArchive),
       {"suggested", "Media Archive", "/media/images/2021", E::Approve}},
      {file("/r/p/song.Flac", C::MediaArchive), {"suggested", "Media Archive", "/media/audio/2021", E::Approve}},
      {file("/r/p/clip", C::MediaArchive), {"suggested", "Media Archive", "/media/other/2021", E::Approve}},
      {file("/r/o/a.o", C::DerivedOutput),
       {"cleanup", "Derived Output", "Build artifact / generated file — safe to review for deletion"}},
      {file("/r/in/a", C::StagingIntake), {"suggested", "Staging Intake", "/inbox/review", E::Review}},
      {file("/r/e/a.pdf", C::ReferenceExport),
       {"preserve", "Reference Export",
        "Classification 'Reference Export' has no move action — preserving in place"}},
      {file("/r/w/a", C::WorkingSet), {"preserve", "Working Set", "Active file — modified within 30 days"}},
      {file("/r/c/a", C::Cache), {"cleanup", "Cache", "Cache directory — safe to review for deletion"}},
      {file("/r/k/a", C::SecuritySensitive),
       {"blocked", "Security Sensitive", "Security-sensitive — never suggested for any action"}},
      {file("/r/k/a", C::SensitiveSuspected),
       {"review", "Sensitive Suspected", "Suspected sensitive — must be manually reviewed"}},
      {file("/r/u/a", C::Unknown), {"unknown", "", "Unable to classify — requires human review"}},
      {file("/r/u/a", std::nullopt), {"unknown", "", "Unable to classify — requires human review"}},
  };
  for (const Case& c : cases) {
    const OrganizationPlan p = organise({c.node});
    EXPECT_EQ(only_placement(p), c.want) << c.node.path;
    // Sacred and unknown files count as deterministic too, so this counter overlaps with the more
    // specific ones.
    EXPECT_EQ(p.decision_sources.deterministic, 1u) << c.node.path;
  }
}

// A file already inside its rule's base folder keeps its place there, so a
// plan made again over a tree a plan placed moves nothing; a folder that
// only begins with the base's name is not inside it.
TEST(OrganizeGenerator, FilesAlreadyInTheirRulesFolderKeepTheirPlace) {
  // One second past the 30-day limit, so that the archive cases reach their rule and are not kept
  // as active files.
  const kit::Timestamp old = *kit::checked_add(kNow, -2'592'001);
  // The comparison with the base goes by whole folder names and ignores case, but the existing
  // spelling is kept, as in "/Backups/b". A mirror in "/r/backups/b" is outside its base
  // "/backups/mirrors", so its whole relative parent is appended, giving
  // "/backups/mirrors/backups/b". The same happens with "code/activex", which shares just the
  // first letters with "code/active". A backup already under "backups/mirrors" stays, since that
  // folder lies inside "/backups".
  const std::vector<std::tuple<graph::FileNode, std::string>> cases = {
      {file("/r/backups/Backup/OldPhone/IMG_1.jpg", C::BackupSnapshot), "/backups/Backup/OldPhone"},
      {file("/r/backups/s.tar", C::BackupSnapshot), "/backups"},
      {file("/r/Backups/b/s.tar", C::BackupSnapshot), "/Backups/b"},
      {file("/r/backups-2020/s.tar", C::BackupSnapshot), "/backups/backups-2020"},
      {file("/r/backups/mirrors/b/s.tar", C::BackupSnapshot), "/backups/mirrors/b"},
      {file("/r/backups/mirrors/b/s.tar", C::SnapshotMirror), "/backups/mirrors/b"},
      {file("/r/backups/b/s.tar", C::SnapshotMirror), "/backups/mirrors/backups/b"},
      {file("/r/migration-review/old-migration/a.txt", C::MigrationArtifact), "/migration-review/old-migration"},
      {file("/r/migration-review/migration-artifacts/a.txt", C::MigrationArtifact),
       "/migration-review/migration-artifacts"},
      {file("/r/old-migration/migration-review/a.txt", C::MigrationArtifact),
       "/migration-review/old-migration/migration-review"},
      {file("/r/code/active/app/src/main.rs", C::ActiveProject), "/code/active/app/src"},
      {file("/r/code/active/main.rs", C::ActiveProject), "/code/active"},
      {file("/r/code/archive/old/x.rs", C::ArchiveProject, 1, old), "/code/archive/old"},
      {file("/r/code/active/old/x.rs", C::ArchiveProject, 1, old), "/code/archive/code/active/old"},
      {file("/r/code/activex/main.rs", C::ActiveProject), "/code/active/code/activex"},
  };
  for (const auto& [node, location] : cases) {
    const Placement got = only_placement(organise({node}));
    EXPECT_EQ(got.text, location) << node.path;
  }
}

TEST(OrganizeGenerator, SuggestionsCarryTheAssessmentAndReviewItemsItsEvidence) {
  const OrganizationPlan p = organise(
      {file("/r/app/a.rs", C::ActiveProject), file("/r/k/a", C::SensitiveSuspected)});
  ASSERT_EQ(p.suggested_tree.size(), 1u);
  EXPECT_DOUBLE_EQ(p.suggested_tree[0].confidence, 0.9);
  // The evidence must arrive unchanged, so it is compared with a freshly built assessment of the
  // same class.
  EXPECT_EQ(p.suggested_tree[0].evidence, organize_test::assessed(C::ActiveProject).evidence);
  EXPECT_FALSE(p.suggested_tree[0].blocked_reason);
  ASSERT_EQ(p.review_required.size(), 1u);
  EXPECT_EQ(p.review_required[0].evidence.size(), 1u);
}

TEST(OrganizeGenerator, SacredOverrideCountsOnceAndNamesItsCaveat) {
  graph::FileNode sacred = file("/r/k/id_rsa", C::SecuritySensitive);
  sacred.is_sacred = true;
  const OrganizationPlan p = organise({sacred});
  // The file is both sacred and security-sensitive, and either would block it. It must still make
  // one blocked entry, not one for each reason.
  EXPECT_EQ(p.decision_sources.sacred_override, 1u);
  EXPECT_EQ(p.structure_summary.blocked_count, 1u);
  // Searched for by text, since the plan also carries its fixed caveats and their position does
  // not matter here.
  EXPECT_NE(std::find(p.caveats.begin(), p.caveats.end(),
                      "1 sacred path(s) blocked from all actions."),
            p.caveats.end());
}

// A project directory below another project directory makes no suggestion of its own and is
// counted as a rollup instead.
TEST(OrganizeGenerator, NestedProjectDirectoriesRollUpToTheOutermostRoot) {
  struct Case {
    std::vector<graph::DirectoryNode> dirs;
    std::vector<std::string> suggested;  // path -> location pairs flattened
    std::uint64_t rollups;
    std::string caveat;
  };
  // A sacred root still absorbs the projects below it. Otherwise "/s/sub" would be suggested for a
  // move out of a protected directory.
  graph::DirectoryNode sacred_project = directory("/s", C::ActiveProject);
  sacred_project.is_sacred = true;
  // The first case lists the child before its parent, so the result must not depend on scan order.
  // There "/p" keeps its own archive class although the child is active. The second case has two
  // levels below "/p", and both roll up to the outermost root, giving a count of 2 and the plural
  // caveat.
  const std::vector<Case> cases = {
      {{directory("/p/sub", C::ActiveProject), directory("/p", C::ArchiveProject),
        directory("/q", C::ActiveProject)},
       {"/p", "/code/archive/p", "/q", "/code/active/q"},
       1,
       "1 nested project directory rolled up to nearest project root."},
      {{directory("/p", C::ActiveProject), directory("/p/a", C::ActiveProject),
        directory("/p/a/b", C::ArchiveProject)},
       {"/p", "/code/active/p"},
       2,
       "2 nested project directories rolled up to nearest project root."},
      {{sacred_project, directory("/s/sub", C::ActiveProject)}, {}, 1,
       "1 nested project directory rolled up to nearest project root."},
  };
  for (const Case& c : cases) {
    // With "/" as root, "/p" becomes "/code/archive/p": a directory's location ends in its own
    // name, whereas a file's location names just the folder it goes into.
    const OrganizationPlan p = organise({}, c.dirs, "/");
    std::vector<std::string> got;
    for (const Suggestion& s : p.suggested_tree) {
      got.push_back(s.path);
      got.push_back(s.suggested_location);
    }
    // Compares order as well as content, so "/p" must come before "/q".
    EXPECT_EQ(got, c.suggested);
    EXPECT_EQ(p.decision_sources.project_root_rollup, c.rollups);
    EXPECT_NE(std::find(p.caveats.begin(), p.caveats.end(), c.caveat), p.caveats.end());
  }
}

TEST(OrganizeGenerator, DirectoryRules) {
  graph::DirectoryNode sacred = directory("/r/s", C::MediaArchive);
  sacred.is_sacred = true;
  // One directory for each outcome. The sacred one is classed as media, which alone would make no
  // entry, and the taxonomy one as unknown, so both show that flag and name are tested before the
  // class.
  const OrganizationPlan p = organise(
      {}, {sacred, directory("/r/10-Tax", C::Unknown), directory("/r/k", C::SecuritySensitive),
           directory("/r/q", C::SensitiveSuspected), directory("/r/u", std::nullopt),
           directory("/r/m", C::MediaArchive), directory("/r/c", C::Cache)});
  ASSERT_EQ(p.blocked_sacred.size(), 2u);
  EXPECT_EQ(p.blocked_sacred[0].blocked_reason,
            "Sacred directory — policy overrides all classifications");
  // The sacred flag decides the list, but the entry still reports the node's own classification.
  EXPECT_EQ(p.blocked_sacred[0].classification, "Media Archive");
  EXPECT_EQ(p.blocked_sacred[1].blocked_reason,
            "Security-sensitive directory — never suggested for any action");
  ASSERT_EQ(p.preserve_in_place.size(), 1u);
  EXPECT_EQ(p.preserve_in_place[0].reason, "Operator taxonomy directory — do not re-slice");
  ASSERT_EQ(p.review_required.size(), 1u);
  EXPECT_EQ(p.review_required[0].reason,
            "Suspected sensitive directory — must be manually reviewed");
  ASSERT_EQ(p.unknown_items.size(), 1u);
  EXPECT_EQ(p.unknown_items[0].notes, "Unable to classify directory — requires human review");
  // For a directory the bytes are its total size, here the fixture's default.
  EXPECT_EQ(p.unknown_items[0].bytes, 100u);
  // Media and cache directories make no entry and change no counter.
  const DecisionSources want{5, 0, 1, 0, 1, 0};
  // The leading 5 is the seven directories less the media and cache ones.
  EXPECT_EQ(p.decision_sources, want);
  // The review list holds a single entry, so this count must not be taken for its length.
  EXPECT_EQ(p.structure_summary.review_required_count, 2u);
}

TEST(OrganizeGenerator, SoftTypePackPlacesLooseFilesLeftUnknown) {
  // The soft type pack runs after the ordinary rules, on files they left unknown. A file it places
  // moves from the unknown list to the suggestions; one that another list already holds is left
  // there.
  const OrganizationPlan p = organise({
      file("/r/a.jpg", std::nullopt, 5),               // unknown, then soft-packed
      file("/r/clip.transcript.json", C::Unknown, 6),  // transcript sidecar
      file("/r/b.jpg", C::DerivedOutput),              // already a cleanup candidate
      file("/r/sub/c.jpg", std::nullopt),              // not directly in the root
      file("/r/02-media/d.jpg", std::nullopt),         // already organised
      file("/r/e.xyz", std::nullopt),                  // "unknown" category: inbox/other
  });
  ASSERT_EQ(p.suggested_tree.size(), 3u);
  const Suggestion& a = p.suggested_tree[0];
  EXPECT_EQ(a.path, "/r/a.jpg");
  // The folder comes from the profile, not from the media rule, so there is no "/media/images" and
  // no year.
  EXPECT_EQ(a.suggested_location, "/02-media/photos");
  EXPECT_EQ(a.classification, "images");
  EXPECT_EQ(a.confidence, 0.75);
  EXPECT_EQ(a.action_eligibility, E::Approve);
  const graph::EvidenceAtom atom{graph::EvidenceKind::PathToken, "soft-pack:images→02-media/photos",
                                 0.75, graph::DecisionSource::DeterministicRule};
  EXPECT_EQ(a.evidence, std::vector<graph::EvidenceAtom>{atom});
  // The ending ".transcript.json" decides here, before the plain "json" extension could.
  EXPECT_EQ(p.suggested_tree[1].classification, "transcript");
  EXPECT_EQ(p.suggested_tree[1].suggested_location, "/04-derived/transcripts");
  EXPECT_EQ(p.suggested_tree[2].suggested_location, "/00-inbox/other");

  // Five of the six files were unknown at first; the pack placed three of them.
  ASSERT_EQ(p.unknown_items.size(), 2u);  // sub/c.jpg and 02-media/d.jpg
  EXPECT_EQ(p.decision_sources.unknown_fallback, 2u);
  // Six files pass through the ordinary rules, and each of the three pack placements counts once
  // more. The fallback counter above covers just the files that remain unknown.
  EXPECT_EQ(p.decision_sources.deterministic, 6u + 3u);
  const std::vector<std::string> caveats = {
      "2 file(s) could not be classified — marked for human review.",
      "3 file(s) assigned by soft type pack (profile `media-archive-v1` folders by "
      "extension/category).",
      "Deterministic recommendations only. Model classification not enabled. Run with --model "
      "<name> for AI-assisted organization suggestions.",
      "All suggestions require human review before any file operation. No files are moved or "
      "deleted by this plan.",
  };
  // The whole list is compared, so order matters: the caveats that depend on counts come first,
  // then the two that appear in every plan tested here, even an empty one.
  EXPECT_EQ(p.caveats, caveats);
}

// The suggestions alone, for the structure planner: the same suggestions
// and protected items as the whole plan, the soft type pack still leaving
// alone what the lists it does not make would hold.
TEST(OrganizeGenerator, SuggestionsAloneMatchTheWholePlan) {
  graph::FileNode sacred = file("/r/s.jpg", std::nullopt);
  sacred.is_sacred = true;
  // Several of these images lie directly in the root, where the pack would take them if it saw
  // them as unknown. They belong to the blocked, cleanup, preserve or review lists, so a short run
  // that merely left those lists empty could suggest them by mistake.
  const std::vector<graph::FileNode> files = {
      sacred,
      file("/r/a.jpg", std::nullopt, 5),
      file("/r/b.jpg", C::DerivedOutput),
      file("/r/w.jpg", C::WorkingSet),
      file("/r/k.jpg", C::SensitiveSuspected),
      file("/r/x.jpg", C::SecuritySensitive),
      file("/r/10-Finance.jpg", std::nullopt),
      file("/r/.DS_Store", std::nullopt),
      file("/r/app/src/main.rs", C::ActiveProject),
      file("/r/old/x.rs", C::ArchiveProject),
      file("/r/e.xyz", std::nullopt),
      file("/r/u/a", C::Unknown),
  };
  const std::vector<graph::DirectoryNode> dirs = {
      directory("/r/app", C::ActiveProject), directory("/r/10-Tax", C::Unknown),
      directory("/r/k", C::SensitiveSuspected), directory("/r/z", C::SecuritySensitive),
      directory("/r/u", C::Unknown)};
  const OrganizeFiles compact = OrganizeFiles::of(files);
  // Both calls read the same compact records, so a difference can come just from the way the plan
  // is made.
  const OrganizationPlan whole = generate_organization_plan_at(compact.files(), dirs, "/r", kProfile, kNow);
  const OrganizationPlan alone = generate_organization_suggestions_at(compact.files(), dirs, "/r", kProfile, kNow);
  // Keeps the comparison below from passing on two empty or nearly empty lists. The two project
  // files, the project directory and the soft-packed files supply the entries.
  ASSERT_GE(whole.suggested_tree.size(), 4u);
  EXPECT_EQ(alone.suggested_tree, whole.suggested_tree);
  EXPECT_EQ(alone.blocked_sacred, whole.blocked_sacred);
  // Checked for presence and not against the whole plan, as the two plans are generated
  // separately.
  EXPECT_FALSE(alone.run_id.empty());
  EXPECT_EQ(alone.target_root, "/r");
  // The four lists that the short form leaves out must be empty even though the input has nodes
  // for them.
  EXPECT_TRUE(alone.preserve_in_place.empty() && alone.cleanup_candidates.empty() &&
              alone.review_required.empty() && alone.unknown_items.empty());
}

TEST(OrganizeGenerator, SoftTypePackSkipsSacredFilesAndFollowsGlobRules) {
  policy::StructureProfile profile = kProfile;
  // A glob rule reaches files at any depth, unlike placement by type, which takes files directly
  // in the root. That is why "/r/deep/er/x.psd" is placed although it lies two folders down.
  profile.glob_rules = {{"*.psd", "02-media/photos/layers"}};
  graph::FileNode sacred = file("/r/s.jpg", std::nullopt);
  sacred.is_sacred = true;
  const OrganizationPlan p =
      organise({sacred, file("/r/deep/er/x.psd", std::nullopt)}, {}, "/r/", profile);
  ASSERT_EQ(p.suggested_tree.size(), 1u);
  EXPECT_EQ(p.suggested_tree[0].path, "/r/deep/er/x.psd");
  EXPECT_EQ(p.suggested_tree[0].suggested_location, "/02-media/photos/layers");
  EXPECT_EQ(p.blocked_sacred.size(), 1u);
}

TEST(OrganizeGenerator, AdvisoryTreeTotalsPurposesAndCaps) {
  std::vector<graph::FileNode> files;
  // Six files, one more than the number of representative paths a folder shows, so that the cap
  // takes effect.
  for (int i = 0; i < 6; ++i) {
    files.push_back(file("/r/app/src/f" + std::to_string(i) + ".rs", C::ActiveProject, 10));
  }
  files.push_back(file("/r/old/a.rs", C::ArchiveProject, 7));
  files.push_back(file("/r/p/a.jpg", C::MediaArchive, 3));
  const OrganizationPlan p = organise(files, {directory("/r/app", C::ActiveProject, 60)});
  ASSERT_EQ(p.structure_plan.size(), 2u);
  const StructureFolderPlan& code = p.structure_plan[0];
  EXPECT_EQ(code.path, "/code");
  EXPECT_EQ(code.display_name, "code");
  EXPECT_EQ(code.purpose, "Code projects grouped by activity state.");
  EXPECT_EQ(code.item_count, 8u);  // 6 files, the archive file and the project directory
  // The project directory adds its own total of 60 to the 60 of the files inside it, so nested
  // suggestions count their bytes twice over.
  EXPECT_EQ(code.byte_count, 60u + 7u + 60u);
  // Capped at 5 of the 8 items, whereas the evidence below still has one atom from each item.
  EXPECT_EQ(code.representative_paths.size(), 5u);
  EXPECT_EQ(code.evidence.size(), 8u);
  // The archived file needs review while the others could be approved. The stricter value passes
  // up to the parent folder and brings the caveat with it.
  EXPECT_EQ(code.action_eligibility, E::Review);
  EXPECT_EQ(code.caveats, std::vector<std::string>{"Contains review-required advisory suggestions."});
  EXPECT_EQ(code.classification_scope,
            (std::vector<std::string>{"Active Project", "Archive Project"}));
  ASSERT_EQ(code.children.size(), 2u);
  EXPECT_EQ(code.children[0].path, "/code/active");
  EXPECT_EQ(code.children[0].purpose, "Active project workspaces eligible for reviewed organization.");
  EXPECT_EQ(code.children[0].children[0].path, "/code/active/app");
  // Below the folders with a purpose of their own, the text is built from the classification.
  EXPECT_EQ(code.children[0].children[0].purpose, "Advisory folder for Active Project item(s).");
  EXPECT_EQ(code.children[1].action_eligibility, E::Review);
  EXPECT_EQ(p.structure_plan[1].path, "/media");
  EXPECT_DOUBLE_EQ(p.structure_plan[1].confidence, 0.9);

  const StructurePlanSummary& s = p.structure_summary;
  EXPECT_EQ(s.root_path, "/r");
  // code, active, app, src, archive, old, media, images, 2021
  EXPECT_EQ(s.total_folders, 9u);
  // Eight files and one directory; the directory is a suggestion like any other.
  EXPECT_EQ(s.total_suggested_items, 9u);
  EXPECT_EQ(s.total_bytes, 60u + 7u + 3u + 60u);
  // Comes from the archived file, although the plan's input has no node classified for review.
  EXPECT_EQ(s.review_required_count, 1u);
}

TEST(OrganizeGenerator, SuggestionAtTheRootIsCountedButJoinsNoFolder) {
  policy::StructureProfile profile = kProfile;
  // An empty folder for images makes the location the root itself, which has no folder name to
  // build a tree from.
  profile.category_overrides = {{"images", ""}};
  const OrganizationPlan p = organise({file("/r/a.jpg", std::nullopt, 5)}, {}, "/r", profile);
  ASSERT_EQ(p.suggested_tree.size(), 1u);
  EXPECT_EQ(p.suggested_tree[0].suggested_location, "/");
  EXPECT_TRUE(p.structure_plan.empty());
  EXPECT_EQ(p.structure_summary.total_suggested_items, 1u);
  // Zero although the file has 5 bytes: the bytes are those that reached a folder, while the item
  // count above includes the suggestion itself.
  EXPECT_EQ(p.structure_summary.total_bytes, 0u);
}

TEST(OrganizeGenerator, EmptyScanGivesEmptyListsAndTheTwoFixedCaveats) {
  const OrganizationPlan p = organise({}, {}, "/data");
  EXPECT_TRUE(p.structure_plan.empty() && p.suggested_tree.empty() && p.unknown_items.empty());
  EXPECT_EQ(p.decision_sources, DecisionSources{});
  // The root path is filled in even when the scan is empty; the five counters stay at zero.
  EXPECT_EQ(p.structure_summary, (StructurePlanSummary{"/data", 0, 0, 0, 0, 0}));
  EXPECT_EQ(p.caveats.size(), 2u);
  EXPECT_EQ(p.target_root, "/data");
  // The creation time is the one passed in, not the system clock's.
  EXPECT_EQ(p.created_at, kNow);
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(p.run_id.size(), 36u);
}

TEST(OrganizePaths, SafeDirNames) {
  // Characters outside letters, digits, dot, underscore and hyphen turn into hyphens, and hyphens
  // at the ends are cut off, so "!!!" ends up empty. A result made of dots alone becomes "_",
  // because "." and ".." would name the current or parent folder. This is tested on the cleaned
  // name: "..!" first loses its last character and then becomes "_". A leading dot before other
  // text stays, as in ".git".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Trip 2020", "Trip-2020"}, {"a.b_c-D", "a.b_c-D"}, {"--x--", "x"},  {"Müll", "M-ll"},
      {"!!!", ""},                {"..!", "_"},           {".. ", "_"},    {".", "_"},
      {"...", "_"},               {".git", ".git"},       {"\xff\xfe", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(safe_dir_name(name), want) << name;
}

TEST(OrganizePaths, RelativeParents) {
  struct Case {
    std::string path, root, want;
  };
  // The file name is dropped, and the folders between root and file are cleaned as in the test
  // above. A path outside the root keeps its full parent without the leading slash, as with
  // "Volumes/X/proj". Folders such as "..!" come out as "_", so cleaning cannot create a step
  // upwards. A name that cleans to nothing leaves an empty part, giving "a//b", and a file
  // directly in the root gives an empty string.
  const std::vector<Case> cases = {
      {"/Users/a/Photos/Trip 2020/img.jpg", "/Users/a/Photos/", "Trip-2020"},
      {"/Volumes/X/proj/main.rs", "/Users/a", "Volumes/X/proj"},
      {"/r/..!/.. /x.rs", "/r", "_/_"},
      {"/r/a/!!!/b/x", "/r", "a//b"},
      {"/r/x", "/r", ""},
      {"/x", "/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(relative_parent_path(c.path, c.root), c.want) << c.path;
}

}  // namespace
