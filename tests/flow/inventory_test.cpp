// The inventory reports over a real graph: the stale report's filters and
// limit, and both reports written whole to the file named.
#include "flow/inventory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "graph/store.h"
#include "support/temp_dir.h"
#include "kit/file_read.h"
#include "kit/time.h"

namespace {

namespace fs = std::filesystem;

// Fills a graph store with three equally old files of different sizes and checks the stale report
// and the locality census made from it: counts, text, and that the file written equals the text
// returned. Each test gets a fresh store, which SetUp closes on return, so the reports open the
// database by its path.
graph::FileNode old_file(std::string id, std::string path, std::uint64_t allocated) {
  graph::FileNode n;
  n.id = std::move(id);
  n.path = std::move(path);
  n.size = allocated;
  n.allocated_size = allocated;
  n.volume_id = "vol-1";
  n.mime_type = "application/octet-stream";
  n.modified_at = *kit::from_unix(1'300'000'000);  // 2011
  return n;
}

class InventoryFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = graph::GraphStore::open_with_waiter(db_, std::chrono::seconds(0), {});
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->put_file_nodes_batch(std::vector{old_file("n1", "/v/big.bin", 1 << 20),
                                                         old_file("n2", "/v/mid.bin", 1 << 16),
                                                         old_file("n3", "/v/small.bin", 4096)}));
  }
  vd_test::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string db_ = (dir_.path() / "g.vorn").string();
};

TEST_F(InventoryFlow, StaleReportFiltersLimitsAndWrites) {
  // With a floor of 8192 bytes, 1048576 and 65536 pass and 4096 does not; the final 1 is the
  // limit.
  flow::StaleReportRequest request{db_, std::nullopt, 0.0, 8192, 1};
  auto report = flow::stale_report(request);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->candidates, 1u);  // two pass the size filter, the limit keeps the largest
  EXPECT_NE(report->text.find("\"path\": \"/v/big.bin\""), std::string::npos) << report->text;
  // The total covers the whole graph, not just the files that pass the filters.
  EXPECT_NE(report->text.find("\"total_files\": 3"), std::string::npos);

  // Nothing here creates the "out" folder, so writing the report has to.
  request.output_path = (dir_.path() / "out" / "stale.json").string();
  request.min_score = 2.0;  // above every score
  auto written = flow::stale_report(request);
  ASSERT_TRUE(written) << written.error();
  // Having no candidates is a success, and the report is still written.
  EXPECT_EQ(written->candidates, 0u);
  EXPECT_EQ(kit::read_file_bytes(*request.output_path).value(), written->text);

  request.output_path = dir_.path().string();
  EXPECT_EQ(flow::stale_report(request).error(), "refusing to write " + dir_.path().string() + ": it is a folder");
}

TEST_F(InventoryFlow, LocalityCensusCountsAndWrites) {
  const std::string output = (dir_.path() / "lc.json").string();
  auto census = flow::locality_census({db_, output});
  ASSERT_TRUE(census) << census.error();
  EXPECT_EQ(census->census.total_files, 3u);
  EXPECT_EQ(kit::read_file_bytes(output).value(), census->text);
  const std::string missing = (dir_.path() / "none.vorn").string();
  // A missing database is an error, not an empty census.
  EXPECT_EQ(flow::locality_census({missing, std::nullopt}).error(), "graph db does not exist: " + missing);
}

}  // namespace
