// Summary and report generation reading the graph back from a real store.
#include <gtest/gtest.h>

#include "graph/store_fixture.h"
#include "support/temp_dir.h"
#include "report/generate.h"
#include "report/summary.h"
#include "scan_fixture.h"

namespace {

class StoreReport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::GraphStore::open_with_waiter(dir_.path() / "graph.vorn", std::chrono::seconds(0), {});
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

  auto text = report::generate_report_json_with_elapsed(report_test::fixture_result(), *store_, report_test::kRoot,
                                                        60'250);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, report_test::read_text(report_test::golden_path("report.json")));

  auto summary = report::summary::generate_summary(report_test::fixture_result(), *store_, false);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_NE(summary->find("## Graph\n- File nodes: 11\n- Directory nodes: 3\n- Clusters: 5\n- Edges: 0\n\n"),
            std::string::npos);
}

TEST_F(StoreReport, RankingGraphReadInChunksGivesItsGoldenReport) {
  report::GraphContents g = report_test::ranking_graph();
  ASSERT_GT(g.files.size(), graph::kListingChunk);
  for (graph::FileNode& f : g.files) f.mime_type = "application/octet-stream";
  auto put = store_->put_file_nodes_batch(g.files);
  ASSERT_TRUE(put) << put.error().message();
  ASSERT_TRUE(store_->put_clusters_batch(g.clusters));
  auto text = report::generate_report_json_with_elapsed(report_test::fixture_result(), *store_, report_test::kRoot,
                                                        60'250);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(report_test::first_difference(*text, report_test::read_text(report_test::golden_path("report_ranking.json"))),
            "");
}

TEST_F(StoreReport, ACancelAskedBetweenChunksEndsGeneration) {
  report::GraphContents g = report_test::ranking_graph();
  for (graph::FileNode& f : g.files) f.mime_type = "application/octet-stream";
  ASSERT_TRUE(store_->put_file_nodes_batch(g.files));
  int asked = 0;
  auto report = report::generate_report_json_with_elapsed(report_test::fixture_result(), *store_, report_test::kRoot,
                                                          std::nullopt, [&asked] { return ++asked == 2; });
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().to_string(), "store error: cancelled");
  EXPECT_EQ(asked, 2);  // after the first chunk
}

TEST_F(StoreReport, AnUndecodableStoredNodeIsAStoreError) {
  graph_test::put_raw(*store_, "dir_nodes", "d-1", "{\"id\": 5}");
  auto report = report::generate_report_json_with_elapsed(report_test::fixture_result(), *store_, "/vol/root",
                                                          std::nullopt);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, report::ReportErrorKind::Store);
  EXPECT_TRUE(report.error().to_string().starts_with("store error: serialization: ")) << report.error().to_string();
}

}  // namespace
