// The photos and inbox censuses over a large node list (one walk each), and
// the photos Move plan made from it into a destination that does not exist.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "packs/inbox_pack.h"
#include "packs/photos_pack.h"

namespace {

constexpr const char* kExtensions[] = {"jpg", "CR2", "mov", "pdf", "txt", "zip", "py", "heic"};

std::vector<graph::FileNode> big_node_list(int count) {
  std::vector<graph::FileNode> nodes;
  nodes.reserve(count);
  const kit::Timestamp old = *kit::parse_rfc3339("2021-05-04T00:00:00Z");
  for (int i = 0; i < count; ++i) {
    graph::FileNode n;
    const char* extension = kExtensions[i % 8];
    const char* folder = i % 5 == 0 ? "Downloads" : (i % 7 == 0 ? "Pictures.photoslibrary/originals" : "Work");
    n.path = fmt::format("/home/ana/{}/p{}/file-{}.{}", folder, i % 300, i, extension);
    n.extension = extension;
    n.size = 4096 + i;
    n.allocated_size = 8192;
    n.modified_at = old;
    n.volume_id = "vol";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

const kit::Timestamp kNow = *kit::parse_rfc3339("2026-12-13T00:00:00Z");

void BM_PhotosCensus(benchmark::State& state) {
  const auto nodes = big_node_list(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(packs::photos::photos_census_from_nodes(nodes, kNow));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PhotosCensus)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_InboxCensus(benchmark::State& state) {
  const auto nodes = big_node_list(static_cast<int>(state.range(0)));
  const std::vector<std::filesystem::path> roots = {"/home/ana/Downloads", "/home/ana/Desktop"};
  for (auto _ : state) benchmark::DoNotOptimize(packs::inbox::inbox_census_from_nodes(nodes, roots, kNow));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InboxCensus)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PhotosPlan(benchmark::State& state) {
  const auto census = packs::photos::photos_census_from_nodes(big_node_list(static_cast<int>(state.range(0))), kNow);
  for (auto _ : state) {
    benchmark::DoNotOptimize(packs::photos::generate_photos_structure_plan(census, "/nonexistent-vd-bench-dest",
                                                                           std::nullopt, "vol", std::nullopt));
  }
  state.SetItemsProcessed(state.iterations() * census.items.size());
}
BENCHMARK(BM_PhotosPlan)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
