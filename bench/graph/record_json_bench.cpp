// Writing and reading file-node JSON as the store does for every node.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "graph/record_json.h"
#include "sample_node.h"

namespace {

// Times the JSON writer and reader on 1000 sample nodes, all prepared before the timed loop. The
// write half reuses one string, cleared before each node, while the read half parses texts
// produced by the same writer, so both cover the same JSON.
void BM_WriteFileNode(benchmark::State& state) {
  std::vector<graph::FileNode> nodes;
  for (int i = 0; i < 1000; ++i) nodes.push_back(graph_bench::sample_node(i));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& node : nodes) {
      out.clear();
      benchmark::DoNotOptimize(graph::write_json(out, node));
      bytes += out.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  // The sum already runs over every iteration, so unlike the item count it is not multiplied by
  // the iteration count.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteFileNode);

void BM_ReadFileNode(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    std::string out;
    (void)graph::write_json(out, graph_bench::sample_node(i));
    texts.push_back(out);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto node = graph::read_file_node(text);
      benchmark::DoNotOptimize(node);
      bytes += text.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ReadFileNode);

}  // namespace
