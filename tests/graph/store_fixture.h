// Helpers of the graph store tests: a store in a fresh directory, small
// records, and raw access to the store's tables below the store itself.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/store.h"
#include "support/temp_dir.h"
#include "vorn/db.h"

namespace graph_test {

// A test with a freshly opened store at graph.vorn in its own directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = graph::GraphStore::open_with_waiter(db_path(), std::chrono::seconds(0), {});
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  std::filesystem::path db_path() const { return dir_.path() / "graph.vorn"; }
  const graph::GraphStore& store() const { return *store_; }

  vd_test::TempDir dir_;
  std::optional<graph::GraphStore> store_;
};

// A file node with the fields every stored node needs.
inline graph::FileNode file_node(std::string id, std::optional<std::string> hash = std::nullopt) {
  graph::FileNode node;
  node.path = "/v/" + id;
  node.relative_path = id;
  node.id = std::move(id);
  node.blake3_hash = std::move(hash);
  node.mime_type = "text/plain";
  node.modified_at = {1709647629, 0};
  node.volume_id = "vol";
  return node;
}

// Nodes "n00000", "n00001", ... in that order.
inline std::vector<graph::FileNode> numbered_nodes(std::size_t count) {
  std::vector<graph::FileNode> nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) nodes.push_back(file_node(fmt::format("n{:05}", i)));
  return nodes;
}

// Writes one value straight into a table, bypassing the store.
inline void put_raw(const graph::GraphStore& store, std::string_view table, std::string_view key,
                    std::string_view value) {
  auto write = store.database().begin_write();
  ASSERT_TRUE(write) << write.error().text();
  {
    auto t = write->open_table(table);
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE(t->insert(key, vorn::as_bytes(value)));
  }
  ASSERT_TRUE(write->commit());
}

// Every entry of a table as text, in key order.
inline std::vector<std::pair<std::string, std::string>> dump(const graph::GraphStore& store,
                                                             std::string_view table) {
  std::vector<std::pair<std::string, std::string>> entries;
  auto read = store.database().begin_read();
  EXPECT_TRUE(read) << read.error().text();
  if (!read) return entries;
  auto t = read->open_table(table);
  EXPECT_TRUE(t) << t.error().text();
  if (!t) return entries;
  auto range = t->range();
  EXPECT_TRUE(range);
  if (!range) return entries;
  while (auto entry = range->next()) {
    EXPECT_TRUE(*entry);
    if (!*entry) break;
    entries.emplace_back(vorn::as_text((*entry)->first.value()),
                         vorn::as_text((*entry)->second.value()));
  }
  return entries;
}

}  // namespace graph_test
