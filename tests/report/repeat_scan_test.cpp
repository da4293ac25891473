// Two scans of one unchanged tree give the same report, apart from times:
// node ids are random, so nothing in the report may follow them.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph/open_graph_store.h"
#include "report/generate.h"
#include "scan/pipeline.h"

namespace {

namespace fs = std::filesystem;

class RepeatScan : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("vd-repeat-scan-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "tree");
  }
  void TearDown() override { fs::remove_all(base_); }

  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((base_ / "tree" / rel).parent_path());
    std::ofstream(base_ / "tree" / rel, std::ios::binary) << bytes;
  }

  // A full scan into a fresh database, and its report with times masked.
  std::string scan_and_report(int run) {
    auto store = graph::open_graph_store(base_ / fmt::format("graph-{}.vorn", run));
    EXPECT_TRUE(store) << store.error();
    scanner::ScanConfig config;
    config.root = base_ / "tree";
    config.volume_id = "vol";
    pipeline::PipelineOptions options;
    options.fresh = true;
    ::testing::internal::CaptureStderr();
    auto result = pipeline::build_graph_with_controls(config, *store, options, {});
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result) << result.error().text();
    auto json = report::generate_report_json_with_elapsed(*result, *store, config.root, 1234);
    EXPECT_TRUE(json) << json.error().to_string();
    static const std::regex times(R"re("(generated_at|started_at|completed_at)": "[^"]*")re");
    return std::regex_replace(*json, times, "\"$1\": \"-\"");
  }

  fs::path base_;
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

}  // namespace
