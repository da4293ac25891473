// What the derived stages cost in the graph store on a freshly copied tree:
// 100,000 files modified within seconds of each other form one temporal
// cluster of 100,000 members and 99,999 edges. Detection alone, the cluster
// write alone and the edge write alone, so the share of each can be read off.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/records.h"
#include "graph/store.h"
#include "scan/detect/temporal.h"

namespace {

constexpr int kNodes = 100'000;

const std::vector<graph::FileNode>& burst_nodes() {
  static const std::vector<graph::FileNode> all = [] {
    std::vector<graph::FileNode> made(kNodes);
    for (int i = 0; i < kNodes; ++i) {
      graph::FileNode& n = made[static_cast<std::size_t>(i)];
      n.id = graph::new_node_id();
      n.path = fmt::format("/home/me/tree/d{:02}/e{:02}/f{}.bin", i % 97, i / 97 % 31, i);
      n.relative_path = n.path.native().substr(14);
      n.size = 1000 + static_cast<std::uint64_t>(i);
      n.modified_at = {1'700'000'000 + i / 2'000, static_cast<std::uint32_t>(i) * 7'919 % 1'000'000'000};
    }
    return made;
  }();
  return all;
}

std::filesystem::path bench_db() {
  return std::filesystem::temp_directory_path() / fmt::format("vd_persist_bench_{}.vorn", ::getpid());
}

std::optional<graph::GraphStore> open_fresh(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(graph::lock_file_path(path));
  auto store = graph::GraphStore::open_with_waiter(path, std::chrono::seconds(0), {});
  if (!store) throw std::runtime_error(store.error().message());
  return std::move(*store);
}

void BM_TemporalDetectBurst(benchmark::State& state) {
  const auto& nodes = burst_nodes();
  for (auto _ : state) {
    auto r = scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_TemporalDetectBurst)->Unit(benchmark::kMillisecond);

// range(0): 0 writes the cluster, 1 the edges.
void BM_TemporalPersistBurst(benchmark::State& state) {
  auto result = scan::temporal::detect_temporal_clusters(burst_nodes(), scan::temporal::kPipelineConfig);
  if (result.clusters.size() != 1) state.SkipWithError("expected one temporal cluster");
  auto path = bench_db();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_fresh(path);
    state.ResumeTiming();
    auto put = state.range(0) == 0 ? store->put_clusters_batch(result.clusters) : store->put_edges_batch(result.edges);
    if (!put) state.SkipWithError(put.error().message().c_str());
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  std::filesystem::remove(graph::lock_file_path(path));
  state.SetLabel(state.range(0) == 0 ? "one cluster of 100,000 members" : "99,999 edges");
}
BENCHMARK(BM_TemporalPersistBurst)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
