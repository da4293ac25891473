// The census workflows over a real graph: the packet lands in a fresh run
// folder, compares equal with itself, and unreadable inputs are named.
#include "flow/census.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "graph/store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void make_graph(const std::string& db, std::vector<graph::FileNode> nodes) {
  auto store = graph::GraphStore::open_with_waiter(db, std::chrono::seconds(0), {});
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->put_file_nodes_batch(nodes));
}

graph::FileNode file(std::string id, std::string path, std::uint64_t size) {
  graph::FileNode n;
  n.id = std::move(id);
  n.path = std::move(path);
  n.size = size;
  n.allocated_size = 4096;
  n.volume_id = "vol-1";
  n.mime_type = "text/plain";
  n.extension = "txt";
  return n;
}

TEST(CensusFlow, PacketIsWrittenAndComparesEqualWithItself) {
  vd_test::TempDir dir;
  const std::string db = (dir.path() / "g.vorn").string();
  make_graph(db, {file("n1", "/v/a.txt", 10), file("n2", "/v/b.txt", 20)});
  const std::string out = (dir.path() / "out").string();
  auto made = flow::census({"/no/such/root", db, out, "full"});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->report.total_files, 2u);
  EXPECT_EQ(made->report.total_bytes, 30u);
  EXPECT_TRUE(made->path.starts_with(out + "/census/no-such-root/")) << made->path;
  EXPECT_TRUE(made->path.ends_with("/file_type_census.json"));
  ASSERT_TRUE(fs::is_regular_file(made->path));

  const fs::path delta_path = dir.path() / "d" / "delta.json";
  auto same = flow::census_delta({made->path, made->path, delta_path.string()});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->delta.total_files_delta, 0);
  EXPECT_EQ(same->delta.total_allocated_delta, 0);
  EXPECT_TRUE(fs::is_regular_file(delta_path));

  // A folder or a missing file is named as what could not be read.
  EXPECT_EQ(flow::census_delta({dir.path().string(), made->path, std::nullopt}).error(),
            "read before " + dir.path().string() + ": Is a directory (os error 21)");
  EXPECT_EQ(flow::census_delta({made->path, (dir.path() / "none.json").string(), std::nullopt}).error(),
            "read after " + (dir.path() / "none.json").string() + ": No such file or directory (os error 2)");
}

TEST(CensusFlow, EmptyGraphAsksForAScan) {
  vd_test::TempDir dir;
  const std::string db = (dir.path() / "g.vorn").string();
  make_graph(db, {});
  auto made = flow::census({"/v", db, (dir.path() / "out").string(), "unknown"});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("No file nodes in database. Run a scan first")) << made.error();
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

}  // namespace
