// The models census over a store of many copies: one pass with the duplicate
// marking through a path map, against the same marking done by a linear
// search of the items for each copy (the quadratic form it replaces).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <unordered_map>

#include "kit/path_text.h"
#include "packs/models_pack.h"

namespace {

const kit::Timestamp kNow{1'800'000'000, 0};

// Every tenth node is a new model; the nine after it are copies of it in
// other folders. Ages spread over the tiers.
std::vector<graph::FileNode> copies_store(int count, int model_every = 1) {
  std::vector<graph::FileNode> nodes;
  nodes.reserve(count);
  for (int i = 0; i < count; ++i) {
    graph::FileNode n;
    n.path = i % model_every == 0
                 ? fmt::format("/home/u/Models/gguf/set-{}/copy-{}/model-{}.gguf", i % 10, i / 10 % 97, i / 10)
                 : fmt::format("/home/u/Documents/set-{}/doc-{}.pdf", i % 10, i);
    n.allocated_size = 1 << 20;
    n.blake3_hash = fmt::format("{:064x}", i / 10);
    n.modified_at = kit::Timestamp{kNow.seconds - (i % 400) * 86'400, 0};
    n.volume_id.assign(1, 'v');
    nodes.push_back(std::move(n));
  }
  return nodes;
}

void BM_ModelsCensus(benchmark::State& state) {
  const auto nodes = copies_store(static_cast<int>(state.range(0)));
  const std::vector<std::filesystem::path> roots = {"/home/u/.ollama/models", "/home/u/Models/gguf"};
  for (auto _ : state) {
    auto census = packs::models::models_census_from_nodes(nodes, roots, kNow, {}, {"kvr"});
    benchmark::DoNotOptimize(census);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ModelsCensus)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A graph of documents with one model file in ten.
void BM_ModelsCensusMixedGraph(benchmark::State& state) {
  const auto nodes = copies_store(static_cast<int>(state.range(0)), 10);
  const std::vector<std::filesystem::path> roots = {"/home/u/.ollama/models", "/home/u/Models/gguf"};
  for (auto _ : state) {
    auto census = packs::models::models_census_from_nodes(nodes, roots, kNow, {}, {"kvr"});
    benchmark::DoNotOptimize(census);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ModelsCensusMixedGraph)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The marking step alone, done by a linear search for each later copy.
void BM_DuplicateMarkingByLinearSearch(benchmark::State& state) {
  const auto nodes = copies_store(static_cast<int>(state.range(0)));
  const std::vector<std::filesystem::path> roots = {"/home/u/Models/gguf"};
  const auto base = packs::models::models_census_from_nodes(nodes, roots, kNow, {}, {});
  for (auto _ : state) {
    auto items = base.items;
    std::unordered_map<std::string, std::vector<std::size_t>> by_key;
    for (std::size_t i = 0; i < nodes.size(); ++i) by_key[items[i].identity_key].push_back(i);
    for (const auto& [key, numbers] : by_key) {
      for (std::size_t k = 1; k < numbers.size(); ++k) {
        for (auto& item : items) {
          if (kit::compare_paths(item.path.native(), nodes[numbers[k]].path.native()) == std::strong_ordering::equal) {
            item.tier = packs::models::ModelTier::Dup;
            item.reason = fmt::format("duplicate of {}", nodes[numbers[0]].path.native());
            break;
          }
        }
      }
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DuplicateMarkingByLinearSearch)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
