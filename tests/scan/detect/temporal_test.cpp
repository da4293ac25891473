/*
 * Checks the grouping of files by modification time into clusters, and the edges that link
 * neighbours within them. Files are put in time order and a run goes on while the gap to the next
 * file stays within the window; runs with too few files are dropped. The confidence adds a share
 * for the number of files, full at ten, to 0.5 / (1 + whole hours of span). Further tests cover
 * stopping early and the form that encodes clusters only when they are stored, compared through
 * two real stores with what the plain form saves.
 */
#include "scan/detect/temporal.h"

#include <algorithm>
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "graph/store_fixture.h"
#include "kit/time.h"
#include "kit/uuid.h"

namespace {

using graph::FileNode;

// The parsed result is dereferenced without a check, so callers must pass valid RFC 3339 text.
kit::Timestamp at(const char* rfc3339) { return *kit::parse_rfc3339(rfc3339); }

FileNode file(const std::string& id, kit::Timestamp modified, bool sacred = false) {
  FileNode n;
  n.id = id;
  n.path = "/r/" + id;
  n.modified_at = modified;
  n.is_sacred = sacred;
  return n;
}

// Copies the ids into plain strings, so they compare with literal lists.
std::vector<std::string> ids(const std::vector<graph::NodeId>& v) { return {v.begin(), v.end()}; }

TEST(TemporalTest, BurstAcrossTwoDaysFormsOneClusterWithTextsAndEdges) {
  // Given out of time order; neighbours 20 h and 23 h 59 min apart.
  std::vector<FileNode> nodes = {file("c", at("2024-05-02T19:59:30Z")), file("a", at("2024-05-01T00:00:00Z")),
                                 file("b", at("2024-05-01T20:00:00Z"))};
  auto r = scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig);
  ASSERT_EQ(r.clusters.size(), 1u);
  const graph::ClusterNode& c = r.clusters[0];
  // First to last is 43 h 59 min 30 s, of which 43 hours count. Three of ten files give 0.5 * 3 /
  // 10 = 0.15, and the span adds 0.5 / (1 + 43).
  double k = 0.15 + 0.5 / 44.0;  // three files, a span of 43 whole hours

  EXPECT_TRUE(kit::is_uuid_text(c.id));
  EXPECT_EQ(c.cluster_type, graph::ClusterType::TemporalGroup);
  // The first and last file are almost two days apart and still share a cluster, because the
  // window limits the gap between neighbours and not the whole span.
  EXPECT_EQ(ids(c.members), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(c.canonical.has_value());
  EXPECT_DOUBLE_EQ(c.confidence, k);
  EXPECT_EQ(c.rationale, "Temporal cluster: 3 files, 2024-05-01 00:00 to 2024-05-02 19:59");
  EXPECT_FALSE(c.contains_sacred);

  ASSERT_TRUE(c.assessment.has_value());
  const graph::NodeAssessment& a = *c.assessment;
  EXPECT_EQ(a.classification, graph::Classification::Unknown);
  EXPECT_DOUBLE_EQ(a.classification_confidence, k);
  EXPECT_FALSE(a.action_confidence.has_value());
  EXPECT_EQ(a.source, graph::DecisionSource::DeterministicGraph);
  EXPECT_FALSE(a.rationale.has_value());
  ASSERT_EQ(a.evidence.size(), 1u);
  EXPECT_EQ(a.evidence[0].kind, graph::EvidenceKind::TemporalSignal);
  // Durations are cut down to the largest whole unit, so 43 hours read as "1d" here and 23 h 59
  // min as "23h" in the edge below.
  EXPECT_EQ(a.evidence[0].value, "3 files modified within 1d window");
  EXPECT_DOUBLE_EQ(a.evidence[0].weight, k);
  EXPECT_EQ(a.evidence[0].source, graph::DecisionSource::DeterministicGraph);

  // Edges form a chain through the members in time order, one fewer than there are files; a and c
  // are not linked directly.
  ASSERT_EQ(r.edges.size(), 2u);
  EXPECT_EQ(r.edges[0].source, "a");
  EXPECT_EQ(r.edges[0].target, "b");
  EXPECT_EQ(r.edges[0].evidence, (std::vector<std::string>{"modified within 20h of each other"}));
  EXPECT_EQ(r.edges[1].source, "b");
  EXPECT_EQ(r.edges[1].target, "c");
  EXPECT_EQ(r.edges[1].evidence, (std::vector<std::string>{"modified within 23h of each other"}));
  for (const graph::Edge& e : r.edges) {
    EXPECT_EQ(e.edge_type, graph::EdgeType::TemporallyAssociatedWith);
    EXPECT_DOUBLE_EQ(e.weight, k);
  }
}

TEST(TemporalTest, GapIsComparedWithTheWindowToTheNanosecond) {
  struct Case {
    const char* third;  // the second file is at 2024-01-02T00:00:00.9Z
    std::size_t clusters;
  };
  const Case cases[] = {
      {"2024-01-03T00:00:00.9Z", 1},           // exactly one day
      {"2024-01-03T00:00:00.900000001Z", 0},  // one nanosecond more
      {"2024-01-03T00:00:00.8Z", 1},           // nanoseconds borrow: 86,399.9 s
      {"2024-01-03T00:00:01.8Z", 0},           // 86,400.9 s
  };
  for (const Case& c : cases) {
    // The first two files are 1.9 s apart and always join, so the third decides: if it is left
    // out, the remaining pair is too short and no cluster comes back.
    std::vector<FileNode> nodes = {file("a", at("2024-01-01T23:59:59Z")), file("b", at("2024-01-02T00:00:00.9Z")),
                                   file("c", at(c.third))};
    auto r = scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig);
    EXPECT_EQ(r.clusters.size(), c.clusters) << c.third;
  }
}

TEST(TemporalTest, ShortRunsAreDroppedAndClustersComeInTimeOrder) {
  std::vector<FileNode> nodes = {
      file("late1", at("2024-03-01T10:00:00Z")), file("pair1", at("2024-01-01T10:00:00Z")),
      file("late2", at("2024-03-01T10:30:00Z")), file("pair2", at("2024-01-01T10:00:40Z")),
      file("late3", at("2024-03-01T11:00:00Z")), file("early1", at("2023-06-01T08:00:00Z")),
      file("early2", at("2023-06-01T08:05:00Z")), file("early3", at("2023-06-01T09:00:00Z"))};
  auto r = scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig);
  ASSERT_EQ(r.clusters.size(), 2u);
  EXPECT_EQ(ids(r.clusters[0].members), (std::vector<std::string>{"early1", "early2", "early3"}));
  EXPECT_EQ(ids(r.clusters[1].members), (std::vector<std::string>{"late1", "late2", "late3"}));
  // Two edges for each of the two clusters; the dropped pair leaves no edge behind.
  ASSERT_EQ(r.edges.size(), 4u);
  EXPECT_EQ(r.edges[0].source, "early1");
  EXPECT_EQ(r.edges[3].target, "late3");
  // A span of exactly one hour already counts as one whole hour.
  EXPECT_DOUBLE_EQ(r.clusters[0].confidence, 0.15 + 0.25);
  EXPECT_EQ(r.clusters[0].assessment->evidence[0].value, "3 files modified within 1h window");
}

TEST(TemporalTest, EqualTimesKeepInputOrderAndSacredMemberMarksCluster) {
  auto t = at("2024-05-01T13:07:12.5Z");
  // The ids are out of alphabetical order on purpose: a sort that was not stable, or that broke
  // ties by id, would change the member list.
  std::vector<FileNode> nodes = {file("e", t), file("b", t), file("d", t, true), file("a", t), file("c", t)};
  auto r = scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig);
  ASSERT_EQ(r.clusters.size(), 1u);
  const graph::ClusterNode& c = r.clusters[0];
  EXPECT_EQ(ids(c.members), (std::vector<std::string>{"e", "b", "d", "a", "c"}));
  // Five files give 0.25, and a span of zero hours gives the full 0.5.
  EXPECT_DOUBLE_EQ(c.confidence, 0.75);
  EXPECT_TRUE(c.contains_sacred);
  EXPECT_EQ(c.rationale, "Temporal cluster: 5 files, 2024-05-01 13:07 to 2024-05-01 13:07");
  EXPECT_EQ(c.assessment->evidence[0].value, "5 files modified within 0m window");
  ASSERT_EQ(r.edges.size(), 4u);
  for (const graph::Edge& e : r.edges) EXPECT_EQ(e.evidence[0], "modified within 0m of each other");
  EXPECT_FALSE(nodes[0].is_sacred);  // the input is not touched
}

TEST(TemporalTest, ConfidenceGrowsWithFilesAndShrinksWithSpan) {
  struct Case {
    std::size_t files;
    std::int64_t step_seconds;
    double k;
  };
  // Spans are one step less than the file count: three files a minute apart span 120 s, or 0
  // hours, giving 0.15 + 0.5. Ten files 9,600 s apart span 9 * 9,600 = 86,400 s, or 24 hours,
  // hence the divisor 25. Twelve files earn no more than ten.
  const Case cases[] = {
      {3, 60, 0.65},              // a small burst within an hour
      {10, 60, 1.0},              // ten files within an hour
      {12, 60, 1.0},              // capped
      {10, 9'600, 0.5 + 0.5 / 25},  // ten files over 24 hours
  };
  for (const Case& c : cases) {
    std::vector<FileNode> nodes;
    for (std::size_t i = 0; i < c.files; ++i) {
      nodes.push_back(file(std::to_string(i), *kit::from_unix(1'700'000'000 + static_cast<std::int64_t>(i) * c.step_seconds)));
    }
    auto r = scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig);
    ASSERT_EQ(r.clusters.size(), 1u) << c.files;
    EXPECT_DOUBLE_EQ(r.clusters[0].confidence, c.k) << c.files << " files every " << c.step_seconds << " s";
  }
}

TEST(TemporalTest, EmptyInputAndSingleFileClusters) {
  EXPECT_TRUE(
      scan::temporal::detect_temporal_clusters(std::span<const graph::FileNode>{}, scan::temporal::kPipelineConfig)
          .clusters.empty());

  std::vector<FileNode> nodes = {file("a", at("2020-01-01T00:00:00Z")), file("b", at("2021-01-01T00:00:00Z"))};
  EXPECT_TRUE(scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig).clusters.empty());
  // With a minimum of one file, a lone file forms a cluster of its own; having no neighbour, it
  // brings no edge.
  auto r = scan::temporal::detect_temporal_clusters(nodes, {{86'400, 0}, 1});
  ASSERT_EQ(r.clusters.size(), 2u);
  EXPECT_EQ(ids(r.clusters[1].members), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(r.edges.empty());
}

// A stop heard at any point of the detection gives up what was found.
TEST(TemporalTest, AStopGivesUpWhatWasFound) {
  std::vector<FileNode> nodes;
  for (int i = 0; i < 5000; ++i) nodes.push_back(file("f" + std::to_string(i), at("2020-01-01T00:00:00Z")));
  // The stop is raised at the first, second, third and fourth question in turn. The empty results
  // also show that a run over this input asks at least four times, since otherwise the last round
  // would finish and return its cluster.
  for (int asks_before_stop : {0, 1, 2, 3}) {
    std::atomic<int> asked = 0;  // asked from the worker pool too
    // The counter keeps rising after the limit, so once the answer is stop it stays stop for
    // whichever thread asks next.
    auto r = scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig,
                                                [&] { return asked++ >= asks_before_stop; });
    EXPECT_TRUE(r.clusters.empty()) << asks_before_stop;
    EXPECT_TRUE(r.edges.empty()) << asks_before_stop;
  }
  // A callback that never stops changes nothing: 5,000 files of equal time make one cluster with
  // 4,999 edges.
  EXPECT_EQ(scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig, [] { return false; })
                .edges.size(),
            nodes.size() - 1);
}

// Found ahead with the clusters encoded only when taken (member lists read
// from the records), the clusters and edges store what the clusters found
// as records store, ids aside: a burst long enough for its member list to
// be sized ahead, and a short one.
TEST(TemporalTest, ClustersEncodedWhenTakenStoreWhatTheFoundClustersStore) {
  std::vector<FileNode> nodes;
  for (int i = 0; i < 5000; ++i) {
    // 7 and 5000 share no factor, so the times take each second from 0 to 4999 exactly once, out
    // of order. Without ties, the member order is fully determined by time.
    nodes.push_back(file("burst-" + std::to_string(i), {1'700'000'000 + (i * 7) % 5000, 0}, i == 4321));
  }
  for (int i = 0; i < 3; ++i) nodes.push_back(file("later-" + std::to_string(i), at("2030-01-01T00:00:00Z")));
  const auto records = scan::walk::FileRecords::viewing(nodes);
  const auto found = scan::temporal::detect_temporal_clusters(records.records, scan::temporal::kPipelineConfig);
  const auto ahead = scan::temporal::find_temporal_clusters(records.records, scan::temporal::kPipelineConfig);
  ASSERT_EQ(found.clusters.size(), 2u);
  ASSERT_EQ(ahead.clusters.size(), 2u);
  // At this stage the clusters carry no member lists; encode_clusters below has to supply them,
  // which the stored comparison then proves.
  for (const auto& cluster : ahead.clusters) EXPECT_TRUE(cluster.members.empty());

  // Declared before the stores, so it is destroyed after them and the directory outlasts their
  // files.
  vd_test::TempDir dir;
  auto open = [&](const char* name) {
    auto opened = graph::GraphStore::open_with_waiter(dir.path() / name, std::chrono::seconds(0), {});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a lambda that returns a store.
    EXPECT_TRUE(opened) << opened.error().message();
    return std::move(*opened);
  };
  const graph::GraphStore as_records = open("records.vorn");
  const graph::GraphStore as_found = open("found.vorn");
  ASSERT_TRUE(as_records.put_clusters_batch(found.clusters, graph::BatchOrder::Key));
  ASSERT_TRUE(as_records.put_edges_batch(found.edges, graph::BatchOrder::Key));
  graph::BatchWrite how;
  how.order = graph::BatchOrder::Key;
  how.sync = graph::BatchSync::LastOnly;
  ASSERT_TRUE(as_found.put_encoded(scan::temporal::encode_clusters(ahead), how));
  ASSERT_TRUE(as_found.put_encoded(ahead.edges, how));
  // Edges can be compared as dumped: they name files by id, and those ids are the same for both
  // runs.
  EXPECT_EQ(graph_test::dump(as_found, "edges"), graph_test::dump(as_records, "edges"));
  // Cluster ids are generated afresh in each run, so they are cleared. Sorting by members then
  // gives both lists one order, as the stored order may follow the ids. The lists are taken by
  // value, so the originals stay as they were.
  auto without_ids = [](std::vector<graph::ClusterNode> clusters) {
    for (auto& cluster : clusters) cluster.id.clear();
    std::sort(clusters.begin(), clusters.end(), [](const auto& a, const auto& b) { return a.members < b.members; });
    return clusters;
  };
  const auto stored = without_ids(*as_found.list_clusters());
  EXPECT_EQ(stored, without_ids(found.clusters));
  // The burst comes first because its member ids begin with "burst-", which sorts before "later-".
  EXPECT_EQ(stored[0].members.size(), 5000u);
  EXPECT_TRUE(stored[0].contains_sacred);
}

// Values are rounded down and a single unit is shown: 10,740 s is 2 h 59 min and reads "2h", 36
// hours read "1d", and anything under a minute reads "0m".
TEST(TemporalTest, DurationText) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0m"},    {59, "0m"},       {3'599, "59m"},   {3'600, "1h"},
      {10'740, "2h"}, {86'399, "23h"}, {86'400, "1d"}, {129'600, "1d"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(scan::temporal::duration_text(seconds), text) << seconds;
}

}  // namespace
