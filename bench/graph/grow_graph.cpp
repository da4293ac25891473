// Makes a large graph for the reader benchmarks out of a scanned one: every
// file and directory node of SOURCE written COPIES times into TARGET, copy k
// with a fresh id and its path under "/copy{k}" (paths that need not exist).
//
//   grow_graph SOURCE TARGET COPIES
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tool_args.h"
#include "graph/store.h"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "grow_graph: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = bench_tool::answer_help(argc, argv, "usage: grow_graph SOURCE TARGET COPIES")) return *status;
  if (argc != 4) return fail("usage: grow_graph SOURCE TARGET COPIES");
  if (!bench_tool::existing_database("grow_graph", argv[1])) return 1;
  const int copies = std::atoi(argv[3]);
  if (copies < 1) return fail("COPIES must be a positive number");
  auto source = graph::GraphStore::open_with_waiter(argv[1], std::chrono::seconds(0), {});
  if (!source) return fail(source.error().message());
  auto target = graph::GraphStore::open_with_waiter(argv[2], std::chrono::seconds(0), {});
  if (!target) return fail(target.error().message());
  const graph::BatchWrite how{graph::BatchOrder::Key, graph::BatchSync::LastOnly, {}, {}};

  auto dirs = source->list_dir_nodes();
  if (!dirs) return fail(dirs.error().message());
  for (int k = 0; k < copies; ++k) {
    std::vector<graph::DirectoryNode> copied = *dirs;
    for (auto& dir : copied) {
      dir.id = graph::new_node_id();
      dir.path = fmt::format("/copy{}{}", k, dir.path.native());
    }
    if (auto put = target->put_dir_nodes_batch(copied, how); !put) return fail(put.error().message());
  }
  for (int k = 0; k < copies; ++k) {
    std::vector<graph::FileNode> copied;
    auto visited = source->visit_file_nodes([&](std::span<graph::FileNode> chunk) {
      for (auto& node : chunk) {
        node.id = graph::new_node_id();
        node.path = fmt::format("/copy{}{}", k, node.path.native());
        copied.push_back(std::move(node));
      }
    });
    if (!visited) return fail(visited.error().message());
    if (auto put = target->put_file_nodes_batch(copied, how); !put) return fail(put.error().message());
    std::fprintf(stderr, "copy %d of %d written\n", k + 1, copies);
  }
  return 0;
}
