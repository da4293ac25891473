// The graph store's bulk path: 100,000 and 1,000,000 file nodes written
// through the chunked batch write (with the hash index) and listed back,
// beside the JSON work alone, so that the share of JSON in each can be read
// off.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/record_json.h"
#include "graph/store.h"
#include "sample_node.h"

namespace {

constexpr int kNodes = 1'000'000;

// Random node ids, as a scan makes them; one hash in ten is shared by two
// files, as duplicates are.
graph::FileNode sample_node(int i) {
  graph::FileNode node = graph_bench::sample_node(i);
  node.id = graph::new_node_id();
  node.blake3_hash = std::to_string(i - i % 10 + (i % 10 == 1 ? 0 : i % 10)) + std::string(58, 'a');
  return node;
}

const std::vector<graph::FileNode>& nodes() {
  static const std::vector<graph::FileNode> all = [] {
    std::vector<graph::FileNode> made;
    made.reserve(kNodes);
    for (int i = 0; i < kNodes; ++i) made.push_back(sample_node(i));
    return made;
  }();
  return all;
}

std::filesystem::path bench_db() {
  return std::filesystem::temp_directory_path() /
         ("vd_store_bench_" + std::to_string(::getpid()) + ".vorn");
}

void remove_db(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(graph::lock_file_path(path));
}

graph::GraphStore open_fresh(const std::filesystem::path& path) {
  remove_db(path);
  auto store = graph::GraphStore::open_with_waiter(path, std::chrono::seconds(0), {});
  if (!store) throw std::runtime_error(store.error().message());
  return std::move(*store);
}

// The first `state.range(0)` sample nodes.
std::span<const graph::FileNode> first_nodes(const benchmark::State& state) {
  return std::span(nodes()).first(static_cast<std::size_t>(state.range(0)));
}

void BM_StorePutFileNodes(benchmark::State& state) {
  auto all = first_nodes(state);
  auto path = bench_db();
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<graph::GraphStore> store(open_fresh(path));
    state.ResumeTiming();
    auto put = store->put_file_nodes_batch(all);
    if (!put) state.SkipWithError(put.error().message().c_str());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StorePutFileNodes)->Arg(100'000)->Arg(kNodes)->Unit(benchmark::kMillisecond)->Iterations(2);

// A store holding the given nodes, removed when dropped.
class FilledStore {
 public:
  explicit FilledStore(std::span<const graph::FileNode> nodes)
      : path_(bench_db()), store_(open_fresh(path_)) {
    if (auto put = store_->put_file_nodes_batch(nodes); !put) {
      throw std::runtime_error(put.error().message());
    }
  }
  ~FilledStore() {
    store_.reset();
    remove_db(path_);
  }
  const graph::GraphStore& operator*() const { return *store_; }

 private:
  std::filesystem::path path_;
  std::optional<graph::GraphStore> store_;
};

void BM_StoreListFileNodes(benchmark::State& state) {
  FilledStore store(first_nodes(state));
  for (auto _ : state) {
    auto listed = (*store).list_file_nodes();
    if (!listed || listed->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StoreListFileNodes)->Arg(100'000)->Arg(kNodes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The clusters of a tree whose files were all written within minutes: one
// temporal cluster of every file and a duplicate cluster per hundred files,
// listed whole (a string per member id, range 0 = 0) or with the member ids
// as views (1).
void BM_StoreListClusters(benchmark::State& state) {
  const auto path = bench_db();
  std::optional<graph::GraphStore> store(open_fresh(path));
  std::vector<graph::ClusterNode> clusters(1 + kNodes / 100);
  for (graph::ClusterNode& cluster : clusters) cluster.id = graph::new_node_id();
  clusters[0].cluster_type = graph::ClusterType::TemporalGroup;
  for (const graph::FileNode& node : nodes()) clusters[0].members.push_back(node.id);
  for (std::size_t i = 1; i < clusters.size(); ++i) {
    clusters[i].members = {nodes()[i * 100 - 100].id, nodes()[i * 100 - 99].id};
  }
  if (auto put = store->put_clusters_batch(clusters, graph::BatchOrder::Key); !put) {
    state.SkipWithError(put.error().message().c_str());
  }
  clusters = {};
  const bool views = state.range(0) == 1;
  for (auto _ : state) {
    std::size_t listed = 0;
    if (views) {
      auto got = store->list_cluster_views();
      listed = got ? got->size() : 0;
      benchmark::DoNotOptimize(got);
    } else {
      auto got = store->list_clusters();
      listed = got ? got->size() : 0;
      benchmark::DoNotOptimize(got);
    }
    if (listed != 1 + kNodes / 100) {
      state.SkipWithError("listing failed");
      break;
    }
  }
  store.reset();
  remove_db(path);
}
BENCHMARK(BM_StoreListClusters)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The engine's part of a listing: walking the table's entries.
void BM_StoreCountFileNodes(benchmark::State& state) {
  FilledStore store(nodes());
  for (auto _ : state) {
    auto count = (*store).file_node_count();
    if (!count || *count != static_cast<std::uint64_t>(kNodes)) {
      state.SkipWithError("count failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_StoreCountFileNodes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The JSON part of the two operations alone.
void BM_JsonWriteFileNodes(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    for (const auto& node : nodes()) {
      out.clear();
      benchmark::DoNotOptimize(graph::write_json(out, node));
    }
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_JsonWriteFileNodes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JsonReadFileNodes(benchmark::State& state) {
  std::vector<std::string> texts;
  texts.reserve(kNodes);
  for (const auto& node : nodes()) {
    std::string out;
    (void)graph::write_json(out, node);
    texts.push_back(std::move(out));
  }
  for (auto _ : state) {
    std::vector<graph::FileNode> read;
    read.reserve(texts.size());  // as the listing does
    for (const auto& text : texts) read.push_back(*graph::read_file_node(text));
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_JsonReadFileNodes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
