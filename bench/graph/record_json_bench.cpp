// Writing and reading file-node JSON as the store does for every node.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "graph/record_json.h"

namespace {

graph::FileNode sample_node(int i) {
  graph::FileNode node;
  node.id = "6f0c2a9e-3b1d-4f7a-9c55-" + std::to_string(100000000000 + i);
  node.path = "/Volumes/Archive/Projects/2023/client-work/final_renders/shot_" + std::to_string(i) + ".mov";
  node.relative_path = "Projects/2023/client-work/final_renders/shot_" + std::to_string(i) + ".mov";
  node.size = 123456789 + i;
  node.allocated_size = 123457536;
  node.blake3_hash = std::string(64, 'a');
  node.mime_type = "video/quicktime";
  node.created_at = kit::Timestamp{1700000000, 250000000};
  node.modified_at = kit::Timestamp{1700000100, 0};
  node.extension = "mov";
  node.filename_tokens = {"shot", std::to_string(i), "mov"};
  node.volume_id = "root-Archive";
  return node;
}

void BM_WriteFileNode(benchmark::State& state) {
  std::vector<graph::FileNode> nodes;
  for (int i = 0; i < 1000; ++i) nodes.push_back(sample_node(i));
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
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteFileNode);

void BM_ReadFileNode(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 1000; ++i) {
    std::string out;
    (void)graph::write_json(out, sample_node(i));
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
