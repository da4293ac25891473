// Summary and report generation reading the graph back from a real store.
#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "graph/store_fixture.h"
#include "support/temp_dir.h"
#include "report/generate.h"
#include "report/report_json.h"
#include "report/summary.h"
#include "scan_fixture.h"

namespace {

// Each test gets its own directory and its own store, since gtest builds a new fixture object for
// every TEST_F. The store sits in an optional because it can only be opened in SetUp, and it is
// declared after dir_ so that it is destroyed first, while the directory object it lies in still
// exists.
class StoreReport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::GraphStore::open_with_waiter(dir_.path() / "graph.vorn", std::chrono::seconds(0), {});
    // A fatal failure here keeps the test body from running, so the tests may use *store_ without
    // checking it.
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  vd_test::TempDir dir_;
  std::optional<graph::GraphStore> store_;
};

TEST_F(StoreReport, GraphReadBackFromTheStoreGivesTheGoldenReportAndCounts) {
  report::GraphContents g = report_test::fixture_graph();
  for (graph::FileNode& f : g.files) f.mime_type = "application/octet-stream";
  ASSERT_TRUE(store_->put_file_nodes_batch(g.files));
  ASSERT_TRUE(store_->put_dir_nodes_batch(g.dirs));
  ASSERT_TRUE(store_->put_clusters_batch(g.clusters));

  // The elapsed value is handed in rather than measured, so the text can be compared byte for byte
  // with the golden file.
  auto text = report::generate_report_json_with_elapsed(report_test::fixture_result(), *store_, report_test::kRoot,
                                                        60'250);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, report_test::read_text(report_test::golden_path("report.json")));

  auto summary = report::summary::generate_summary(report_test::fixture_result(), *store_, false);
  ASSERT_TRUE(summary) << summary.error().to_string();
  // Edges are 0 because the test writes files, directories and clusters but no edges. The blank
  // line at the end of the searched text pins the edge count as the last line of its section.
  EXPECT_NE(summary->find("## Graph\n- File nodes: 11\n- Directory nodes: 3\n- Clusters: 5\n- Edges: 0\n\n"),
            std::string::npos);
}

TEST_F(StoreReport, RankingGraphReadInChunksGivesItsGoldenReport) {
  report::GraphContents g = report_test::ranking_graph();
  // With kListingChunk files or fewer, one chunk could hold the whole listing and joining chunks
  // would go untested, so the size of the graph is checked first.
  ASSERT_GT(g.files.size(), graph::kListingChunk);
  for (graph::FileNode& f : g.files) f.mime_type = "application/octet-stream";
  auto put = store_->put_file_nodes_batch(g.files);
  ASSERT_TRUE(put) << put.error().message();
  ASSERT_TRUE(store_->put_clusters_batch(g.clusters));
  auto text = report::generate_report_json_with_elapsed(report_test::fixture_result(), *store_, report_test::kRoot,
                                                        60'250);
  ASSERT_TRUE(text) << text.error().to_string();
  // An empty string from first_difference means the texts are equal. Comparing its result keeps a
  // failure message down to the difference instead of two whole reports.
  EXPECT_EQ(report_test::first_difference(*text, report_test::read_text(report_test::golden_path("report_ranking.json"))),
            "");
}

TEST_F(StoreReport, ACancelAskedBetweenChunksEndsGeneration) {
  report::GraphContents g = report_test::ranking_graph();
  for (graph::FileNode& f : g.files) f.mime_type = "application/octet-stream";
  ASSERT_TRUE(store_->put_file_nodes_batch(g.files));
  // The callback counts its calls and asks for the cancel on the second one: the first call makes
  // asked 1 and returns false, the next makes it 2 and returns true.
  int asked = 0;
  auto report = report::generate_report_json_with_elapsed(report_test::fixture_result(), *store_, report_test::kRoot,
                                                          std::nullopt, [&asked] { return ++asked == 2; });
  ASSERT_FALSE(report);
  // A cancel has no form of its own here: it comes back as a store error, so a caller that must
  // tell the two apart has to look further than the prefix.
  EXPECT_EQ(report.error().to_string(), "store error: cancelled");
  EXPECT_EQ(asked, 2);  // after the first chunk
}

// The scan hands the report the very nodes it wrote, in its own order:
// the same report as read back, and a list that cannot be the store's (a
// node given twice) is passed over for the store's listing.
TEST_F(StoreReport, NodesTheStoreHoldsGiveTheReportReadBackInAnyOrder) {
  for (const char* name : {"report.json", "report_ranking.json"}) {
    SCOPED_TRACE(name);
    // Both passes share the fixture's store, so it is emptied first. Otherwise nodes of the first
    // graph would still be listed in the report of the second.
    ASSERT_TRUE(store_->clear_all());
    // Wrapping the literal in std::string makes this compare characters, where two plain char
    // pointers would compare addresses.
    report::GraphContents g = name == std::string("report.json") ? report_test::fixture_graph()
                                                                 : report_test::ranking_graph();
    for (graph::FileNode& f : g.files) f.mime_type = "application/octet-stream";
    ASSERT_TRUE(store_->put_file_nodes_batch(g.files));
    ASSERT_TRUE(store_->put_dir_nodes_batch(g.dirs));
    ASSERT_TRUE(store_->put_clusters_batch(g.clusters));
    const std::string golden = report_test::read_text(report_test::golden_path(name));

    std::vector<graph::FileNode> reversed(g.files.rbegin(), g.files.rend());
    std::vector<graph::FileNode> repeated = g.files;
    // The list is now one longer than the store's listing, with the first node's id at both ends.
    // Only the front entry has its size changed below, so the two entries also disagree.
    repeated.push_back(g.files.front());
    repeated.front().size += 1;  // were these nodes taken, the report would show it
    for (const auto* nodes : {&reversed, &repeated}) {
      auto gathered = report::gather_graph_from_nodes(*store_, *nodes);
      ASSERT_TRUE(gathered) << gathered.error().to_string();
      // Generation consumes the gathered graph, which is why each list is gathered afresh inside
      // the loop.
      auto report = report::generate_report_from_gathered(report_test::fixture_result(), std::move(*gathered),
                                                          report_test::kRoot, 60'250);
      ASSERT_TRUE(report) << report.error().to_string();
      auto text = report::write_report_json(*report);
      ASSERT_TRUE(text);
      EXPECT_EQ(report_test::first_difference(*text, golden), "") << (nodes == &reversed ? "reversed" : "repeated");
    }
  }

  // The store still holds the ranking graph from the loop's last pass, so these nodes match it.
  // The callback agrees at its first call, and the count of 1 shows that gathering asks at least
  // once and stops at the first yes.
  int asked = 0;
  report::GraphContents g = report_test::ranking_graph();
  for (graph::FileNode& f : g.files) f.mime_type = "application/octet-stream";
  auto cancelled = report::gather_graph_from_nodes(*store_, g.files, [&asked] { return ++asked == 1; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "store error: cancelled");
  EXPECT_EQ(asked, 1);
}

// Ids written as the scan writes UUIDs are kept packed, any other as text:
// a mix of both gives the golden report, and a member named by another
// spelling of a node's UUID (upper case) is no node, as in the store.
TEST_F(StoreReport, RecordsWithUuidAndOtherIdsGiveTheReportReadBack) {
  report::GraphContents g = report_test::ranking_graph();
  std::map<std::string, std::string> renamed;
  for (std::size_t i = 0; i < g.files.size(); ++i) {
    if (i % 3 == 0) continue;  // a third keep their own ids
    // The index fills the last group, so no two ids are equal, while the multiplication scatters
    // the first group so that id order differs from list order. Index 1 gives
    // 9e3779b1-0000-4000-8000-000000000001 and index 2 starts with 3c6ef363, which sorts before
    // it.
    std::string uuid = fmt::format("{:08x}-0000-4000-8000-{:012x}", i * 2654435761u % 0xffffffffu, i);
    // The old id must be noted before it is overwritten on the next line, since the clusters still
    // refer to it.
    renamed[g.files[i].id] = uuid;
    g.files[i].id = uuid;
  }
  // Clusters name files by id, so members and canonical have to follow the renaming. An id that is
  // not in the map belongs to a file that kept its own.
  for (graph::ClusterNode& c : g.clusters) {
    for (std::string& m : c.members) {
      if (auto it = renamed.find(m); it != renamed.end()) m = it->second;
    }
    if (c.canonical) {
      if (auto it = renamed.find(*c.canonical); it != renamed.end()) c.canonical = it->second;
    }
  }
  for (graph::FileNode& f : g.files) f.mime_type = "application/octet-stream";
  ASSERT_TRUE(store_->put_file_nodes_batch(g.files));
  ASSERT_TRUE(store_->put_clusters_batch(g.clusters));
  auto golden_text = [&](const std::string& name) { return report_test::read_text(report_test::golden_path(name)); };
  // The lambda reads the store anew on each call, so its second use sees the clusters changed
  // further down, while g.files stays as it was. It uses EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  auto from_nodes = [&] {
    auto gathered = report::gather_graph_from_nodes(*store_, g.files);
    EXPECT_TRUE(gathered) << gathered.error().to_string();
    auto report = report::generate_report_from_gathered(report_test::fixture_result(), std::move(*gathered),
                                                        report_test::kRoot, 60'250);
    EXPECT_TRUE(report) << report.error().to_string();
    return report::write_report_json(*report).value_or("");
  };
  EXPECT_EQ(report_test::first_difference(from_nodes(), golden_text("report_ranking.json")), "");

  // The largest cluster's first UUID member, spelt in upper case.
  for (graph::ClusterNode& c : g.clusters) {
    for (std::string& m : c.members) {
      // A length of 36 picks out ids in UUID form. The break leaves only the member loop, so the
      // outer loop goes on and changes at most one member in each cluster.
      if (m.size() == 36) {
        for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        break;
      }
    }
  }
  ASSERT_TRUE(store_->put_clusters_batch(g.clusters));
  auto read_back = report::generate_report_json_with_elapsed(report_test::fixture_result(), *store_,
                                                             report_test::kRoot, 60'250);
  ASSERT_TRUE(read_back) << read_back.error().to_string();
  // The report has to move away from the golden one here. Without this check, the equality below
  // would also hold if the upper-case spelling were matched to its node.
  EXPECT_NE(report_test::first_difference(*read_back, golden_text("report_ranking.json")), "");
  EXPECT_EQ(report_test::first_difference(from_nodes(), *read_back), "");
}

TEST_F(StoreReport, AnUndecodableStoredNodeIsAStoreError) {
  // The record is valid JSON, but its id is a number where the node has a string, so reading fails
  // at decoding and not at parsing.
  graph_test::put_raw(*store_, "dir_nodes", "d-1", "{\"id\": 5}");
  auto report = report::generate_report_json_with_elapsed(report_test::fixture_result(), *store_, "/vol/root",
                                                          std::nullopt);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, report::ReportErrorKind::Store);
  // Only the prefix is compared, because the rest is the decoder's own wording.
  EXPECT_TRUE(report.error().to_string().starts_with("store error: serialization: ")) << report.error().to_string();
}

}  // namespace
