#include "graph/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "graph/counting_storage.h"
#include "graph/store_fixture.h"

namespace {

using graph_test::dump;
using graph_test::file_node;
using graph_test::numbered_nodes;
using graph_test::put_raw;
using Kind = graph::StoreError::Kind;

graph::BatchWrite batch_write(graph::BatchOrder order, graph::BatchSync sync,
                              std::function<void(std::uint64_t)> progress = {}) {
  graph::BatchWrite how;
  how.order = order;
  how.sync = sync;
  how.progress = std::move(progress);
  return how;
}

graph::Edge edge(std::string source, std::string target) {
  graph::Edge e;
  e.source = std::move(source);
  e.target = std::move(target);
  return e;
}

class Store : public graph_test::StoreTest {};

std::vector<std::string> ids_of(const std::vector<graph::FileNode>& nodes) {
  std::vector<std::string> ids;
  for (const auto& node : nodes) ids.push_back(node.id);
  return ids;
}

TEST_F(Store, FreshStoreIsEmpty) {
  auto stats = store().stats();
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(*stats, (graph::StoreStats{0, 0, 0, 0}));
  EXPECT_TRUE(store().list_file_nodes()->empty());
  EXPECT_TRUE(store().list_dir_nodes()->empty());
  EXPECT_TRUE(store().list_clusters()->empty());
  EXPECT_TRUE(store().list_user_decisions()->empty());
  auto missing = store().get_file_node("n1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: file node n1");
}

TEST_F(Store, FileNodeBatchChecksBeforeEveryChunkAndStopsBetweenChunks) {
  auto nodes = numbered_nodes(5001);
  int calls = 0;
  graph::CancelCheck stop_now = [&] { return ++calls, true; };

  // An empty batch succeeds without asking.
  EXPECT_TRUE(store().put_file_nodes_batch_cancelable({}, stop_now));
  EXPECT_EQ(calls, 0);

  // Stopped before the first chunk: nothing written.
  auto stopped = store().put_file_nodes_batch_cancelable(nodes, stop_now);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "cancelled");
  EXPECT_EQ(*store().file_node_count(), 0u);

  // Stopped before the second chunk: exactly the first 5000 stay.
  calls = 0;
  graph::CancelCheck stop_second = [&] { return ++calls == 2; };
  ASSERT_EQ(store().put_file_nodes_batch_cancelable(nodes, stop_second).error().kind,
            Kind::Cancelled);
  auto listed = store().list_file_nodes();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 5000u);
  EXPECT_EQ(listed->back().id, "n04999");

  // The whole batch: two chunks, two checks.
  calls = 0;
  graph::CancelCheck go_on = [&] { return ++calls, false; };
  ASSERT_TRUE(store().put_file_nodes_batch_cancelable(nodes, go_on));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*store().file_node_count(), 5001u);
}

// Key order changes which records share a chunk, never what a whole batch
// stores: nodes given in reverse fill the first chunk with the smallest ids,
// and of two records under one key the later one still wins.
TEST_F(Store, KeyOrderedBatchesChunkBySortedKeyAndKeepTheLastOfEqualKeys) {
  auto nodes = numbered_nodes(5001);
  std::reverse(nodes.begin(), nodes.end());
  nodes.push_back(file_node("n00007", "h"));
  int calls = 0;
  graph::CancelCheck stop_second = [&] { return ++calls == 2; };
  ASSERT_FALSE(store().put_file_nodes_batch_cancelable(nodes, stop_second, graph::BatchOrder::Key));
  auto first_chunk = store().list_file_nodes();
  ASSERT_TRUE(first_chunk) << first_chunk.error().message();
  // The first 5000 sorted records hold n00007 twice.
  ASSERT_EQ(first_chunk->size(), 4999u);
  EXPECT_EQ(first_chunk->front().id, "n00000");
  EXPECT_EQ(first_chunk->back().id, "n04998");
  ASSERT_TRUE(store().put_file_nodes_batch_cancelable(nodes, {}, graph::BatchOrder::Key));
  EXPECT_EQ(*store().file_node_count(), 5001u);
  EXPECT_EQ(store().get_file_node("n00007")->blake3_hash, "h");

  std::vector<graph::Edge> edges;
  for (int i = 1001; i-- > 0;) edges.push_back({"s", fmt::format("t{:04}", i), graph::EdgeType::Contains, 1.0, {}});
  edges.push_back({"s", "t0000", graph::EdgeType::Contains, 0.5, {}});
  ASSERT_TRUE(store().put_edges_batch(edges, graph::BatchOrder::Key));
  auto entries = dump(store(), "edges");
  ASSERT_EQ(entries.size(), 1001u);
  EXPECT_EQ(entries[0].second, R"({"source":"s","target":"t0000","edge_type":"Contains","weight":0.5,"evidence":[]})");
}

TEST_F(Store, HashIndexMergesIdsInFirstAddedOrder) {
  std::vector<graph::FileNode> first = {file_node("b", "h1"), file_node("a", "h1"),
                                        file_node("c"), file_node("d", "h2"),
                                        file_node("b", "h1")};
  first[3].blake3_hash_is_sampled = true;  // sampled hashes are indexed too
  ASSERT_TRUE(store().put_file_nodes_batch(first));
  std::vector<graph::FileNode> second = {file_node("a", "h1"), file_node("e", "h1")};
  ASSERT_TRUE(store().put_file_nodes_batch(second));

  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(dump(store(), "hash_index"),
            (Entries{{"h1", R"(["b","a","e"])"}, {"h2", R"(["d"])"}}));
  EXPECT_EQ(ids_of(*store().list_file_nodes()),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// A staged batch (chunks unsynchronised, the hash index merged once at the
// end, sorted records inserted in two passes) stores exactly what a batch
// synchronising every chunk stores: nodes, later records of one key
// winning, and each hash's ids in first-added order after those stored.
TEST_F(Store, StagedBatchStoresWhatAnEveryChunkBatchStores) {
  std::vector<graph::FileNode> nodes;
  for (int i = 0; i < 12000; ++i) nodes.push_back(file_node(fmt::format("n{:05}", (i * 7919) % 12000), fmt::format("h{}", i % 4000)));
  nodes.push_back(file_node("n00003", "late"));
  nodes.push_back(file_node("n11999", "h7"));
  nodes.push_back(file_node("n00004", "h5"));  // one id met twice under one hash
  nodes.push_back(file_node("n00004", "h5"));
  // Into an index that already holds entries, and into an empty one.
  for (bool stored_before : {true, false}) {
    SCOPED_TRACE(stored_before);
    auto stored_with = [&](const graph::BatchWrite& how) {
      EXPECT_TRUE(store().clear_all());
      if (stored_before) {
        EXPECT_TRUE(store().put_file_nodes_batch(std::vector{file_node("old", "h5"), file_node("n00010", "h5")}));
      }
      EXPECT_TRUE(store().put_file_nodes_batch(nodes, how));
      return std::pair(dump(store(), "file_nodes"), dump(store(), "hash_index"));
    };
    auto every = stored_with(batch_write(graph::BatchOrder::Key, graph::BatchSync::EveryChunk));
    auto staged = stored_with(batch_write(graph::BatchOrder::Key, graph::BatchSync::LastOnly));
    auto deferred = stored_with(batch_write(graph::BatchOrder::Key, graph::BatchSync::Deferred));
    EXPECT_EQ(staged.first.size(), stored_before ? 12001u : 12000u);
    EXPECT_EQ(staged, every);
    EXPECT_EQ(deferred, every);
    EXPECT_EQ(store().get_file_node("n00003")->blake3_hash, "late");
  }
}

// A staged batch of more content hashes than one transaction of a fresh
// index takes fills the index part by part: what it stores is what a batch
// synchronising every chunk stores, lists that end a part included.
TEST_F(Store, StagedBatchFillsAFreshHashIndexInParts) {
  std::vector<graph::FileNode> nodes;
  constexpr std::int64_t count = 9500;
  for (std::int64_t i = 0; i < count; ++i) {
    // Mostly a hash of its own; every 97th node shares one of a few hashes.
    std::string hash = i % 97 == 0 ? fmt::format("shared{}", i % 5) : fmt::format("h{:06}", (i * 7919) % count);
    nodes.push_back(file_node(fmt::format("n{:05}", (i * 104729) % count), std::move(hash)));
  }
  auto stored_with = [&](const graph::BatchWrite& how) {
    EXPECT_TRUE(store().clear_all());
    EXPECT_TRUE(store().put_file_nodes_batch(nodes, how));
    return dump(store(), "hash_index");
  };
  const auto every = stored_with(batch_write(graph::BatchOrder::Key, graph::BatchSync::EveryChunk));
  EXPECT_GT(every.size(), 9000u);
  EXPECT_EQ(stored_with(batch_write(graph::BatchOrder::Key, graph::BatchSync::Deferred)), every);

  // A cancel heard between the parts (once the first is committed) ends
  // the batch as cancelled, the parts before it kept.
  EXPECT_TRUE(store().clear_all());
  auto put = store().put_file_nodes_batch_cancelable(
      nodes, [&] { return !dump(store(), "hash_index").empty(); },
      batch_write(graph::BatchOrder::Key, graph::BatchSync::Deferred));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, Kind::Cancelled);
  EXPECT_EQ(*store().file_node_count(), static_cast<std::uint64_t>(count));
  const auto part = dump(store(), "hash_index");
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), every.size());
  EXPECT_TRUE(std::equal(part.begin(), part.end(), every.begin()));
}

// Many files under one hash (all the empty files of a tree): each id once,
// in first-added order, within a chunk and across batches.
TEST_F(Store, HashIndexKeepsLongListsUnique) {
  std::vector<graph::FileNode> first;
  std::string expected = "[";
  for (int i = 0; i < 40; ++i) {
    first.push_back(file_node(fmt::format("e{:02}", i), "empty"));
    expected += fmt::format("{}\"e{:02}\"", i == 0 ? "" : ",", i);
  }
  first.push_back(file_node("e03", "empty"));
  first.push_back(file_node("e39", "empty"));
  ASSERT_TRUE(store().put_file_nodes_batch(first));
  std::vector<graph::FileNode> second = {file_node("e00", "empty"), file_node("f", "empty"),
                                         file_node("e20", "empty"), file_node("f", "empty")};
  ASSERT_TRUE(store().put_file_nodes_batch(second));
  expected += ",\"f\"]";
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(dump(store(), "hash_index"), (Entries{{"empty", expected}}));
}

TEST_F(Store, DamagedHashIndexEntryFailsTheChunkAndLeavesTheStoreUsable) {
  put_raw(store(), "hash_index", "h1", R"({"not":"a list"})");
  auto put = store().put_file_nodes_batch(std::vector{file_node("a", "h1")});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, Kind::Serialization);
  EXPECT_EQ(*store().file_node_count(), 0u);  // the chunk was abandoned
  EXPECT_TRUE(store().put_file_nodes_batch(std::vector{file_node("b", "h2")}));
  EXPECT_EQ(*store().file_node_count(), 1u);
}

TEST_F(Store, FailedChunkKeepsEarlierChunks) {
  auto nodes = numbered_nodes(5003);
  nodes[5001].path = "/v/\xff";  // not UTF-8: cannot be stored
  nodes[5002].filename_tokens = {"\xff"};  // fails too; the first failure is reported
  nodes[5000].blake3_hash = "h-second-chunk";
  auto put = store().put_file_nodes_batch(nodes);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "serialization: path contains invalid UTF-8 characters");
  EXPECT_EQ(*store().file_node_count(), 5000u);
  EXPECT_TRUE(dump(store(), "hash_index").empty());

  std::vector<graph::ClusterNode> clusters(2);
  clusters[0].id = "c0";
  clusters[1].id = "c1";
  clusters[1].confidence = std::numeric_limits<double>::quiet_NaN();
  auto refused = store().put_clusters_batch(clusters);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Serialization);
  EXPECT_EQ(*store().cluster_count(), 0u);  // c0 shared the failed transaction
}

// A batch encoded on another thread, while this one writes, stores what
// the batch call stores. A chunk that cannot be encoded reports its first
// bad record in batch order, and the chunks before it stay.
TEST_F(Store, BatchEncodedAheadStoresWhatTheBatchCallStores) {
  std::vector<graph::ClusterNode> clusters(2500);
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    clusters[i].id = fmt::format("c{:04}", (i * 7) % clusters.size());
    clusters[i].members = {"a", fmt::format("m{}", i)};
  }
  graph::EncodedBatch ahead;
  std::thread encoder([&] { ahead = graph::encode_batch(std::span<const graph::ClusterNode>(clusters), graph::BatchOrder::Key); });
  ASSERT_TRUE(store().put_file_nodes_batch(numbered_nodes(6000)));
  encoder.join();
  EXPECT_EQ(ahead.size(), 2500u);
  ASSERT_TRUE(store().put_encoded(ahead, batch_write(graph::BatchOrder::Key, graph::BatchSync::LastOnly)));
  auto encoded = dump(store(), "clusters");
  ASSERT_TRUE(store().clear_all());
  ASSERT_TRUE(store().put_clusters_batch(clusters, graph::BatchOrder::Key));
  EXPECT_EQ(encoded.size(), 2500u);
  EXPECT_EQ(encoded, dump(store(), "clusters"));

  ASSERT_TRUE(store().clear_all());
  std::sort(clusters.begin(), clusters.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  clusters[1002].confidence = std::numeric_limits<double>::quiet_NaN();
  clusters[1003].rationale = "\xff";
  clusters[2100].rationale = "\xfe";
  const graph::EncodedBatch broken =
      graph::encode_batch(std::span<const graph::ClusterNode>(clusters), graph::BatchOrder::Key);
  std::vector<std::uint64_t> seen;
  auto put = store().put_encoded(broken, batch_write(graph::BatchOrder::Key, graph::BatchSync::LastOnly,
                                                     [&](std::uint64_t written) { seen.push_back(written); }));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "serialization: cluster c1002 has a non-finite confidence (nan)");
  EXPECT_EQ(seen, std::vector<std::uint64_t>{1000});
  auto kept = store().list_clusters();
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 1000u);
  EXPECT_EQ(kept->back().id, "c0999");

  // Nothing to write: no transaction, no failure.
  EXPECT_TRUE(store().put_encoded(graph::EncodedBatch{}, {}));
}

// Clusters whose members are read from where their writer keeps them store
// what the same clusters holding their members store, lists long enough to
// be written in parts included (one in several waves of parts, with escaped
// members where parts and waves meet); a member that cannot be written, in
// a later wave, fails the cluster's chunk as a held one does.
TEST_F(Store, ClustersWithMembersReadAsideStoreWhatClustersHoldingThemStore) {
  std::vector<std::vector<std::string>> lists = {{}, {"a", "b"}, {}, {"q\"uote"}, {}};
  for (int i = 0; i < 5000; ++i) lists[2].push_back(fmt::format("member-{:05}", i));
  for (int i = 0; i < 140'000; ++i) lists[4].push_back(fmt::format("m{}", i));
  for (std::size_t at : {4095u, 4096u, 131'071u, 131'072u}) lists[4][at] = fmt::format("\"{}\\", at);
  std::vector<graph::ClusterNode> held(lists.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    held[i].id = fmt::format("c{}", (i * 3) % held.size());
    held[i].members = lists[i];
    held[i].rationale = fmt::format("cluster {}", i);
  }
  std::vector<graph::ClusterNode> bare = held;
  for (auto& cluster : bare) cluster.members = {"not read"};
  graph::ClusterMembers members;
  members.count = [&](std::size_t i) { return lists[i].size(); };
  members.member = [&](std::size_t i, std::size_t k) { return std::string_view(lists[i][k]); };

  ASSERT_TRUE(store().put_clusters_batch(held, graph::BatchOrder::Key));
  const auto whole = dump(store(), "clusters");
  ASSERT_TRUE(store().clear_all());
  const graph::EncodedBatch aside = graph::encode_batch(std::span<const graph::ClusterNode>(bare), members,
                                                        graph::BatchOrder::Key);
  EXPECT_EQ(aside.size(), held.size());
  ASSERT_TRUE(store().put_encoded(aside, batch_write(graph::BatchOrder::Key, graph::BatchSync::LastOnly)));
  EXPECT_EQ(dump(store(), "clusters"), whole);
  EXPECT_EQ(*store().list_clusters(), [&] {
    auto sorted = held;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return sorted;
  }());

  ASSERT_TRUE(store().clear_all());
  lists[4][135'000] = "\xff";
  held[4].members = lists[4];
  auto refused = store().put_clusters_batch(held, graph::BatchOrder::Key);
  ASSERT_FALSE(refused);
  auto put = store().put_encoded(
      graph::encode_batch(std::span<const graph::ClusterNode>(bare), members, graph::BatchOrder::Key),
      batch_write(graph::BatchOrder::Key, graph::BatchSync::LastOnly));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), refused.error().message());
  EXPECT_EQ(put.error().kind, Kind::Serialization);
  EXPECT_EQ(*store().cluster_count(), 0u);
}

// The clusters as the member-id views read them back: one by one what the
// listing of whole clusters gives, ids written with escapes included.
std::vector<graph::ClusterNode> whole_clusters(const graph::ClusterListing& listing) {
  std::vector<graph::ClusterNode> out(listing.clusters().begin(), listing.clusters().end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_TRUE(out[i].members.empty());
    out[i].members.assign(listing.members(i).begin(), listing.members(i).end());
  }
  return out;
}

TEST_F(Store, ClusterViewsReadWhatTheWholeListingReads) {
  std::vector<std::vector<std::string>> lists = {{}, {"a", "b"}, {}, {"q\"uote", "tab\there", "caf\u00e9"}};
  for (int i = 0; i < 5000; ++i) lists[2].push_back(fmt::format("member-{:05}", i));
  std::vector<graph::ClusterNode> clusters(lists.size());
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    clusters[i].id = fmt::format("c{}", (i * 3) % clusters.size());
    clusters[i].members = lists[i];
    clusters[i].canonical = i == 1 ? std::optional<std::string>("b") : std::nullopt;
    clusters[i].rationale = fmt::format("cluster {}", i);
  }
  ASSERT_TRUE(store().put_clusters_batch(clusters, graph::BatchOrder::Key));
  auto viewed = store().list_cluster_views();
  ASSERT_TRUE(viewed) << viewed.error().message();
  // Moved, the views still read their texts.
  graph::ClusterListing moved = std::move(*viewed);
  EXPECT_EQ(whole_clusters(moved), *store().list_clusters());
  ASSERT_EQ(moved.clusters()[1].id, "c1");  // key order: c0 c1 c2 c3
  EXPECT_EQ(moved.members(1)[0], "q\"uote");

  // Put in id order with their members.
  graph::ClusterListing held(clusters);
  held.sort_by_id();
  EXPECT_EQ(whole_clusters(held), *store().list_clusters());
}

// A value that does not decode fails both listings alike.
TEST_F(Store, ClusterViewsFailAsTheWholeListingFails) {
  const std::string_view bad[] = {
      R"({"id":"c2"})",
      R"({"id":"c2","cluster_type":"TemporalGroup","members":["a",7],"canonical":null,"confidence":1,"rationale":"","contains_sacred":false,"assessment":null})",
      R"({"id":"c2","cluster_type":"TemporalGroup","members":"a","canonical":null,"confidence":1,"rationale":"","contains_sacred":false,"assessment":null})",
      R"({"id":"c2","cluster_type":"TemporalGroup","members":["a\x"],"canonical":null,"confidence":1,"rationale":"","contains_sacred":false,"assessment":null})",
  };
  graph::ClusterNode good;
  good.id = "c1";
  good.members = {"m"};
  for (std::string_view value : bad) {
    ASSERT_TRUE(store().clear_all());
    ASSERT_TRUE(store().put_clusters_batch(std::vector{good}));
    put_raw(store(), "clusters", "c2", value);
    put_raw(store(), "clusters", "c3", R"({"id":"c3"})");
    auto whole = store().list_clusters();
    auto viewed = store().list_cluster_views();
    ASSERT_FALSE(whole);
    ASSERT_FALSE(viewed) << value;
    EXPECT_EQ(viewed.error().message(), whole.error().message()) << value;
    EXPECT_EQ(viewed.error().kind, Kind::Serialization);
  }
}

TEST_F(Store, ListingsReturnRecordsInKeyOrder) {
  std::vector<graph::DirectoryNode> dirs(3);
  for (auto [i, id] : {std::pair{0, "d2"}, {1, "d10"}, {2, "d1"}}) {
    dirs[i].id = id;
    dirs[i].path = std::string("/v/") + id;
    dirs[i].volume_id = "vol";
  }
  dirs[1].structure_signals = {"has_git"};
  ASSERT_TRUE(store().put_dir_nodes_batch(dirs));
  auto listed = store().list_dir_nodes();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], dirs[2]);  // byte order: d1 < d10 < d2
  EXPECT_EQ((*listed)[1], dirs[1]);
  EXPECT_EQ((*listed)[2], dirs[0]);

  graph::ClusterNode cluster;
  cluster.id = "c1";
  cluster.cluster_type = graph::ClusterType::PerceptualDuplicate;
  cluster.members = {"d1", "d2"};
  cluster.confidence = 0.75;
  ASSERT_TRUE(store().put_clusters_batch(std::vector{cluster}));
  EXPECT_EQ(*store().list_clusters(), std::vector{cluster});

  auto node = file_node("f1", std::string(64, 'a'));
  node.size = 12;
  ASSERT_TRUE(store().put_file_nodes_batch(std::vector{node}));
  auto got = store().get_file_node("f1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, node);
}

TEST_F(Store, EdgesAreKeyedBySourceTargetAndSnakeCaseType) {
  std::vector<graph::Edge> edges;
  for (int i = 0; i < 1001; ++i) {
    edges.push_back({"s", fmt::format("t{}", i), graph::EdgeType::Contains, 1.0, {}});
  }
  edges.push_back({"s", "t0", graph::EdgeType::Contains, 0.5, {"again"}});  // replaces
  edges.push_back({"s", "t0", graph::EdgeType::AudioBpmBucketOf, 0.5, {}});
  ASSERT_TRUE(store().put_edges_batch(edges));
  EXPECT_EQ(*store().edge_count(), 1002u);
  auto entries = dump(store(), "edges");
  EXPECT_EQ(entries[0].first, "s:t0:audio_bpm_bucket_of");
  EXPECT_EQ(entries[1].first, "s:t0:contains");
  EXPECT_EQ(entries[1].second,
            R"({"source":"s","target":"t0","edge_type":"Contains","weight":0.5,"evidence":["again"]})");
}

TEST_F(Store, UndecodableValueFailsTheListingInsteadOfBeingSkipped) {
  graph::ClusterNode good;
  good.id = "c1";
  ASSERT_TRUE(store().put_clusters_batch(std::vector{good}));
  put_raw(store(), "clusters", "c2", R"({"id":"c2"})");
  auto listed = store().list_clusters();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(),
            "serialization: missing field `cluster_type` at line 1 column 11");

  put_raw(store(), "file_nodes", "f1", "{} trailing");
  auto got = store().get_file_node("f1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Serialization);
}

TEST_F(Store, VisitedListingHandsOutBoundedChunksInKeyOrder) {
  // Two full chunks and a partial one, written out of key order.
  auto nodes = numbered_nodes(2 * graph::kListingChunk + 3);
  std::reverse(nodes.begin(), nodes.end());
  ASSERT_TRUE(store().put_file_nodes_batch(nodes));

  std::vector<std::size_t> sizes;
  std::vector<graph::FileNode> seen;
  auto visited = store().visit_file_nodes([&](std::span<graph::FileNode> chunk) {
    sizes.push_back(chunk.size());
    for (auto& node : chunk) seen.push_back(std::move(node));
  });
  ASSERT_TRUE(visited) << visited.error().message();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{graph::kListingChunk, graph::kListingChunk, 3}));
  EXPECT_EQ(seen, *store().list_file_nodes());
}

TEST_F(Store, VisitedChunksCarryNothingOverFromTheChunksBefore) {
  // The first chunk's records are full, those after it bare, and one is
  // stored in another form than the writer's: each node seen must be the
  // stored one, never left over from the record that held its place.
  auto nodes = numbered_nodes(2 * graph::kListingChunk + 2);
  for (std::size_t i = 0; i < graph::kListingChunk; ++i) {
    graph::FileNode& full = nodes[i];
    full.blake3_hash = fmt::format("{:064x}", i);
    full.perceptual_hash = "p";
    full.created_at = kit::Timestamp{1, 0};
    full.last_used_at = kit::Timestamp{2, 0};
    full.last_used_source = graph::LastUsedSource{};
    full.extension = "txt";
    full.filename_tokens = {"a", "b"};
    full.media_metadata.emplace().width = 3;
    full.assessment.emplace().rationale = "r";
    full.is_sacred = true;
    full.sacred_provenance.emplace().inherited_from = "/v";
  }
  ASSERT_TRUE(store().put_file_nodes_batch(nodes));
  put_raw(store(), "file_nodes", "n99999",
          R"({ "id": "n99999", "path": "/v/n99999", "relative_path": "n99999", "size": 1, "allocated_size": 1,)"
          R"( "blake3_hash": null, "blake3_hash_is_sampled": false, "perceptual_hash": null,)"
          R"( "content_signature": null, "mime_type": "text/plain", "created_at": null,)"
          R"( "modified_at": "2024-03-05T14:07:09Z", "extension": null, "filename_tokens": [],)"
          R"( "media_metadata": null, "assessment": null, "is_sacred": false, "sacred_provenance": null,)"
          R"( "volume_id": "vol" })");

  std::vector<graph::FileNode> seen;
  auto visited = store().visit_file_nodes([&](std::span<graph::FileNode> chunk) {
    for (const auto& node : chunk) seen.push_back(node);
  });
  ASSERT_TRUE(visited) << visited.error().message();
  auto listed = store().list_file_nodes();
  ASSERT_TRUE(listed);
  ASSERT_EQ(seen.size(), nodes.size() + 1);
  EXPECT_EQ(seen, *listed);
  EXPECT_FALSE(seen.back().is_sacred);
  EXPECT_FALSE(seen.back().media_metadata);
}

TEST_F(Store, CancelledListingStopsBeforeTheNextChunk) {
  ASSERT_TRUE(store().put_file_nodes_batch(numbered_nodes(3 * graph::kListingChunk)));
  std::size_t asked = 0, visited_chunks = 0;
  auto visited = store().visit_file_nodes([&](std::span<graph::FileNode>) { ++visited_chunks; },
                                          [&] { return ++asked == 2; });
  ASSERT_FALSE(visited);
  EXPECT_EQ(visited.error().kind, Kind::Cancelled);
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(visited_chunks, 1u);
}

TEST_F(Store, CancelRaisedByTheVisitorEndsTheListingWithinOneMoreChunk) {
  // The chunk after the current one is read ahead while the current one is
  // decoded, so a stop asked for by the visitor is seen before the one after.
  ASSERT_TRUE(store().put_file_nodes_batch(numbered_nodes(5 * graph::kListingChunk)));
  bool stop = false;
  std::size_t visited_chunks = 0;
  auto visited = store().visit_file_nodes(
      [&](std::span<graph::FileNode>) {
        ++visited_chunks;
        stop = true;
      },
      [&] { return stop; });
  ASSERT_FALSE(visited);
  EXPECT_EQ(visited.error().kind, Kind::Cancelled);
  EXPECT_EQ(visited_chunks, 2u);
}

TEST_F(Store, VisitedListingFailsOnAnUndecodableNodeBeforeItsChunk) {
  ASSERT_TRUE(store().put_file_nodes_batch(numbered_nodes(graph::kListingChunk + 2)));
  // Keyed after every numbered node: the second chunk holds it.
  put_raw(store(), "file_nodes", "z-bad", "{} trailing");
  std::vector<std::size_t> sizes;
  auto visited =
      store().visit_file_nodes([&](std::span<graph::FileNode> chunk) { sizes.push_back(chunk.size()); });
  ASSERT_FALSE(visited);
  EXPECT_EQ(visited.error().kind, Kind::Serialization);
  EXPECT_EQ(sizes, std::vector<std::size_t>{graph::kListingChunk});
}

TEST_F(Store, VisitedListingOfAnEmptyTableNeverCallsTheVisitor) {
  bool called = false;
  EXPECT_TRUE(store().visit_file_nodes([&](std::span<graph::FileNode>) { called = true; }));
  EXPECT_FALSE(called);
}

graph::UserDecision decision(std::string review_id, std::int64_t seconds,
                             graph::Decision answer = graph::Decision::Keep) {
  graph::UserDecision d;
  d.id = "decision:" + review_id;
  d.review_id = std::move(review_id);
  d.subject_id = "s";
  d.decision = answer;
  d.decided_at = {seconds, 0};
  return d;
}

TEST_F(Store, DecisionsOrderByTimeThenReviewIdAndReplaceBySameReviewId) {
  for (const auto& d : {decision("r2", 100), decision("r1", 100), decision("r10", 100),
                        decision("z0", 50), decision("r1", 100, graph::Decision::Delete)}) {
    ASSERT_TRUE(store().put_user_decision(d));
  }
  auto listed = store().list_user_decisions();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> order;
  for (const auto& d : *listed) order.push_back(d.review_id);
  EXPECT_EQ(order, (std::vector<std::string>{"z0", "r1", "r10", "r2"}));
  EXPECT_EQ((*listed)[1].decision, graph::Decision::Delete);
}

TEST_F(Store, ClearAllEmptiesTheGraphAndDecisionsButKeepsTheCheckpoint) {
  ASSERT_TRUE(store().put_file_nodes_batch(std::vector{file_node("a", "h1")}));
  graph::DirectoryNode dir;
  dir.id = "d";
  ASSERT_TRUE(store().put_dir_nodes_batch(std::vector{dir}));
  graph::ClusterNode cluster;
  cluster.id = "c";
  ASSERT_TRUE(store().put_clusters_batch(std::vector{cluster}));
  ASSERT_TRUE(store().put_edges_batch(std::vector{edge("a", "d")}));
  ASSERT_TRUE(store().put_user_decision(decision("r", 1)));
  std::vector<graph::CheckpointEntry> entries = {{"a", 1, 2, 3, "h1", false}};
  ASSERT_TRUE(store().save_scan_checkpoint("/root", entries));

  ASSERT_TRUE(store().clear_all());
  EXPECT_EQ(*store().stats(), (graph::StoreStats{0, 0, 0, 0}));
  EXPECT_TRUE(store().list_user_decisions()->empty());
  EXPECT_TRUE(dump(store(), "hash_index").empty());
  EXPECT_TRUE(dump(store(), "volumes").empty());
  auto loaded = store().load_scan_checkpoint("/root");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, entries);
}

}  // namespace

namespace {

using graph_test::counted_store;
using graph_test::StorageRecord;
using graph_test::store_after_crash;
using graph_test::SyncCounts;

// Chunk sizes and durability, seen as the synchronisations each operation
// makes: a barrier commit per file-node chunk and one full commit at the
// end; a full commit per 1000 other records.
TEST(StoreDurability, EachBatchCommitsItsChunksAtItsLevel) {
  auto record = std::make_shared<StorageRecord>();
  auto store = counted_store(record);
  ASSERT_TRUE(store);

  auto syncs_of = [&](auto&& operation) {
    SyncCounts before = record->syncs;
    EXPECT_TRUE(operation());
    return SyncCounts{record->syncs.barrier - before.barrier, record->syncs.full - before.full};
  };
  SyncCounts one_chunk = syncs_of([&] { return store->put_file_nodes_batch(numbered_nodes(1)); });
  ASSERT_GT(one_chunk.barrier, 0);
  ASSERT_GT(one_chunk.full, 0);
  const int full_commit = one_chunk.full;  // the closing empty commit
  EXPECT_EQ(syncs_of([&] { return store->put_file_nodes_batch(numbered_nodes(5001)); }),
            (SyncCounts{2 * one_chunk.barrier, full_commit}));
  EXPECT_EQ(syncs_of([&] { return store->put_file_nodes_batch({}); }), (SyncCounts{0, 0}));

  std::vector<graph::Edge> edges;
  for (int i = 0; i < 1001; ++i) edges.push_back(edge("s", fmt::format("t{}", i)));
  EXPECT_EQ(syncs_of([&] { return store->put_edges_batch(edges); }), (SyncCounts{0, 2 * full_commit}));
  std::vector<graph::DirectoryNode> dirs(1000);
  for (std::size_t i = 0; i < dirs.size(); ++i) dirs[i].id = fmt::format("d{}", i);
  EXPECT_EQ(syncs_of([&] { return store->put_dir_nodes_batch(dirs); }), (SyncCounts{0, full_commit}));
  EXPECT_EQ(syncs_of([&] { return store->put_clusters_batch({}); }), (SyncCounts{0, 0}));
  EXPECT_EQ(syncs_of([&] { return store->put_user_decision(decision("r", 1)); }),
            (SyncCounts{0, full_commit}));
  EXPECT_EQ(syncs_of([&] { return store->save_scan_checkpoint("/r", {}); }),
            (SyncCounts{0, full_commit}));
  EXPECT_EQ(syncs_of([&] { return store->clear_all(); }), (SyncCounts{0, full_commit}));
  EXPECT_EQ(*store->stats(), (graph::StoreStats{0, 0, 0, 0}));
  // Nothing left to remove: nothing committed, nothing synchronised.
  EXPECT_EQ(syncs_of([&] { return store->clear_all(); }), (SyncCounts{0, 0}));
  EXPECT_EQ(*store->stats(), (graph::StoreStats{0, 0, 0, 0}));
}

// A staged write synchronises only where the batch ends (or not at all when
// deferred) and still commits every chunk: progress sees each, and later
// transactions see every record.
TEST(StoreDurability, WeakerBatchesSynchroniseOnlyTheirLastCommit) {
  auto record = std::make_shared<StorageRecord>();
  auto store = counted_store(record);
  ASSERT_TRUE(store);
  auto syncs_of = [&](auto&& operation) {
    SyncCounts before = record->syncs;
    EXPECT_TRUE(operation());
    return SyncCounts{record->syncs.barrier - before.barrier, record->syncs.full - before.full};
  };
  const int full_commit = syncs_of([&] { return store->put_edges_batch(std::vector{edge("x", "y")}); }).full;
  ASSERT_GT(full_commit, 0);

  std::vector<std::uint64_t> seen;
  graph::BatchWrite last_only = batch_write(graph::BatchOrder::Key, graph::BatchSync::LastOnly,
                                            [&](std::uint64_t written) { seen.push_back(written); });
  std::vector<graph::Edge> edges;
  for (int i = 0; i < 2500; ++i) edges.push_back(edge("s", fmt::format("t{:04}", i)));
  EXPECT_EQ(syncs_of([&] { return store->put_edges_batch(edges, last_only); }), (SyncCounts{0, full_commit}));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1000, 2000, 2500}));
  seen.clear();
  EXPECT_EQ(syncs_of([&] { return store->put_file_nodes_batch(numbered_nodes(12000), last_only); }),
            (SyncCounts{0, full_commit}));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{5000, 10000, 12000}));

  graph::BatchWrite deferred = batch_write(graph::BatchOrder::Key, graph::BatchSync::Deferred);
  std::vector<graph::DirectoryNode> dirs(1500);
  for (std::size_t i = 0; i < dirs.size(); ++i) dirs[i].id = fmt::format("d{}", i);
  EXPECT_EQ(syncs_of([&] { return store->put_dir_nodes_batch(dirs, deferred); }), (SyncCounts{0, 0}));
  EXPECT_EQ(syncs_of([&] { return store->put_file_nodes_batch(numbered_nodes(3), deferred); }), (SyncCounts{0, 0}));
  EXPECT_EQ(syncs_of([&] { return store->save_scan_checkpoint("/r", {}, graph::BatchSync::Deferred); }),
            (SyncCounts{0, 0}));
  EXPECT_EQ(syncs_of([&] { return store->save_scan_checkpoint("/r", {}, graph::BatchSync::LastOnly); }),
            (SyncCounts{0, full_commit}));
  EXPECT_EQ(*store->stats(), (graph::StoreStats{12000, 1500, 0, 2501}));
}

// A deferred batch may put several chunks in one transaction: it stores
// what a batch committing each chunk stores, tells its progress at each
// commit, and a stop or a chunk that cannot be encoded in the middle of a
// transaction still keeps every chunk before it.
TEST_F(Store, DeferredBatchesCommitSeveralChunksAtOnce) {
  std::vector<std::uint64_t> seen;
  graph::BatchWrite grouped = batch_write(graph::BatchOrder::Key, graph::BatchSync::Deferred,
                                          [&](std::uint64_t written) { seen.push_back(written); });
  grouped.chunks_per_commit = 2;
  const graph::BatchWrite each = batch_write(graph::BatchOrder::Key, graph::BatchSync::Deferred);

  auto nodes = numbered_nodes(12001);
  std::reverse(nodes.begin(), nodes.end());
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].blake3_hash = fmt::format("h{}", i % 7000);
  std::vector<graph::Edge> edges;
  for (int i = 0; i < 2500; ++i) edges.push_back(edge("s", fmt::format("t{:04}", (i * 7) % 2500)));
  ASSERT_TRUE(store().put_file_nodes_batch(nodes, each));
  ASSERT_TRUE(store().put_edges_batch(edges, each));
  const auto tables = {"file_nodes", "hash_index", "edges"};
  std::vector<std::vector<std::pair<std::string, std::string>>> one_by_one;
  for (const char* table : tables) one_by_one.push_back(dump(store(), table));

  ASSERT_TRUE(store().clear_all());
  ASSERT_TRUE(store().put_file_nodes_batch(nodes, grouped));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{10000, 12001}));
  seen.clear();
  ASSERT_TRUE(store().put_edges_batch(edges, grouped));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2000, 2500}));
  std::size_t t = 0;
  for (const char* table : tables) EXPECT_EQ(dump(store(), table), one_by_one[t++]) << table;

  // Stopped before the second chunk, while the first is still open.
  ASSERT_TRUE(store().clear_all());
  seen.clear();
  int calls = 0;
  auto stopped = store().put_file_nodes_batch_cancelable(nodes, [&] { return ++calls == 2; }, grouped);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::Cancelled);
  EXPECT_EQ(*store().file_node_count(), 5000u);
  EXPECT_EQ(seen, std::vector<std::uint64_t>{5000});

  // A chunk that cannot be encoded, the chunk before it in the same
  // transaction.
  std::vector<graph::ClusterNode> clusters(2500);
  for (std::size_t i = 0; i < clusters.size(); ++i) clusters[i].id = fmt::format("c{:04}", i);
  clusters[1500].confidence = std::numeric_limits<double>::quiet_NaN();
  grouped.chunks_per_commit = 4;
  auto refused = store().put_clusters_batch(clusters, grouped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Serialization);
  EXPECT_EQ(*store().cluster_count(), 1000u);
}

// Edges made on demand from their ends store what the same edges given
// whole store: the same key order (ends whose joined texts tie, or where
// one end is a prefix of another, included) and, for equal keys, the same
// edge last.
TEST_F(Store, EdgesMadeFromTheirEndsStoreWhatTheEdgesStore) {
  const std::vector<std::string> ends = {"a", "a:b", "ab", "a:", "b", "", ":c", "b:c", "c"};
  std::vector<graph::Edge> edges(2500);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edges[i] = {ends[(i * 7) % ends.size()], ends[(i / 3) % ends.size()] + (i % 5 == 0 ? fmt::format("{}", i % 40) : ""),
                graph::EdgeType::TemporallyAssociatedWith, static_cast<double>(i), {fmt::format("e{}", i)}};
  }
  ASSERT_TRUE(store().put_edges_batch(edges, graph::BatchOrder::Key));
  const auto whole = dump(store(), "edges");
  ASSERT_TRUE(store().clear_all());

  graph::EdgeSource source;
  source.count = edges.size();
  source.type = graph::EdgeType::TemporallyAssociatedWith;
  source.source = [&](std::size_t i) { return std::string_view(edges[i].source); };
  source.target = [&](std::size_t i) { return std::string_view(edges[i].target); };
  source.make = [&](std::size_t i, graph::Edge& edge) { edge = edges[i]; };
  // Encoded whole when made, or its chunks past the first encoded as they
  // are written.
  for (std::size_t ahead : {256, 1}) {
    source.chunks_encoded_ahead = ahead;
    const graph::EncodedBatch made = graph::encode_batch(source, graph::BatchOrder::Key);
    EXPECT_EQ(made.size(), edges.size());
    ASSERT_TRUE(store().put_encoded(made, batch_write(graph::BatchOrder::Key, graph::BatchSync::LastOnly)));
    EXPECT_EQ(dump(store(), "edges"), whole) << ahead;
    ASSERT_TRUE(store().clear_all());
  }
  EXPECT_GT(whole.size(), 100u);

  // Made as it is written, an edge that cannot be encoded fails the write
  // at its chunk; the chunks before it are stored.
  source.make = [&](std::size_t i, graph::Edge& edge) {
    edge = {fmt::format("e{:04}", i), "t", graph::EdgeType::TemporallyAssociatedWith, 1.0, {}};
    if (i == 2200) edge.evidence = {"\xff"};
  };
  for (std::size_t ahead : {256, 1}) {
    source.chunks_encoded_ahead = ahead;
    graph::EncodedBatch broken = graph::encode_batch(source, graph::BatchOrder::Input);
    auto put = store().put_encoded(broken, batch_write(graph::BatchOrder::Input, graph::BatchSync::LastOnly));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, Kind::Serialization);
    EXPECT_EQ(*store().edge_count(), 2000u) << ahead;
    ASSERT_TRUE(store().clear_all());
  }

  // A stop heard while the batch is made leaves it failed as cancelled:
  // writing it stores nothing.
  source.chunks_encoded_ahead = 256;
  source.stop = [] { return true; };
  graph::EncodedBatch stopped = graph::encode_batch(source, graph::BatchOrder::Input);
  auto put = store().put_encoded(stopped, batch_write(graph::BatchOrder::Input, graph::BatchSync::LastOnly));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, Kind::Cancelled);
  EXPECT_EQ(*store().edge_count(), 0u);
}

// A file-node batch made ready ahead (its first two chunks encoded by its
// constructor, the others while it is written) stores what the same nodes
// given straight to the store do, and stops between chunks alike.
TEST(StoreFileNodeBatch, WritesWhatTheNodesWrittenStraightWrite) {
  auto nodes = numbered_nodes(12001);
  std::reverse(nodes.begin(), nodes.end());
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].blake3_hash = fmt::format("h{}", i % 5000);
  nodes.push_back(file_node("n00007", "h-last"));
  const graph::BatchWrite how = batch_write(graph::BatchOrder::Key, graph::BatchSync::Deferred);
  auto straight = counted_store(std::make_shared<StorageRecord>());
  auto ahead = counted_store(std::make_shared<StorageRecord>());
  ASSERT_TRUE(straight && ahead);
  ASSERT_TRUE(straight->put_file_nodes_batch(nodes, how));
  graph::FileNodeBatch batch(nodes, graph::BatchOrder::Key);
  EXPECT_EQ(batch.size(), nodes.size());
  std::vector<std::uint64_t> seen;
  graph::BatchWrite counted = how;
  counted.progress = [&](std::uint64_t written) { seen.push_back(written); };
  ASSERT_TRUE(ahead->put_file_nodes_batch_cancelable(batch, {}, counted));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{5000, 10000, 12002}));
  for (const char* table : {"file_nodes", "hash_index"}) {
    EXPECT_EQ(dump(*ahead, table), dump(*straight, table)) << table;
  }
  EXPECT_EQ(ahead->get_file_node("n00007")->blake3_hash, "h-last");

  // Made from a source, the nodes of a chunk exist only once it is
  // encoded, two chunks at a time, and the store ends up the same.
  std::atomic<std::size_t> made = 0;
  graph::FileNodeSource source;
  source.count = nodes.size();
  source.id = [&](std::size_t i) { return std::string_view(nodes[i].id); };
  source.hash = [&](std::size_t i) { return std::optional<std::string_view>(*nodes[i].blake3_hash); };
  source.make = [&](std::size_t i, graph::FileNode& node) {
    ++made;
    node = nodes[i];
  };
  graph::FileNodeBatch from_source(std::move(source), graph::BatchOrder::Key);
  EXPECT_EQ(made.load(), 10000u);
  auto sourced = counted_store(std::make_shared<StorageRecord>());
  ASSERT_TRUE(sourced);
  ASSERT_TRUE(sourced->put_file_nodes_batch_cancelable(from_source, {}, how));
  EXPECT_EQ(made.load(), nodes.size());
  for (const char* table : {"file_nodes", "hash_index"}) {
    EXPECT_EQ(dump(*sourced, table), dump(*straight, table)) << table;
  }

  auto stopped = counted_store(std::make_shared<StorageRecord>());
  ASSERT_TRUE(stopped);
  graph::FileNodeBatch again(nodes, graph::BatchOrder::Key);
  int calls = 0;
  auto put = stopped->put_file_nodes_batch_cancelable(again, [&] { return ++calls == 3; }, how);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, Kind::Cancelled);
  EXPECT_EQ(*stopped->file_node_count(), 9999u);  // two chunks, one of them holding n00007 twice
}

// Deferred commits synchronise nothing; the empty durable commit of
// make_durable brings them all to the disk: a crash after it keeps every
// record they wrote.
TEST(StoreDurability, MakeDurableBringsDeferredCommitsToTheDisk) {
  auto record = std::make_shared<StorageRecord>();
  auto store = counted_store(record);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->make_durable());
  const SyncCounts start = record->syncs;
  const graph::BatchWrite deferred = batch_write(graph::BatchOrder::Key, graph::BatchSync::Deferred);
  std::vector<graph::Edge> edges;
  for (int i = 0; i < 1500; ++i) edges.push_back(edge("s", fmt::format("t{:04}", i)));
  ASSERT_TRUE(store->put_file_nodes_batch(numbered_nodes(6000), deferred));
  ASSERT_TRUE(store->put_edges_batch(edges, deferred));
  std::vector<graph::CheckpointEntry> entries = {{"a", 1, 2, 3, "h1", false}};
  ASSERT_TRUE(store->save_scan_checkpoint("/r", entries, graph::BatchSync::Deferred));
  EXPECT_EQ(record->syncs, start);

  ASSERT_TRUE(store->make_durable());
  EXPECT_EQ(record->syncs.barrier, start.barrier);
  EXPECT_GT(record->syncs.full, start.full);
  auto crashed = store_after_crash(*record);
  ASSERT_TRUE(crashed);
  EXPECT_EQ(*crashed->stats(), (graph::StoreStats{6000, 0, 0, 1500}));
  EXPECT_EQ(dump(*crashed, "hash_index"), dump(*store, "hash_index"));
  EXPECT_EQ(crashed->load_scan_checkpoint("/r").value(), entries);
}

}  // namespace
