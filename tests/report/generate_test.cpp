/*
 * Checks the report built from a finished scan and its graph of files, directories and clusters.
 * Whole reports are compared byte for byte with stored golden files, then read back and written
 * again to show that nothing is lost. Smaller tests build their own graphs to pin single rules:
 * percentages, notes, ranking, recoverable bytes, ordering and list limits. Many of them feed the
 * same data in several orders, because a report must not depend on how the graph was listed.
 * Cluster tests first index the files by id, since the selection looks members up there.
 */
#include "report/generate.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report/audio_rollup.h"
#include "report/display.h"
#include "report/report_json.h"
#include "report/report_schema.h"
#include "report/schema_validation.h"
#include "report/top_clusters.h"
#include "scan_fixture.h"

namespace report {
namespace {

using ::testing::ElementsAre;
using report_test::assessed;
using report_test::cluster;
using report_test::file;
using report_test::fixture_graph;
using report_test::fixture_result;
using report_test::kRoot;
using report_test::kStart;

// A failed generation is recorded but does not stop the test, and an empty report is returned so
// that later checks do not touch a missing value. The graph is taken by value because generation
// consumes it.
DorrikReportV1 generate(const scan::pipeline::PipelineResult& r, GraphContents g,
                        std::optional<std::uint64_t> elapsed = std::nullopt) {
  auto report = generate_report_from_graph(r, std::move(g), kRoot, elapsed);
  EXPECT_TRUE(report) << report.error().to_string();
  return report ? *report : DorrikReportV1{};
}

// Follows one report full circle: generated, compared, validated, read in two ways and written
// again.
TEST(Generate, GoldenReportReadsBackAndRewritesIdentically) {
  auto text = generate_report_json_from_graph(fixture_result(), fixture_graph(), kRoot, 60'250);
  ASSERT_TRUE(text) << text.error().to_string();
  report_test::save_actual("report.actual.json", *text);
  const std::string golden = report_test::read_text(report_test::golden_path("report.json"));
  EXPECT_EQ(*text, golden) << "VD_WRITE_ACTUAL=1 writes report.actual.json beside the build";
  // Validates the generated text and not the golden file, so a field added to the writer without a
  // schema change can be caught here.
  auto valid = validate_report_json_against_schema_str(*text, builtin_report_schema());
  EXPECT_TRUE(valid) << valid.error().to_string();

  // The report can be read straight from text or from a parsed tree. Both readers must agree, or
  // the same file would mean different things depending on the caller.
  auto from_text = read_report_json(golden);
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  auto tree = kit::json::parse(golden);
  ASSERT_TRUE(tree);
  auto from_tree = read_report_value(*tree);
  ASSERT_TRUE(from_tree) << from_tree.error().to_string();
  EXPECT_EQ(*from_text, *from_tree);
  // Compares the read report with a freshly generated one as structures, which would expose a
  // value that the writer and the reader both distort in matching ways.
  EXPECT_EQ(*from_text, generate(fixture_result(), fixture_graph(), 60'250));
  auto again = write_report_json(*from_text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, golden);
}

TEST(Generate, RankingGraphGivesItsGoldenReportInAnyListingOrder) {
  const std::string golden = report_test::read_text(report_test::golden_path("report_ranking.json"));
  // Round 0 keeps the given order, round 1 reverses the files, and round 2 rotates the files and
  // reverses the clusters. The golden text is the same for all three, so every tie in the ranking
  // needs a rule of its own.
  for (int order = 0; order < 3; ++order) {
    GraphContents g = report_test::ranking_graph();
    if (order == 1) std::reverse(g.files.begin(), g.files.end());
    if (order == 2) {
      // Needs a graph of at least 2000 files; with fewer, the middle iterator would lie past the
      // end.
      std::rotate(g.files.begin(), g.files.begin() + 2000, g.files.end());
      std::reverse(g.clusters.begin(), g.clusters.end());
    }
    auto text = generate_report_json_from_graph(fixture_result(), std::move(g), kRoot, 60'250);
    ASSERT_TRUE(text) << text.error().to_string();
    report_test::save_actual("report_ranking.actual.json", *text);
    // Reports just the first difference, and an empty text means equal. Printing two whole reports
    // would bury the cause.
    EXPECT_EQ(report_test::first_difference(*text, golden), "")
        << "order " << order << "; VD_WRITE_ACTUAL=1 writes report_ranking.actual.json beside the build";
  }
}

TEST(Generate, FixtureFindingsClustersAndShares) {
  const DorrikReportV1 r = generate(fixture_result(), fixture_graph(), 60'250);

  std::vector<std::pair<std::uint64_t, ReportFindingKind>> ranks;
  // Rank and kind are paired so that one check covers both the order of the findings and their
  // unbroken numbering from 1.
  for (const ReportFinding& f : r.findings) ranks.emplace_back(f.rank, f.kind);
  using K = ReportFindingKind;
  EXPECT_THAT(ranks, ElementsAre(std::pair{1U, K::ExactDuplicate}, std::pair{2U, K::BackupArtifact},
                                 std::pair{3U, K::PerceptualDuplicate}, std::pair{4U, K::HashMatchedCandidate},
                                 std::pair{5U, K::HashMatchedCandidate}, std::pair{6U, K::Sacred},
                                 std::pair{7U, K::Project}, std::pair{8U, K::TemporalCluster}));
  EXPECT_EQ(r.findings[0].headline, "1000 B recoverable from 1 confirmed duplicate group");
  EXPECT_EQ(r.findings[0].value_bytes, 1000U);
  // This finding carries no byte value at all, which is distinct from a value of zero.
  EXPECT_EQ(r.findings[1].value_bytes, std::nullopt);
  EXPECT_EQ(r.findings[3].headline, "1 exact duplicate group confirmed via targeted hashing");
  EXPECT_EQ(r.findings[3].detail,
            "1 exact duplicate group (2 files) were verified by BLAKE3 after hashing the top 3 candidate groups. "
            "Recoverable: 2.0 KB.");
  EXPECT_EQ(r.findings[4].headline, "3 candidate duplicate groups (7 files, unverified)");
  // The finding repeats the candidate note word for word, so a change to that wording reaches both
  // places.
  EXPECT_EQ(r.findings[4].detail, r.candidate_duplicates.note);
  EXPECT_EQ(r.candidate_duplicates.note,
            "1 exact duplicate group confirmed via BLAKE3 from the top 3 candidate groups. 3 candidate groups remain "
            "unverified.");

  ASSERT_EQ(r.duplicates.top_clusters.size(), 3U);
  // In this pair of 1000-byte files the size counts both, while the recoverable amount counts only
  // the copy.
  const ReportTopCluster& exact = r.duplicates.top_clusters[0];
  EXPECT_EQ(exact.type, ReportTopClusterType::ExactConfirmed);
  EXPECT_EQ(exact.canonical_path, "/photos/");
  EXPECT_EQ(exact.canonical_file_path, "/photos/a.jpg");
  EXPECT_THAT(exact.duplicate_paths, ElementsAre("/backup/"));
  EXPECT_EQ(exact.size_bytes, 2000U);
  EXPECT_EQ(exact.recoverable_bytes, 1000U);
  const ReportTopCluster& temporal = r.duplicates.top_clusters[1];
  EXPECT_EQ(temporal.type, ReportTopClusterType::Temporal);
  EXPECT_TRUE(temporal.duplicate_paths.empty());  // both in /photos/
  // The folder list leaves out the keeper's own folder, so it can be empty while the file list
  // still names the copy.
  EXPECT_THAT(temporal.duplicate_file_paths.texts(), ElementsAre("/photos/p1.png"));
  EXPECT_EQ(temporal.note, "2 files modified within 5 minutes");
  EXPECT_EQ(r.duplicates.top_clusters[2].type, ReportTopClusterType::Perceptual);

  // 19 nodes: 4 rule (1 file, 3 directories), 5 graph (clusters), 10 unresolved.
  const ReportDecisionSources& d = r.decision_sources;
  EXPECT_EQ(std::tuple(d.deterministic_rule_count, d.deterministic_graph_count, d.model_count, d.unresolved_count),
            std::tuple(4U, 5U, 0U, 10U));
  // Of 19 nodes, the exact shares are 21.05, 26.3, 0 and 52.6 percent. Rounded down they add up to
  // 99, and the missing point goes to the largest remainder, so 52 becomes 53.
  EXPECT_EQ(std::tuple(d.deterministic_rule_pct, d.deterministic_graph_pct, d.model_pct, d.unresolved_pct),
            std::tuple(21U, 26U, 0U, 53U));
  EXPECT_FALSE(r.truth_flags.used_model);
  EXPECT_TRUE(r.truth_flags.contains_review_only_findings);

  ASSERT_EQ(r.projects.size(), 2U);  // the archive project is not one
  EXPECT_EQ(r.projects[0].name, "app");
  EXPECT_EQ(r.projects[0].type, ReportProjectType::Rust);
  EXPECT_EQ(r.projects[1].path, "/code/web");
  EXPECT_EQ(r.projects[1].type, ReportProjectType::Unknown);  // "jsx"

  EXPECT_EQ(r.sacred_summary.total, 3U);  // the file without provenance counts here only
  ASSERT_EQ(r.sacred_paths.size(), 2U);
  EXPECT_EQ(r.sacred_paths[0].path, "/Library/db.sqlite");
  EXPECT_EQ(r.sacred_paths[0].reason, ReportSacredReason::InheritedFromAncestor);
  // An inherited protection names the ancestor it came from, whereas a direct match names the
  // pattern.
  EXPECT_EQ(r.sacred_paths[0].inherited_from, "/Library");
  EXPECT_EQ(r.sacred_paths[1].source_pattern, "id_rsa");

  // The end is the start plus the elapsed 60,250 ms, that is 60 seconds and 250,000,000
  // nanoseconds. A given elapsed time thus overrides the completion time in the stats.
  EXPECT_EQ(r.meta.generated_at, (kit::Timestamp{kStart + 60, 250'000'000}));
  EXPECT_EQ(r.scan.completed_at, r.meta.generated_at);
  EXPECT_EQ(r.scan.duration_ms, 60'250U);
}

TEST(Generate, WithoutElapsedTimeTheStatsTimesStand) {
  scan::pipeline::PipelineResult r = fixture_result();
  // With no elapsed time, the duration is the distance between the two times in the stats.
  EXPECT_EQ(generate(r, {}).scan.duration_ms, 59'900U);
  // A clock that ran backwards gives a duration of 0 and not a wrapped unsigned number, but the
  // completion time is still reported as recorded.
  r.stats.completed_at = report_test::at(kStart - 1);
  const DorrikReportV1 backwards = generate(r, {});
  EXPECT_EQ(backwards.scan.duration_ms, 0U);
  EXPECT_EQ(backwards.meta.generated_at, r.stats.completed_at);
}

TEST(Generate, DecisionPercentagesByLargestRemainder) {
  struct Case {
    std::array<std::uint64_t, 4> counts;
    std::array<std::uint32_t, 4> pcts;
  };
  // Shares are rounded down, then the missing points go to the largest remainders, and on a tie to
  // the earlier entry. For 1, 2, 3, 1 the floors 14, 28, 42, 14 make 98, so the two points go to
  // 42.86 and 28.57. For 1, 1, 1 the first entry gets the point. All zeros stay zero, with no
  // division by the total.
  const Case cases[] = {
      {{1, 1, 1, 0}, {34, 33, 33, 0}}, {{2, 1, 0, 0}, {67, 33, 0, 0}}, {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{1, 0, 0, 2}, {33, 0, 0, 67}},  {{1, 2, 3, 1}, {14, 29, 43, 14}}, {{0, 0, 5, 0}, {0, 0, 100, 0}},
  };
  for (const Case& c : cases) {
    ReportDecisionSources d;
    d.deterministic_rule_count = c.counts[0];
    d.deterministic_graph_count = c.counts[1];
    d.model_count = c.counts[2];
    d.unresolved_count = c.counts[3];
    set_decision_percentages(d);
    EXPECT_EQ((std::array{d.deterministic_rule_pct, d.deterministic_graph_pct, d.model_pct, d.unresolved_pct}),
              c.pcts)
        << c.counts[0] << " " << c.counts[1] << " " << c.counts[2] << " " << c.counts[3];
  }
}

TEST(Generate, CandidateNotes) {
  const std::string by_size =
      "Candidates grouped by file size and extension. Run with --mode full to confirm with BLAKE3 hashing.";
  struct Case {
    std::uint64_t remaining, confirmed, hashed;
    std::string note;
  };
  // The number of hashed groups decides between the plain size note and the hash-check notes, and
  // the other two counts pick the wording. Singular and plural follow each count on its own, as in
  // "2 groups" beside "1 candidate group".
  const Case cases[] = {
      {2, 0, 0, by_size},
      {1, 2, 1,
       "2 exact duplicate groups confirmed via BLAKE3 from the top 1 candidate group. 1 candidate group remains "
       "unverified."},
      {3, 0, 1,
       "Top 1 candidate group was hash-checked and none were confirmed. 3 candidate groups remain unverified."},
      {0, 1, 4, "All candidate groups were hash-checked. 1 exact duplicate group confirmed via BLAKE3."},
      {0, 0, 2, "Top 2 candidate groups were hash-checked and none were confirmed as exact duplicates."},
      {0, 0, 0, "No candidate duplicates detected at this scan depth."},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_note(c.remaining, c.confirmed, c.hashed), c.note);

  // Only the candidate count is set, so the note and the basis must come from the pipeline result
  // and not from the graph, which is empty.
  scan::pipeline::PipelineResult r;
  r.candidate_group_count = 2;
  const DorrikReportV1 report = generate(r, {});
  EXPECT_EQ(report.candidate_duplicates.basis, "size_extension");
  EXPECT_EQ(report.candidate_duplicates.note, by_size);
  EXPECT_EQ(generate(scan::pipeline::PipelineResult{}, {}).candidate_duplicates.basis, "none");
}

TEST(Generate, EmptyScanHasNoFindings) {
  const DorrikReportV1 r = generate(scan::pipeline::PipelineResult{}, {});
  EXPECT_TRUE(r.findings.empty());
  EXPECT_TRUE(r.projects.empty());
  // Equality with a default value also covers the percentages, which must come out as zero when
  // there are no nodes to divide by.
  EXPECT_EQ(r.decision_sources, ReportDecisionSources{});
}

TEST(TopClusters, SelectionRules) {
  GraphContents g;
  // Pair i sits at positions 2i and 2i + 1 with 100 + i bytes each. The index-based edits below
  // rely on this layout: position 3 is x1, and positions 18 to 21 are pairs 9 and 10.
  for (int i = 0; i < 12; ++i) {
    g.files.push_back(file("k" + std::to_string(i), "d" + std::to_string(i) + "/keep", 100 + i));
    g.files.push_back(file("x" + std::to_string(i), "d" + std::to_string(i) + "/copy", 100 + i));
  }
  g.files.push_back(file("outside", "elsewhere/keeper", 7));
  g.files[3].is_sacred = true;  // the copy in d1
  for (int i = 0; i < 9; ++i) {
    g.clusters.push_back(cluster("c" + std::to_string(i), graph::ClusterType::ExactDuplicate,
                                 {"k" + std::to_string(i), "x" + std::to_string(i)}));
  }
  // Equal sizes (ties by canonical folder): d9 and d10 both hold 2 x 200 bytes.
  g.files[18].size = g.files[19].size = g.files[20].size = g.files[21].size = 200;
  g.clusters.push_back(cluster("c9", graph::ClusterType::PerceptualDuplicate, {"k10", "x10"}));
  g.clusters.push_back(cluster("ca", graph::ClusterType::PerceptualDuplicate, {"k9", "x9"}));
  // A keeper outside the members: both members are copies.
  g.clusters.push_back(cluster("cb", graph::ClusterType::ExactDuplicate, {"k11", "x11"}, "outside"));
  // Skipped: no stored member, a type that never qualifies.
  g.clusters.push_back(cluster("cc", graph::ClusterType::ExactDuplicate, {"gone-1", "gone-2"}));
  g.clusters.push_back(cluster("cd", graph::ClusterType::BackupFamily, {"k0", "x0"}));

  FileIndex index;
  // Built only after the last change to the files, so that the index sees the edited sizes and the
  // sacred flag.
  for (const auto& f : g.files) index[f.id] = cluster_member(f);
  const std::vector<ReportTopCluster> top = select_top_clusters(g.clusters, index, kRoot);
  ASSERT_EQ(top.size(), 10U);  // 12 qualify; the two smallest (d0, d1) are dropped
  // The folders compare as text and not as numbers: "/d10/" comes before "/d9/" because '1' sorts
  // below '9'.
  EXPECT_EQ(top[0].canonical_path, "/d10/");  // 400 bytes, tie broken by folder text
  EXPECT_EQ(top[1].canonical_path, "/d9/");
  EXPECT_EQ(top[1].type, ReportTopClusterType::Perceptual);
  EXPECT_EQ(top[1].review_checklist.size(), 3U);
  // Clusters rank by total size. This one could free all of its 222 bytes, more than one 200-byte
  // copy of the pairs above it, and still comes third.
  EXPECT_EQ(top[2].canonical_path, "/elsewhere/");
  EXPECT_EQ(top[2].canonical_file_path, "/elsewhere/keeper");
  // The keeper is not a member, so it is not counted. Both 111-byte members are copies, which
  // makes size and recoverable bytes equal at 222.
  EXPECT_EQ(top[2].file_count, 2U);
  EXPECT_EQ(top[2].size_bytes, 222U);
  EXPECT_EQ(top[2].recoverable_bytes, 222U);
  EXPECT_THAT(top[2].duplicate_paths, ElementsAre("/d11/"));
  EXPECT_THAT(top[2].duplicate_file_paths.texts(), ElementsAre("/d11/copy", "/d11/keep"));
  EXPECT_EQ(top.back().canonical_path, "/d2/");
  // Neither exact nor look-alike clusters carry a note; the temporal cluster in the fixture test
  // does.
  for (const ReportTopCluster& t : top) EXPECT_FALSE(t.note.has_value());

  // The sacred copy in d1 marks its cluster whatever the stored flag says.
  const std::vector<ReportTopCluster> all = select_top_clusters(std::span(g.clusters).subspan(1, 1), index, kRoot);
  ASSERT_EQ(all.size(), 1U);
  EXPECT_TRUE(all[0].contains_sacred);
  EXPECT_EQ(all[0].review_checklist.back(), "Contains sacred/no-touch material; action is blocked");
  // The warning is added after the three usual entries and replaces none of them.
  EXPECT_EQ(all[0].review_checklist.size(), 4U);
}

// A look-alike group joined by a chain frees only what a decision on it
// moves: b, 3 bits from the keeper a; not c, 6 bits from a (through b), nor
// d, whose hash is unreadable.
TEST(TopClusters, ALookAlikeGroupCountsOnlyTheKeepersLookAlikesAsRecoverable) {
  GraphContents g;
  // Each size fills a decimal place of its own, so a sum tells which members went into it: 4321 is
  // all four, and 20 is b alone.
  for (auto [id, size, hash] : {std::tuple{"a", 1, "00000000000000ff"}, std::tuple{"b", 20, "00000000000000f8"},
                                std::tuple{"c", 300, "00000000000000c0"}, std::tuple{"d", 4000, "zz"}}) {
    g.files.push_back(file(id, std::string("icons/") + id, size));
    g.files.back().perceptual_hash = hash;
  }
  g.clusters.push_back(cluster("chain", graph::ClusterType::PerceptualDuplicate, {"a", "b", "c", "d"}, "a"));
  // As a share of equal bits out of 64, b reaches 61/64 = 0.953 against the keeper and c only
  // 58/64 = 0.906, so 0.95 falls between them.
  g.clusters.back().similarity_threshold = 0.95;
  FileIndex index;
  for (const auto& f : g.files) index[f.id] = cluster_member(f);
  const std::vector<ReportTopCluster> top = select_top_clusters(g.clusters, index, kRoot);
  ASSERT_EQ(top.size(), 1U);
  EXPECT_EQ(top[0].size_bytes, 4321U);
  EXPECT_EQ(top[0].recoverable_bytes, 20U);
  EXPECT_EQ(top[0].file_count, 4U);
}

// A cluster claims what moving its members other than the keeper frees: a
// sparse copy its allocated bytes; a temporal group, files made together
// and no duplicates, nothing.
TEST(TopClusters, OnlyDuplicatesClaimWhatMovingTheirCopiesFrees) {
  GraphContents g;
  g.files = {file("k", "d/keep", 5000), file("c", "d/copy", 5000), file("s", "d/sparse", 1u << 30),
             file("t", "d/sparse-twin", 1u << 30), file("p", "p/a", 300), file("q", "p/b", 200)};
  // The keeper and its twin get different allocated sizes, so the claim shows whose bytes were
  // counted. Each file's plain size is 1 GiB.
  g.files[2].allocated_size = 0;
  g.files[3].allocated_size = 8192;
  // Look-alikes of one look: the keeper's look-alike is claimed.
  g.files[4].perceptual_hash = "00000000000000ff";
  g.files[5].perceptual_hash = "00000000000000ff";
  g.clusters.push_back(cluster("exact", graph::ClusterType::ExactDuplicate, {"k", "c"}, "k"));
  g.clusters.push_back(cluster("sparse", graph::ClusterType::ExactDuplicate, {"s", "t"}, "s"));
  g.clusters.push_back(cluster("look", graph::ClusterType::PerceptualDuplicate, {"p", "q"}, "p"));
  // Takes in all six files, copies included, so a claim above zero here would count bytes that
  // other clusters already claim.
  g.clusters.push_back(cluster("time", graph::ClusterType::TemporalGroup, {"k", "c", "s", "t", "p", "q"}, "k"));
  FileIndex index;
  for (const auto& f : g.files) index[f.id] = cluster_member(f);
  std::map<ReportTopClusterType, std::vector<std::uint64_t>> claimed;
  for (const ReportTopCluster& t : select_top_clusters(g.clusters, index, kRoot)) {
    claimed[t.type].push_back(t.recoverable_bytes);
  }
  using T = ReportTopClusterType;
  // The values stand in ranking order. The sparse pair comes first by its plain size of 2 GiB, yet
  // claims only the 8192 bytes allocated to the twin. The other pair claims its 5000-byte copy.
  EXPECT_EQ(claimed[T::ExactConfirmed], (std::vector<std::uint64_t>{8192, 5000}));
  EXPECT_EQ(claimed[T::Perceptual], std::vector<std::uint64_t>{200});
  EXPECT_EQ(claimed[T::Temporal], std::vector<std::uint64_t>{0});
}

// A cluster of tens of thousands of files lists each of its other members'
// display paths once, in byte order, whether a path is shown as its own
// text or made apart (a backslash, bytes that are not UTF-8, a path
// outside the root), and the same path met twice is listed once.
TEST(TopClusters, ALargeClusterListsEveryOtherMembersShownPathOnceInByteOrder) {
  GraphContents g;
  std::vector<std::string> members;
  // These paths test the edges of byte order and display: an escaped or replaced byte can change
  // where a path sorts, and the last one is a prefix of the one before it, so the shorter must
  // come first.
  const std::vector<std::string> odd = {"d7/back\\slash",
                                        "d3/bad-\xff-byte",
                                        "d3/\xc3\xa9t\xc3\xa9",
                                        "d9/z\x7f",
                                        "d0/" + std::string(40, 'a') + "1",
                                        "d0/" + std::string(40, 'a')};
  for (int i = 0; i < 40'000; ++i) {
    // Folders and names out of byte order in the order the files come.
    const std::string rel = "d" + std::to_string((i * 7) % 10) + "/f" + std::to_string(40'000 - i);
    // The folder digit cycles through all ten values while the number in the name counts down, so
    // neither part arrives sorted.
    g.files.push_back(file("m" + std::to_string(i), rel, 1));
  }
  for (std::size_t i = 0; i < odd.size(); ++i) g.files.push_back(file("o" + std::to_string(i), odd[i], 1));
  g.files.push_back(file("far", "x", 1));
  // The path is replaced after creation, because the helper takes a path relative to the root and
  // this file has to lie outside it.
  g.files.back().path = "/elsewhere/far";
  g.files.push_back(file("twin", "d1/f39999", 1));  // the same path as m1's
  // Must follow the last added file, as the cluster is meant to hold every file in the graph.
  for (const graph::FileNode& f : g.files) members.push_back(f.id);
  g.clusters.push_back(cluster("big", graph::ClusterType::TemporalGroup, members, "m0"));

  FileIndex index;
  for (const auto& f : g.files) index[f.id] = cluster_member(f);
  const std::vector<ReportTopCluster> top = select_top_clusters(g.clusters, index, kRoot);
  ASSERT_EQ(top.size(), 1U);
  std::vector<std::string> expected;
  // Starts at 1 because the first file is the keeper, which is not listed among its own copies.
  for (std::size_t i = 1; i < g.files.size(); ++i)
    expected.push_back(display_relative_path(g.files[i].path.native(), kRoot));
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  ASSERT_EQ(top[0].duplicate_file_paths.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two lists of some 40,000 paths.
  // The size check before it gives the more readable failure.
  EXPECT_TRUE(top[0].duplicate_file_paths.texts() == expected);
  EXPECT_EQ(top[0].file_count, g.files.size());
  // The first file has i = 0, which gives folder 0 and number 40,000.
  EXPECT_EQ(top[0].canonical_file_path, "/d0/f40000");
}

// Lists of texts compare as the lists of strings they hold, bytes above
// 0x7f ranking after ASCII.
TEST(TopClusters, TextListsCompareAsTheirTexts) {
  // The lists stand in ascending order. Several differ only by an empty text, such as {"a"} and
  // {"a", ""}, and a list type that joined its texts without marking the borders would confuse
  // these.
  const std::vector<std::vector<std::string>> lists = {{},     {""},      {"", ""},  {"a"},          {"a", ""},
                                                       {"ab"}, {"a\x7f"}, {"a\x80"}, {"a\xff", "b"}, {"b"}};
  for (const auto& a : lists) {
    // The inner loop runs over all the lists again, so each pair is compared in both directions
    // and each list with itself.
    for (const auto& b : lists) {
      const ReportTextList x(a), y(b);
      EXPECT_EQ(x == y, a == b);
      EXPECT_EQ(x < y, a < b);
      EXPECT_EQ(x.texts(), a);
    }
  }
}

TEST(TopClusters, TheTenKeptDoNotDependOnTheOrderClustersComeIn) {
  // 40 clusters over five sizes: ties at the tenth place are broken by the
  // folder shown, whichever cluster the heap met first.
  GraphContents g;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    // Five sizes from 0 to 400 with eight clusters each. Ten places therefore take all of the
    // largest size and cut through the next one.
    const std::uint64_t size = 100 * static_cast<std::uint64_t>(i % 5);
    // The leading zero gives the folders two digits, so text order and number order agree and the
    // expected list can be written by counting.
    g.files.push_back(file("k" + n, "d" + std::string(i < 10 ? "0" : "") + n + "/keep", size));
    g.files.push_back(file("x" + n, "d" + std::string(i < 10 ? "0" : "") + n + "/copy", size));
    g.clusters.push_back(cluster("c" + n, graph::ClusterType::ExactDuplicate, {"k" + n, "x" + n}));
  }
  FileIndex index;
  for (const auto& f : g.files) index[f.id] = cluster_member(f);
  // The eight of size 400 (d04, d09, ..., d39), then the two first in folder
  // order of size 300 (d03, d08).
  std::vector<std::string> expected;
  // Counts 4, 9, up to 39, the eight clusters of the largest size in folder order.
  for (int i = 4; i < 40; i += 5) expected.push_back("/d" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "/");
  expected.insert(expected.end(), {"/d03/", "/d08/"});
  std::vector<graph::ClusterNode> order = g.clusters;
  for (int round = 0; round < 4; ++round) {
    if (round == 1) std::reverse(order.begin(), order.end());
    // The rotations by 26 and 39 act on the order left by earlier rounds, so every round sees a
    // new arrangement.
    if (round >= 2) std::rotate(order.begin(), order.begin() + 13 * round, order.end());
    std::vector<std::string> got;
    for (const ReportTopCluster& t : select_top_clusters(order, index, kRoot)) got.push_back(t.canonical_path);
    EXPECT_EQ(got, expected) << "round " << round;
  }
}

TEST(Generate, SacredPathsListTenAndCountAll) {
  GraphContents g;
  for (int i = 0; i < 12; ++i) {
    graph::FileNode n = file("s" + std::to_string(i), "vault/" + std::to_string(100 + i), 1);
    n.is_sacred = true;
    n.sacred_provenance = graph::SacredProvenance{{graph::SacredReason::ClassificationImpliesSacred}, {}, {}};
    g.files.push_back(n);
  }
  // One protection is set by the user instead of by classification. It still counts in the total
  // of 12 and appears in the list, but it adds to none of the per-reason counters checked here.
  g.files[0].sacred_provenance->reasons = {graph::SacredReason::UserOverrideProtected};
  const DorrikReportV1 r = generate(scan::pipeline::PipelineResult{}, g);
  EXPECT_EQ(r.sacred_summary.total, 12U);
  EXPECT_EQ(r.sacred_summary.by_reason.classification_implied, 11U);  // user overrides have no counter
  // The list stops at ten while the total goes on counting. The file names run from 100 to 111, so
  // the tenth in path order is 109.
  ASSERT_EQ(r.sacred_paths.size(), 10U);
  EXPECT_EQ(r.sacred_paths[0].reason, ReportSacredReason::UserOverride);
  EXPECT_EQ(r.sacred_paths[9].path, "/vault/109");
}

TEST(Generate, ProjectsOrderByTextWhileNodesOrderByComponent) {
  GraphContents g;
  // As text "/a-b" comes first, because '-' sorts below '/'. Component by component "/a/b" comes
  // first, because "a" is a prefix of "a-b". The two lists checked below use different orders, and
  // this pair shows which is which.
  for (const char* p : {"/vol/root/a/b", "/vol/root/a-b"}) {
    graph::DirectoryNode d;
    d.id = p;
    d.path = p;
    d.assessment = assessed(graph::DecisionSource::DeterministicRule, graph::Classification::ActiveProject);
    g.dirs.push_back(d);
    // Dropping 10 characters removes "/vol/root/" and leaves the path relative to the root that
    // the helper expects.
    graph::FileNode f = file(std::string("f") + p, std::string(p).substr(10) + "/x", 1);
    f.is_sacred = true;
    f.sacred_provenance = graph::SacredProvenance{{graph::SacredReason::DirectPatternMatch}, {}, {}};
    g.files.push_back(f);
  }
  const DorrikReportV1 r = generate(scan::pipeline::PipelineResult{}, g);
  ASSERT_EQ(r.projects.size(), 2U);
  EXPECT_EQ(r.projects[0].path, "/a-b");
  EXPECT_EQ(r.projects[0].name, "a-b");
  ASSERT_EQ(r.sacred_paths.size(), 2U);
  // Sacred paths follow component order, so the first entry is not from the project listed first.
  EXPECT_EQ(r.sacred_paths[0].path, "/a/b/x");
}

TEST(AudioRollup, TracksUnresolvedAndClusters) {
  GraphContents g = fixture_graph();
  // Adds 150 tracks without a metadata source to the single one in the fixture, enough to pass the
  // limit of 100 listed paths. Starting at 1000 keeps the names equally long, so they sort by
  // number.
  for (int i = 0; i < 150; ++i) {
    graph::FileNode n = file(fmt::format("u{}", i), fmt::format("loose/{}.mp3", 1000 + i), 1);
    n.audio_metadata = report_test::audio(graph::AudioSource::None, std::nullopt);
    g.files.push_back(n);
  }
  g.clusters.push_back(cluster("c-genre", graph::ClusterType::AudioByGenre, {"m-2"}, std::nullopt, "House"));
  g.clusters.push_back(cluster("c-bpm2", graph::ClusterType::AudioByBpm, {"m-2", "m-1"}, std::nullopt, "odd label"));
  g.clusters.push_back(cluster("c-bpm3", graph::ClusterType::AudioByBpm, {"m-3"}, std::nullopt, "BPM bucket [x, 4]"));
  const DorrikReportV1 r = generate(scan::pipeline::PipelineResult{}, g);
  const ReportAudioMetadata& a = r.audio_metadata;

  // The four counts add up to 154, the number of tracks listed below. The unresolved count covers
  // all 151, and only the list of paths is cut.
  EXPECT_EQ(a.source_breakdown, (ReportAudioSourceBreakdown{1, 2, 0, 151}));
  EXPECT_EQ(a.unresolved_count, 151U);
  ASSERT_EQ(a.unresolved.size(), 100U);
  EXPECT_EQ(a.unresolved[0], "/vol/root/loose/1000.mp3");
  ASSERT_EQ(a.tracks.size(), 154U);
  // The last track, since "loose" sorts before "music".
  const ReportAudioTrack& odd = a.tracks[153];
  EXPECT_EQ(odd.path, "/vol/root/music/d.mp3");
  EXPECT_EQ(odd.bpm, std::nullopt);  // a negative tempo counts as none

  std::vector<std::string> order;
  for (const ReportAudioCluster& c : a.clusters) order.push_back(c.cluster_type + " " + c.label);
  // Sorted by type and then by label in byte order: digits before letters, and the capital in
  // "BPM" before the small "odd".
  EXPECT_THAT(order, ElementsAre("audio/by_bpm BPM bucket [125, 129]", "audio/by_bpm BPM bucket [x, 4]",
                                 "audio/by_bpm odd label", "audio/by_genre House", "audio/by_key 8A"));
  const ReportAudioCluster& key = a.clusters[4];
  EXPECT_EQ(key.track_count, 2U);  // m-9 is not stored but still counts
  EXPECT_EQ(key.total_hot_cues, 3U);
  // The label has the right beginning but no readable lower bound, so no bounds are reported, not
  // even the 4 that could be read.
  EXPECT_EQ(a.clusters[1].bpm_min, std::nullopt);

  // Where a label gives no bounds, the bucket comes from the tempo. 126.5 falls into the five-wide
  // bucket from 125 to 129, the same as the labelled cluster, and they stay two entries. With no
  // usable tempo the bucket is 0 to 4.
  ASSERT_EQ(a.bpm_clusters.size(), 3U);
  EXPECT_EQ(a.bpm_clusters[0], (ReportAudioBpmCluster{0, 4, 1, 0.0F, 0.0F, 0, false}));
  EXPECT_EQ(a.bpm_clusters[1], (ReportAudioBpmCluster{125, 129, 2, 126.5F, 128.0F, 8, false}));  // c-bpm
  EXPECT_EQ(a.bpm_clusters[2], (ReportAudioBpmCluster{125, 129, 2, 126.5F, 128.0F, 8, false}));  // from 126.5
}

TEST(AudioRollup, TracksAlikeAsTextKeepPathOrder) {
  // Both paths read "/vol/root/music/\uFFFD.mp3"; byte 0xFE sorts first.
  for (bool reversed : {false, true}) {
    GraphContents g;
    g.files.push_back(file("t1", "music/\xff.mp3", 1));
    g.files.back().audio_metadata = report_test::audio(graph::AudioSource::None, std::nullopt);
    g.files.push_back(file("t2", "music/\xfe.mp3", 1));
    g.files.back().audio_metadata = report_test::audio(graph::AudioSource::Id3, 120.0F);
    if (reversed) std::reverse(g.files.begin(), g.files.end());
    const ReportAudioMetadata a = generate(scan::pipeline::PipelineResult{}, g).audio_metadata;
    ASSERT_EQ(a.tracks.size(), 2U);
    EXPECT_EQ(a.tracks[0].path, "/vol/root/music/\xEF\xBF\xBD.mp3");
    // The shown paths are equal, so the source is what tells the tracks apart. The one with byte
    // 0xFE comes first.
    EXPECT_EQ(a.tracks[0].source, "id3");
    EXPECT_EQ(a.tracks[1].source, "none");
    EXPECT_THAT(a.unresolved, ElementsAre("/vol/root/music/\xEF\xBF\xBD.mp3"));
  }
}

TEST(AudioRollup, BucketLabels) {
  using Bounds = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Spaces, a tab and a leading plus are accepted around the numbers, but nothing may follow the
  // bracket. Bounds must fit 32 bits: 4294967295 is the largest accepted and 4294967296 gives no
  // bounds instead of wrapping to 0. The beginning of the label is matched by case.
  const std::pair<const char*, Bounds> cases[] = {
      {"BPM bucket [125, 129]", std::pair{125U, 129U}},
      {"BPM bucket [+5,\t9 ]", std::pair{5U, 9U}},
      {"BPM bucket [0, 4294967295]", std::pair{0U, 4294967295U}},
      {"BPM bucket [125,129,130]", std::nullopt},
      {"BPM bucket [0, 4294967296]", std::nullopt},
      {"BPM bucket [-1, 4]", std::nullopt},
      {"BPM bucket [125]", std::nullopt},
      {"bpm bucket [1, 2]", std::nullopt},
      {"BPM bucket [1, 2] ", std::nullopt},
      {"BPM bucket [", std::nullopt},
  };
  for (const auto& [label, bounds] : cases) EXPECT_EQ(parse_bpm_bucket_bounds(label), bounds) << label;
}

}  // namespace
}  // namespace report
