// The census workflows over a real graph: the packet lands in a fresh run
// folder, compares equal with itself and, against a graph with one more
// file, moves by that file both ways; unreadable inputs are named.
#include "flow/census.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph/store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The store is a local, so it is gone again before a census is given the same path. The ASSERT
// macros return from this helper only: after a failure here the calling test still runs on.
void make_graph(const std::string& db, std::vector<graph::FileNode> nodes) {
  auto store = graph::GraphStore::open_with_waiter(db, std::chrono::seconds(0), {});
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(store->put_file_nodes_batch(nodes));
}

// Each node gets the same 4096 allocated bytes whatever its size, so the size alone decides
// whether a file counts as sparse: 10 or 20 bytes fit in that, 10'000 do not.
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
  // The nodes lie below /v, not below this root, and are still counted: the totals come from the
  // graph, while the root shows up in the packet's folder name with its slashes turned to dashes.
  auto made = flow::census({"/no/such/root", db, out, "full"});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->report.total_files, 2u);
  EXPECT_EQ(made->report.total_bytes, 30u);
  EXPECT_TRUE(made->path.starts_with(out + "/census/no-such-root/")) << made->path;
  EXPECT_TRUE(made->path.ends_with("/file_type_census.json"));
  ASSERT_TRUE(fs::is_regular_file(made->path));

  // Nothing has made the folder d yet, so the delta file can only exist if census_delta creates
  // its parent folder too.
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

// Two graphs that differ by one file, a sparse one: the delta is that
// file's counts, with the sign of the direction, and its notes.
TEST(CensusFlow, GraphsThatDifferByOneFileDifferByItBothWays) {
  vd_test::TempDir dir;
  const std::string small_db = (dir.path() / "small.vorn").string();
  const std::string large_db = (dir.path() / "large.vorn").string();
  make_graph(small_db, {file("n1", "/v/a.txt", 10), file("n2", "/v/b.txt", 20)});
  graph::FileNode sparse = file("n3", "/v/c.txt", 10'000);  // 4096 bytes allocated
  make_graph(large_db, {file("n1", "/v/a.txt", 10), file("n2", "/v/b.txt", 20), sparse});
  auto small = flow::census({"/v", small_db, (dir.path() / "out").string(), "full"});
  // Same root and output folder as the census above: the two packets must land in separate run
  // folders, or the later would replace the earlier and the delta below would come out as 0.
  auto large = flow::census({"/v", large_db, (dir.path() / "out").string(), "full"});
  ASSERT_TRUE(small) << small.error();
  ASSERT_TRUE(large) << large.error();

  auto grew = flow::census_delta({small->path, large->path, std::nullopt});
  ASSERT_TRUE(grew) << grew.error();
  EXPECT_EQ(grew->delta.before_label, small->path);
  EXPECT_EQ(grew->delta.after_label, large->path);
  // In order: files, bytes, allocated bytes, sparse bytes. Here 10 + 20 = 30 and 2 * 4096 = 8192.
  // Both files take more than their size, which counts as 0 sparse bytes, not as a negative
  // figure.
  EXPECT_EQ(grew->delta.before_totals, (census::delta::Totals{2, 30, 8192, 0}));
  // 30 + 10'000 = 10'030 bytes and 3 * 4096 = 12'288 allocated; the sparse part is the new file's
  // 10'000 - 4096 = 5904.
  EXPECT_EQ(grew->delta.after_totals, (census::delta::Totals{3, 10'030, 12'288, 5904}));
  EXPECT_EQ(grew->delta.total_files_delta, 1);
  EXPECT_EQ(grew->delta.total_bytes_delta, 10'000);
  EXPECT_EQ(grew->delta.total_allocated_delta, 4096);
  EXPECT_EQ(grew->delta.sparse_bytes_delta, 5904);
  EXPECT_EQ(grew->delta.notes, (std::vector<std::string>{"file count increased", "sparse footprint changed"}));

  auto shrank = flow::census_delta({large->path, small->path, std::nullopt});
  ASSERT_TRUE(shrank) << shrank.error();
  EXPECT_EQ(shrank->delta.before_totals, grew->delta.after_totals);
  EXPECT_EQ(shrank->delta.after_totals, grew->delta.before_totals);
  EXPECT_EQ(shrank->delta.total_files_delta, -1);
  EXPECT_EQ(shrank->delta.total_bytes_delta, -10'000);
  EXPECT_EQ(shrank->delta.total_allocated_delta, -4096);
  EXPECT_EQ(shrank->delta.sparse_bytes_delta, -5904);
  // The notes do not mirror the ones above: the drop in allocated bytes is noted, the drop in file
  // count is not. The whole list is compared, so order counts.
  EXPECT_EQ(shrank->delta.notes, (std::vector<std::string>{"allocated bytes decreased (reclaim or delete)",
                                                           "sparse footprint changed"}));
}

// A document without one of the totals is refused, naming the file and the
// key, never compared as if it held 0.
TEST(CensusFlow, AMissingTotalIsNamedWithItsFile) {
  vd_test::TempDir dir;
  const std::string db = (dir.path() / "g.vorn").string();
  make_graph(db, {file("n1", "/v/a.txt", 10)});
  auto made = flow::census({"/v", db, (dir.path() / "out").string(), "full"});
  ASSERT_TRUE(made) << made.error();
  const fs::path cut = dir.path() / "cut.json";
  // The line break fixes the position in the message: on the second line, column 32 is the brace
  // that closes the census object, where the field is first known to be absent.
  std::ofstream(cut) << "{\"census\": {\"total_files\": 4, \"total_bytes\": 9,\n  \"total_allocated_bytes\": 4096}}";
  auto refused = flow::census_delta({made->path, cut.string(), std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "parse after " + cut.string() + ": missing field `sparse_bytes` at line 2 column 32");
  refused = flow::census_delta({cut.string(), made->path, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "parse before " + cut.string() + ": missing field `sparse_bytes` at line 2 column 32");
}

TEST(CensusFlow, EmptyGraphAsksForAScan) {
  vd_test::TempDir dir;
  const std::string db = (dir.path() / "g.vorn").string();
  // The database is created even with no nodes, so the refusal below is about an empty graph and
  // not about an absent file.
  make_graph(db, {});
  auto made = flow::census({"/v", db, (dir.path() / "out").string(), "unknown"});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("No file nodes in database. Run a scan first")) << made.error();
  // The refusal has to come before any output folder is made.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

}  // namespace
