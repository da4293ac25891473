// Two scans of one unchanged tree give the same report, apart from times:
// node ids are random, so nothing in the report may follow them.

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/open_graph_store.h"
#include "report/generate.h"
#include "report/report_json.h"
#include "scan/pipeline/pipeline.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class RepeatScan : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(base_ / "tree"); }

  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((base_ / "tree" / rel).parent_path());
    std::ofstream(base_ / "tree" / rel, std::ios::binary) << bytes;
  }

  // A full scan into a fresh database, and its report with times masked.
  std::string scan_and_report(int run) {
    auto store = graph::open_graph_store(base_ / fmt::format("graph-{}.vorn", run));
    EXPECT_TRUE(store) << store.error();
    scan::walk::ScanConfig config;
    config.root = base_ / "tree";
    config.volume_id = "vol";
    scan::pipeline::PipelineOptions options;
    options.fresh = true;
    ::testing::internal::CaptureStderr();
    auto result = scan::pipeline::build_graph_with_controls(config, *store, options, {});
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result) << result.error().text();
    auto json = report::generate_report_json_with_elapsed(*result, *store, config.root, 1234);
    EXPECT_TRUE(json) << json.error().to_string();
    static const std::regex times(R"re("(generated_at|started_at|completed_at)": "[^"]*")re");
    return std::regex_replace(*json, times, "\"$1\": \"-\"");
  }

  const vd_test::TempDir tmp_{"vd-repeat-scan"};
  const fs::path base_ = tmp_.path();
};

TEST_F(RepeatScan, SameTreeSameReport) {
  // Eight exact pairs of one size whose keepers share a folder: the top
  // clusters tie on size and folder, so any order by cluster id would show.
  for (char c = 'a'; c < 'i'; ++c) {
    write(fmt::format("same/{}1.txt", c), std::string(64, c));
    write(fmt::format("same/copies/{}2.txt", c), std::string(64, c));
  }
  write("other/big.bin", std::string(4096, 'z'));
  write("other/big-copy.bin", std::string(4096, 'z'));
  const std::string first = scan_and_report(1);
  EXPECT_NE(first.find("\"top_clusters\""), std::string::npos);
  for (int run = 2; run <= 3; ++run) EXPECT_EQ(scan_and_report(run), first) << "run " << run;
}

// The report made from the records the scan hands over at its end is the
// report read back from its store: protection (a file's own pattern and a
// protected folder's), the audio stage's rewrite of its tracks and the
// clusters are all in those records.
TEST_F(RepeatScan, TheScansOwnNodesGiveTheReportReadBack) {
  write("music/set/a.mp3", std::string(2048, 'a'));
  write("music/set/a-copy.mp3", std::string(2048, 'a'));
  write("keep/.git/objects/ab/obj", "object");
  write("keep/notes.txt", std::string(1500, 'n'));
  write("other/notes.txt", std::string(1500, 'n'));
  write("vault/deep/letter.txt", "dear");
  auto store = graph::open_graph_store(base_ / "graph.vorn");
  ASSERT_TRUE(store) << store.error();
  scan::walk::ScanConfig config;
  config.root = base_ / "tree";
  config.volume_id = "vol";
  config.sacred.patterns = {"**/.git/**", "**/vault"};
  scan::pipeline::PipelineOptions options;
  options.fresh = true;
  std::optional<std::expected<report::GatheredGraph, report::ReportError>> gathered;
  std::size_t handed = 0;
  options.final_records = [&](std::span<const scan::walk::FileRecord> records) {
    handed = records.size();
    gathered.emplace(report::gather_graph_from_records(*store, records));
  };
  ::testing::internal::CaptureStderr();
  auto result = scan::pipeline::build_graph_with_controls(config, *store, options, {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(handed, 6u);
  ASSERT_TRUE(gathered && *gathered);
  auto from_nodes = report::generate_report_from_gathered(*result, std::move(**gathered), config.root, 1234);
  ASSERT_TRUE(from_nodes) << from_nodes.error().to_string();
  auto read_back = report::generate_report_with_elapsed(*result, *store, config.root, 1234);
  ASSERT_TRUE(read_back) << read_back.error().to_string();
  EXPECT_EQ(from_nodes->audio_metadata.tracks.size(), 2u);
  EXPECT_EQ(from_nodes->sacred_summary.total, 3u);
  // keep/ is a Git working tree, so its notes are protected with it.
  ASSERT_EQ(from_nodes->sacred_paths.size(), 3u);
  EXPECT_EQ(from_nodes->sacred_paths[1].path, "/keep/notes.txt");
  EXPECT_TRUE(from_nodes->sacred_paths[1].inherited_from);
  EXPECT_EQ(from_nodes->sacred_paths[2].path, "/vault/deep/letter.txt");
  EXPECT_TRUE(from_nodes->sacred_paths[2].inherited_from);
  auto nodes_text = report::write_report_json(*from_nodes);
  auto read_text = report::write_report_json(*read_back);
  ASSERT_TRUE(nodes_text && read_text);
  EXPECT_EQ(*nodes_text, *read_text);
}

}  // namespace
