// A graph database whose free-page records are damaged: a command that
// records into it is refused before anything is written, the file stays as
// it was, and every command that only reads it still does.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "graph/open_graph_store.h"
#include "graph/store_fixture.h"
#include "support/temp_dir.h"
#include "vorn/freed_records.h"

namespace {

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(StoreDamage, DamagedFreePageRecordsRefuseWritingAndLeaveTheFileAsItWas) {
  vd_test::TempDir dir;
  const auto db = dir.path() / "graph.vorn";
  {
    auto store = graph::GraphStore::open_with_waiter(db, std::chrono::seconds(0), {});
    ASSERT_TRUE(store) << store.error().message();
    // Nodes written twice: the second commit frees the pages of the first.
    std::vector<graph::FileNode> nodes;
    for (int i = 0; i < 50; ++i) nodes.push_back(graph_test::file_node("f" + std::to_string(i)));
    ASSERT_TRUE(store->put_file_nodes_batch(nodes));
    ASSERT_TRUE(store->put_file_nodes_batch(nodes));
  }
  std::optional<uint64_t> offset;
  {
    vorn::Builder reading = vorn::Database::builder();
    reading.read_only = true;
    auto probe = vorn::Database::create_with(db, reading);
    ASSERT_TRUE(probe) << probe.error().text();
    offset = vorn::testing::first_freed_page_offset(*probe);
  }
  ASSERT_TRUE(offset);
  {
    // One listed page made to lie far past the end of the file.
    std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(*offset + 7));
    file.put(char(0x60));
  }
  const std::string damaged = file_bytes(db);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto writing = graph::open_existing_graph_store(db, true);
    ASSERT_FALSE(writing);
    EXPECT_NE(writing.error().find("DB corrupted: the free-page records are damaged: page "), std::string::npos)
        << writing.error();
    EXPECT_TRUE(file_bytes(db) == damaged);
  }
  auto reading = graph::open_existing_graph_store(db);
  ASSERT_TRUE(reading) << reading.error();
  EXPECT_EQ(reading->file_node_count().value(), 50u);
}

}  // namespace
