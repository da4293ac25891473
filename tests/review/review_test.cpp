// Review findings and recorded decisions over a real graph store, and the
// dialogue driven through string streams.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "kit/byte_size.h"
#include "review/review.h"
#include "review/review_session.h"
#include "support/temp_dir.h"

namespace {

using review::ReviewFinding;
using graph::Decision;
using graph::ReviewFindingKind;

// Builds a node with what findings and plans read. Each node gets the same volume and the same
// hashes, so members of a look-alike group made from these nodes have identical looks unless a
// test sets perceptual_hash itself.
graph::FileNode file(std::string id, std::string path, std::uint64_t size) {
  graph::FileNode n;
  n.id = std::move(id);
  n.path = std::move(path);
  n.size = size;
  n.volume_id = "vol-1";
  n.mime_type = "text/plain";
  // The whole-content digest a quarantine plan holds the file to.
  n.blake3_hash = std::string(64, 'b');
  // Twelve bits set: a hash that carries a look.
  n.perceptual_hash = "0000000000000fff";
  return n;
}

// The assessment is what turns a plain file into a candidate for a single-file finding. Nodes made
// by file() alone only show up through a cluster.
graph::FileNode artifact(std::string id, std::string path, std::uint64_t size, graph::Classification c) {
  graph::FileNode n = file(std::move(id), std::move(path), size);
  n.assessment = graph::NodeAssessment{};
  n.assessment->classification = c;
  n.assessment->classification_confidence = 0.7;
  return n;
}

// No similarity threshold is set, so a perceptual group built here accepts only identical looks
// until the test gives it one.
graph::ClusterNode cluster(std::string id, graph::ClusterType type, std::vector<std::string> members,
                           std::optional<std::string> canonical) {
  graph::ClusterNode c;
  c.id = std::move(id);
  c.cluster_type = type;
  c.members = std::move(members);
  c.canonical = std::move(canonical);
  c.confidence = 0.9;
  c.rationale = "same content";
  return c;
}

// Each test works on a fresh store in its own directory. Data goes in through put(), and
// findings() and ids() derive the pending list from the store again on every call, so they show
// the effect of decisions recorded in between. As dir_ is declared first, the store is destroyed
// before the directory object.
class Review : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::GraphStore::open_with_waiter(dir_.path() / "g.vorn", std::chrono::seconds(0), {});
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }
  // Writes add to what is already stored, so a test may call this more than once. A failed ASSERT
  // returns from this helper only, and the test body goes on.
  void put(std::vector<graph::FileNode> nodes, std::vector<graph::ClusterNode> clusters) {
    ASSERT_TRUE(store_->put_file_nodes_batch(nodes));
    ASSERT_TRUE(store_->put_clusters_batch(clusters));
  }
  // Uses EXPECT because the function returns a value. A failed build yields an empty list, so
  // callers check the size with ASSERT before they index into it.
  std::vector<ReviewFinding> findings() {
    auto built = review::build_review_findings(*store_, "bundle-x");
    EXPECT_TRUE(built) << built.error().display();
    return built ? *built : std::vector<ReviewFinding>{};
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const ReviewFinding& f : findings()) out.push_back(f.review_id);
    return out;
  }

  vd_test::TempDir dir_;
  std::optional<graph::GraphStore> store_;
};

TEST_F(Review, DuplicateSetWithCanonicalProposesTheOtherCopies) {
  // The members are named out of order, c, a, b, to show that the finding lists paths in order all
  // the same. With b as canonical, a and c are the copies, and their sizes 1 + 4 give the 5
  // recoverable bytes.
  put({file("a", "/d/a", 1), file("b", "/d/b", 2), file("c", "/d/c", 4)},
      {cluster("c1", graph::ClusterType::ExactDuplicate, {"c", "a", "b"}, "b")});
  auto f = findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].review_id, "cluster:exact_duplicate:c1");
  EXPECT_EQ(f[0].subject, "volume:vol-1");
  EXPECT_EQ(f[0].bundle_id, "bundle-x");
  EXPECT_EQ(f[0].paths, (std::vector<std::filesystem::path>{"/d/a", "/d/b", "/d/c"}));
  EXPECT_EQ(f[0].paths_affected, (std::vector<std::filesystem::path>{"/d/a", "/d/c"}));
  EXPECT_EQ(f[0].canonical_path, std::filesystem::path("/d/b"));
  EXPECT_EQ(f[0].recoverable_bytes, 5u);
  EXPECT_EQ(f[0].risk_level, plan::RiskLevel::Low);
  ASSERT_EQ(f[0].planned_actions.size(), 2u);
  // The number counts copies from 0 and passes over the canonical: /d/a is 0 and /d/c is 1. The
  // evidence names the cluster first, then the member node.
  EXPECT_EQ(f[0].planned_actions[1].action_id, "planned:c1:1");
  EXPECT_EQ(f[0].planned_actions[1].source_path, "/d/c");
  EXPECT_EQ(f[0].planned_actions[1].evidence_refs, (std::vector<std::string>{"c1", "c"}));
}

TEST_F(Review, CanonicalMissingOrOutsideTheSet) {
  // File x is stored but is not a member of the second cluster. This separates a canonical that
  // was never given from one that names a file outside the set.
  put({file("a", "/d/a", 1), file("b", "/d/b", 2), file("x", "/d/x", 9)},
      {cluster("none", graph::ClusterType::ExactDuplicate, {"a", "b"}, std::nullopt),
       cluster("out", graph::ClusterType::PerceptualDuplicate, {"a", "b"}, "x")});
  auto f = findings();
  ASSERT_EQ(f.size(), 2u);
  // With no canonical there is no telling which members are copies, so nothing counts as affected
  // or recoverable, although both members still have a planned action.
  EXPECT_TRUE(f[0].paths_affected.empty());
  EXPECT_EQ(f[0].recoverable_bytes, 0u);
  EXPECT_EQ(f[0].planned_actions.size(), 2u);
  EXPECT_FALSE(f[0].canonical_path);
  // A canonical outside the set is dropped from the finding, and both members then count as
  // affected.
  EXPECT_EQ(f[1].paths_affected.size(), 2u);
  EXPECT_FALSE(f[1].canonical_path);
  EXPECT_EQ(f[1].risk_level, plan::RiskLevel::Medium);
}

TEST_F(Review, OrderCoverageAndDecisions) {
  // Artifact m is a gibibyte (1 << 30) and still comes after the one-byte duplicate sets, because
  // kind is compared before size. It is also a member of a migration family, which yields no
  // finding of its own and does not hide the one for m.
  put({file("a", "/d/a", 1), file("b", "/d/b", 1),
       artifact("m", "/d/m", 1 << 30, graph::Classification::MigrationArtifact),
       artifact("a2", "/d/a2", 1, graph::Classification::BackupSnapshot),
       file("e", "/d/e", 1), file("f", "/d/f", 1)},
      {cluster("c2", graph::ClusterType::ExactDuplicate, {"e", "f"}, "e"),
       cluster("c1", graph::ClusterType::ExactDuplicate, {"a", "b"}, "a"),
       cluster("fam", graph::ClusterType::MigrationFamily, {"m"}, std::nullopt)});
  // Kind before size, then ascending review id.
  EXPECT_EQ(ids(), (std::vector<std::string>{"cluster:exact_duplicate:c1", "cluster:exact_duplicate:c2",
                                             "file:migration_artifact:m", "file:backup_artifact:a2"}));
  // Of a single file no other copy is known: the question says what d does.
  for (const auto& single : {findings()[2], findings()[3]}) {
    EXPECT_TRUE(single.question.ends_with(" (no other copy is known: d moves the only copy to quarantine)"))
        << single.question;
  }

  // A file inside a set decided Keep still gets no single-file finding.
  graph::GraphStore& s = *store_;
  // The list is taken once and indexed for all three decisions. Calling findings() in between
  // would return a shorter list after the Keep, and the indexes would point at other findings.
  auto first = findings();
  ASSERT_TRUE(review::record_decision(s, first[0], Decision::Keep, std::nullopt));
  ASSERT_TRUE(review::record_decision(s, first[1], Decision::Skip, std::nullopt));
  ASSERT_TRUE(review::record_decision(s, first[2], Decision::Delete, "why"));
  // Keep and Delete settle a finding, while Skip leaves it pending. So c2 is offered again beside
  // a2, on which nothing was decided.
  EXPECT_EQ(ids(), (std::vector<std::string>{"cluster:exact_duplicate:c2", "file:backup_artifact:a2"}));

  auto stored = s.list_user_decisions();
  ASSERT_TRUE(stored);
  // The Skip is stored as well, although it does not take its finding off the list.
  ASSERT_EQ(stored->size(), 3u);

  // A rescan empties the decisions: everything is pending again.
  ASSERT_TRUE(s.clear_all());
  // clear_all removes the nodes and clusters along with the decisions, so there is nothing left to
  // build a finding from until data is written again.
  EXPECT_TRUE(ids().empty());
}

TEST_F(Review, AClusterNamingAMissingNodeIsInconsistent) {
  // One missing member fails the whole build instead of dropping the member or the cluster. The
  // error names both ids, so the broken record can be found.
  put({file("a", "/d/a", 1)}, {cluster("c1", graph::ClusterType::ExactDuplicate, {"a", "ghost"}, "a")});
  auto built = review::build_review_findings(*store_, "b");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "inconsistent review data: cluster c1 references missing file node ghost");
}

TEST_F(Review, QuarantinePlanListsPendingFindingsAmongItsReviewItems) {
  put({file("a", "/d/a", 3), file("b", "/d/b", 4)},
      {cluster("c1", graph::ClusterType::ExactDuplicate, {"a", "b"}, "a")});
  auto f = findings();
  // A plan can be made before anything is decided. The pending finding is then listed among the
  // review items and does not make the call fail.
  auto empty = review::generate_quarantine_plan(*store_, "/q");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->review_items, std::vector<std::string>{"cluster:exact_duplicate:c1"});
  ASSERT_TRUE(review::record_decision(*store_, f[0], Decision::Delete, std::nullopt));
  auto plan = review::generate_quarantine_plan(*store_, "/q");
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 1u);
  // The full source path is rebuilt below the quarantine root, /q plus /d/b, so files with the
  // same name from different folders get different targets.
  EXPECT_EQ(plan->actions[0].target_path, std::filesystem::path("/q/d/b"));
}

// A name holding a line feed cannot print a line that reads as another
// copy, nor a byte that is not UTF-8 or a terminal escape pass raw.
TEST(ReviewText, EveryPathShownStaysOnItsLine) {
  // The findings are filled in by hand, so the rendering is tested without a store and with names
  // that need not exist on disk.
  ReviewFinding group;
  group.kind = ReviewFindingKind::ExactDuplicate;
  group.canonical_path = "/d/keep\x1b[2Jme";
  // Printed raw, the first name would break the line and show "    - evil.txt" exactly as a
  // further copy is shown. The second ends in a byte that cannot occur in UTF-8.
  group.paths_affected = {"/d/x\n    - evil.txt", "/d/bad\xff"};
  group.paths = {*group.canonical_path, group.paths_affected[0], group.paths_affected[1]};
  group.question = "Keep?";
  ReviewFinding artifact;
  artifact.kind = ReviewFindingKind::MigrationArtifact;
  artifact.paths = {"/d/old\rmigration"};

  // The line feed is shown as \n and the other bytes as \x with two upper-case hex digits. The
  // heading counts the entries in paths, hence 3 files for one canonical and two copies.
  EXPECT_EQ(review::render_finding(group, 1, 2),
            "\n[1/2] Exact Duplicate \u2014 3 files, 0 B recoverable\n"
            "  Canonical: /d/keep\\x1B[2Jme\n"
            "  Copies:\n"
            "    - /d/x\\n    - evil.txt\n"
            "    - /d/bad\\xFF\n"
            "  Question: Keep?\n");
  const std::string shown = review::render_finding(artifact, 2, 2);
  // The path of a single-file finding is printed twice, in the heading and in the list, and both
  // places have to escape it.
  EXPECT_NE(shown.find(" \u2014 /d/old\\rmigration\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n    - /d/old\\rmigration\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\r'), std::string::npos);
}

// A protected member (flagged by the scan, or lying in a Git working tree
// as the folders are now) is kept whatever is decided: shown as protected,
// never among the copies a Delete puts aside, so the plan of that Delete
// succeeds. A set whose every copy is protected asks nothing, and neither
// does a protected artifact.
TEST_F(Review, ProtectedMembersAreKeptAndNeverOfferedAsCopies) {
  // The .git folder is really created, because a working tree is recognised from the folders on
  // disk at the time of the call. The files themselves are never created.
  const std::filesystem::path repo = dir_.path() / "myapp";
  std::filesystem::create_directories(repo / ".git");
  // This node carries no is_sacred flag, so only its place below the repository can protect it.
  const std::string in_repo = (repo / "src/main.c").string();
  auto flagged = [](std::string id, std::string path) {
    graph::FileNode n = file(std::move(id), std::move(path), 1);
    n.is_sacred = true;
    return n;
  };
  // In c1 one copy, b, can be moved beside two protected ones. In c2 the only other copy is
  // protected, so no question is left. In c3 the kept copy is the protected one and z can still be
  // moved. The artifacts m and n differ in their folder: only n, outside the repository, becomes a
  // finding.
  put({file("a", "/d/a", 1), file("g", in_repo, 1), flagged("s", "/d/s"), file("b", "/d/b", 1), file("x", "/d/x", 1),
       flagged("y", "/d/y"), flagged("k", "/e/k"), file("z", "/e/z", 1),
       artifact("m", (repo / "old-migration/notes.txt").string(), 1, graph::Classification::MigrationArtifact),
       artifact("n", "/d/old-migration/notes.txt", 1, graph::Classification::MigrationArtifact)},
      {cluster("c1", graph::ClusterType::ExactDuplicate, {"a", "g", "s", "b"}, "a"),
       cluster("c2", graph::ClusterType::ExactDuplicate, {"x", "y"}, "x"),
       cluster("c3", graph::ClusterType::PerceptualDuplicate, {"k", "z"}, "k")});
  auto f = findings();
  ASSERT_EQ(ids(), (std::vector<std::string>{"cluster:exact_duplicate:c1", "cluster:perceptual_duplicate:c3",
                                             "file:migration_artifact:n"}));
  EXPECT_EQ(f[0].canonical_path, std::filesystem::path("/d/a"));
  EXPECT_EQ(f[0].paths_affected, std::vector<std::filesystem::path>{"/d/b"});
  EXPECT_EQ(f[0].protected_paths, (std::vector<std::filesystem::path>{"/d/s", in_repo}));
  EXPECT_EQ(f[0].planned_actions.size(), 1u);
  // Of the three files beside the canonical only b counts, so one action and one byte remain.
  EXPECT_EQ(f[0].recoverable_bytes, 1u);
  // The same kind of set without protected members is rated Low in the first test of this fixture.
  EXPECT_EQ(f[0].risk_level, plan::RiskLevel::High);
  EXPECT_EQ(review::render_finding(f[0], 1, 3),
            "\n[1/3] Exact Duplicate \u2014 4 files, 1 B recoverable\n  Canonical: /d/a\n  Copies:\n    - /d/b\n"
            "  Protected, kept in place:\n    - /d/s\n    - " + in_repo + "\n  Question: " + f[0].question + "\n");
  // A protected canonical is marked on its own line and is not repeated in a list of protected
  // files.
  EXPECT_NE(review::render_finding(f[1], 2, 3).find("  Canonical: /e/k (protected)\n  Copies:\n    - /e/z\n"),
            std::string::npos);

  ASSERT_TRUE(review::record_decision(*store_, f[0], Decision::Delete, std::nullopt));
  auto plan = review::generate_quarantine_plan(*store_, "/q");
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 1u);
  EXPECT_EQ(plan->actions[0].source_path, std::filesystem::path("/d/b"));
}

// A look-alike group joined by a chain: b is 3 bits from the kept a and
// from c, c 6 bits from a. At 0.95 (3 bits) only b is a look-alike of a: a
// decision moves b alone and counts its bytes; c is shown as related and
// stays, even when a decision recorded otherwise names it.
TEST_F(Review, LookAlikeDecisionMovesOnlyLookAlikesOfTheKeptCopy) {
  auto looks = [](std::string id, std::string path, std::uint64_t size, std::string hash) {
    graph::FileNode n = file(std::move(id), std::move(path), size);
    n.perceptual_hash = std::move(hash);
    return n;
  };
  graph::ClusterNode chain = cluster("c1", graph::ClusterType::PerceptualDuplicate, {"a", "b", "c"}, "a");
  // The hashes have 64 bits, and the 0.05 below full similarity is 3.2 of them, so at most 3 may
  // differ. From ...ffff to ...fff8 the last three bits differ, and to ...ffc0 the last six.
  chain.similarity_threshold = 0.95;
  put({looks("a", "/d/a", 100, "000000000000ffff"), looks("b", "/d/b", 20, "000000000000fff8"),
       looks("c", "/d/c", 300, "000000000000ffc0")},
      {chain});
  auto f = findings();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].canonical_path, std::filesystem::path("/d/a"));
  EXPECT_EQ(f[0].paths_affected, std::vector<std::filesystem::path>{"/d/b"});
  EXPECT_EQ(f[0].related_paths, std::vector<std::filesystem::path>{"/d/c"});
  // Only the 20 bytes of b count. The 300 of c would show up here if related files were taken for
  // copies.
  EXPECT_EQ(f[0].recoverable_bytes, 20u);
  ASSERT_EQ(f[0].planned_actions.size(), 1u);
  EXPECT_EQ(review::render_finding(f[0], 1, 1),
            "\n[1/1] Perceptual Duplicate \u2014 3 files, 20 B recoverable\n  Canonical: /d/a\n  Copies:\n    - /d/b\n"
            "  Related, not look-alikes of the canonical copy, kept in place:\n    - /d/c\n  Question: " +
                f[0].question + "\n");

  ASSERT_TRUE(review::record_decision(*store_, f[0], Decision::Delete, std::nullopt));
  auto plan = review::generate_quarantine_plan(*store_, "/q");
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_EQ(plan->actions.size(), 1u);
  EXPECT_EQ(plan->actions[0].source_path, std::filesystem::path("/d/b"));
  EXPECT_EQ(plan->summary.total_space_recoverable, 20u);

  // A decision naming every member (as recorded before the group's threshold
  // bounded it), and one on a group stored without a threshold, where only
  // an identical look counts: the plan goes by the stored hashes.
  graph::ClusterNode old = cluster("c2", graph::ClusterType::PerceptualDuplicate, {"p", "q", "r"}, "p");
  put({looks("p", "/e/p", 1, "000000000000ffff"), looks("q", "/e/q", 1, "000000000000ffff"),
       looks("r", "/e/r", 1, "000000000000fffe")},
      {old});
  // These decisions are written straight into the store because record_decision takes its paths
  // from a finding, and a finding would no longer name /d/c or /e/r.
  for (auto [subject, kept, named] :
       {std::tuple{"c1", "/d/a", std::vector<std::filesystem::path>{"/d/b", "/d/c"}},
        std::tuple{"c2", "/e/p", std::vector<std::filesystem::path>{"/e/q", "/e/r"}}}) {
    graph::UserDecision d;
    d.id = fmt::format("decision:cluster:perceptual_duplicate:{}", subject);
    d.review_id = fmt::format("cluster:perceptual_duplicate:{}", subject);
    d.subject_id = subject;
    d.subject_kind = ReviewFindingKind::PerceptualDuplicate;
    d.decision = Decision::Delete;
    d.paths_affected = named;
    d.canonical_path = kept;
    ASSERT_TRUE(store_->put_user_decision(d));
  }
  plan = review::generate_quarantine_plan(*store_, "/q");
  ASSERT_TRUE(plan) << plan.error().display();
  std::vector<std::filesystem::path> moved;
  for (const auto& a : plan->actions) moved.push_back(a.source_path);
  // File c is 6 bits from a and stays. In c2, q has the same hash as p and moves, while r is one
  // bit away (...fffe against ...ffff) and stays.
  EXPECT_EQ(moved, (std::vector<std::filesystem::path>{"/d/b", "/e/q"}));
  // The 20 bytes of b and the single byte of q.
  EXPECT_EQ(plan->summary.total_space_recoverable, 21u);
}

TEST(ReviewText, ReadableBytes) {
  // The cases sit on the edges of the units: 1023 is still plain bytes, and 1536 / 1024 gives 1.5.
  // TB is the largest unit, so 2^50 bytes become 1024.0 TB instead of moving on to another one.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"},
      {1ull << 50, "1024.0 TB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(kit::format_bytes(bytes), text) << bytes;
}

TEST_F(Review, DialogueAcceptsAnswersInAnyCaseAndBlocksDeleteWithoutCanonical) {
  put({file("a", "/d/a", 1), file("b", "/d/b", 2), file("x", "/d/x", 1), file("y", "/d/y", 1),
       file("p", "/d/p", 1), file("q", "/d/q", 1)},
      {cluster("c1", graph::ClusterType::ExactDuplicate, {"a", "b"}, "a"),
       cluster("c2", graph::ClusterType::ExactDuplicate, {"x", "y"}, std::nullopt),
       cluster("c3", graph::ClusterType::PerceptualDuplicate, {"p", "q"}, "p")});
  // The first line deletes in c1. For c2, "ke" is refused, d is blocked for want of a canonical,
  // and s skips it. For c3, "yes" and the empty line are refused, and Keep settles it. A refused
  // or blocked answer asks again about the same finding.
  std::istringstream in(" DELETE \nke\nd\n s\nyes\n\nKeep\n");
  std::ostringstream out, err;
  auto counts = review::run_review_session(*store_, findings(), in, out, err);
  ASSERT_TRUE(counts) << counts.error();
  const std::string text = out.str();
  EXPECT_EQ(text.substr(0, text.find("\n[1/3]")),
            "=== Vantrel Dorrik Review ===\nPending review: 2 exact duplicate groups, 1 perceptual duplicate group\n");
  EXPECT_NE(text.find("[1/3] Exact Duplicate \u2014 2 files, 2 B recoverable\n  Canonical: /d/a\n  Copies:\n"
                      "    - /d/b\n  Question: Which copy"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Recorded delete/quarantine for 1 path(s). No files moved.\n"), std::string::npos);
  EXPECT_NE(text.find("  Delete is blocked for this finding because no canonical path is known.\n"),
            std::string::npos);
  EXPECT_NE(text.find("  Deferred. This finding will appear again.\n"), std::string::npos);
  // Two refusals in a row come only from "yes" and the empty line, since "ke" is followed by the
  // blocked delete. The prompt has to appear again between them.
  EXPECT_NE(text.find("  Enter k, d, s, or q.\n  [k]eep all  [d]elete/quarantine  [s]kip  [q]uit > "
                      "  Enter k, d, s, or q.\n"),
            std::string::npos);
  EXPECT_NE(text.find("Review complete. keep=1 delete=1 skip=1\n"), std::string::npos);
  // The closing counts also go to the error stream. A skip counts as processed, so the total is 3
  // although the skipped set stays pending.
  EXPECT_EQ(err.str(), "Review decisions: keep=1 delete=1 skip=1 processed=3 quit_early=false\n");
  // The skipped set is offered again; the others are not.
  EXPECT_EQ(ids(), std::vector<std::string>{"cluster:exact_duplicate:c2"});
}

TEST_F(Review, DialogueEndsEarlyOnQuitOrEndOfInputKeepingEarlierDecisions) {
  put({file("a", "/d/a", 1), file("b", "/d/b", 2), file("x", "/d/x", 1), file("y", "/d/y", 1)},
      {cluster("c1", graph::ClusterType::ExactDuplicate, {"a", "b"}, "a"),
       cluster("c2", graph::ClusterType::ExactDuplicate, {"x", "y"}, "x")});
  // The first input simply runs out after one answer and the second quits by command. Both must
  // end in the same way.
  for (const std::string input : {"k\n", "k\nq\n"}) {
    // Each pass starts from an empty store, since the Keep recorded in the pass before would leave
    // only one finding to ask about.
    ASSERT_TRUE(store_->clear_all());
    put({file("a", "/d/a", 1), file("b", "/d/b", 2), file("x", "/d/x", 1), file("y", "/d/y", 1)},
        {cluster("c1", graph::ClusterType::ExactDuplicate, {"a", "b"}, "a"),
         cluster("c2", graph::ClusterType::ExactDuplicate, {"x", "y"}, "x")});
    std::istringstream in(input);
    std::ostringstream out, err;
    auto counts = review::run_review_session(*store_, findings(), in, out, err);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(out.str().find("Review complete."), std::string::npos);
    EXPECT_EQ(err.str(), "Review decisions: keep=1 delete=0 skip=0 processed=1 quit_early=true\n");
    // The decision on c1 was stored as soon as it was given, so ending early loses nothing and
    // only c2 is still pending.
    EXPECT_EQ(ids().size(), 1u) << input;
  }

  // With no findings the empty input is no early end: quit_early stays false, unlike above, where
  // input ran out with a question still open.
  std::istringstream in("");
  std::ostringstream out, err;
  ASSERT_TRUE(review::run_review_session(*store_, {}, in, out, err));
  EXPECT_EQ(out.str(), "No unresolved findings to review.\n");
  EXPECT_EQ(err.str(), "Review decisions: keep=0 delete=0 skip=0 processed=0 quit_early=false\n");
}

}  // namespace
