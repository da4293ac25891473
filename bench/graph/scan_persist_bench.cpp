// The two graph writes a scan makes right after its per-file pass, on a
// fresh database as the scan's staged one is: the checkpoint of every file's
// hash, committed without synchronisation, then the file nodes with their
// content-hash index, in key order with only the last commit synchronised. 50,000 files shaped like those of a
// generated scan tree (random ids, about one file in six a copy).
//
// VD_BENCH_NODES_DB=PATH takes the file nodes of an earlier scan's database
// instead, to profile the writes on a real tree.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph/store.h"

namespace {

constexpr int kFiles = 50'000;

std::string random_hex(std::mt19937_64& random) {
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", random(), random(), random(), random());
}

std::vector<graph::FileNode> generated_nodes() {
  static constexpr const char* kExtensions[] = {"json", "txt", "bin", "md", "csv", "png", "jpg"};
  static constexpr const char* kMimes[] = {"application/json", "text/plain", "application/octet-stream",
                                           "text/markdown", "text/csv", "image/png", "image/jpeg"};
  std::mt19937_64 random(7);
  std::vector<graph::FileNode> made(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    graph::FileNode& node = made[static_cast<std::size_t>(i)];
    const int kind = i % 7;
    const bool copy = i % 6 == 5;
    node.id = graph::new_node_id();
    node.relative_path = fmt::format("d{:02}/e{:02}/{}{}.{}", i % 89, i / 89 % 23, copy ? "copy" : "f", i, kExtensions[kind]);
    node.path = "/var/tmp/vd-scan-bench/tree-50000-img5000/" + node.relative_path;
    node.size = 1000 + static_cast<std::uint64_t>(i) * 37 % 90'000;
    node.allocated_size = (node.size + 4095) / 4096 * 4096;
    node.blake3_hash = copy ? *made[static_cast<std::size_t>(i) / 2].blake3_hash : random_hex(random);
    if (kind >= 5) node.perceptual_hash = fmt::format("{:016x}", random());
    node.mime_type = kMimes[kind];
    node.created_at = kit::Timestamp{1'765'000'000 + i / 1000, static_cast<std::uint32_t>(i) * 7'919 % 1'000'000'000};
    node.modified_at = kit::Timestamp{1'765'000'000 + i / 1000, static_cast<std::uint32_t>(i) * 7'907 % 1'000'000'000};
    node.extension = kExtensions[kind];
    node.filename_tokens = {fmt::format("{}{}", copy ? "copy" : "f", i), kExtensions[kind]};
    node.volume_id = "root-var-tmp-vd-scan-bench-tree-50000-img5000";
  }
  return made;
}

const std::vector<graph::FileNode>& nodes() {
  static const std::vector<graph::FileNode> all = [] {
    const char* from = std::getenv("VD_BENCH_NODES_DB");
    if (!from) return generated_nodes();
    auto store = graph::GraphStore::open_with_waiter(from, std::chrono::seconds(0), {});
    if (!store) throw std::runtime_error(store.error().message());
    auto listed = store->list_file_nodes();
    if (!listed) throw std::runtime_error(listed.error().message());
    return std::move(*listed);
  }();
  return all;
}

// As the scan pipeline makes them: one entry per hashed file, in file order.
std::vector<graph::CheckpointEntry> checkpoint_entries() {
  std::vector<graph::CheckpointEntry> entries;
  for (const auto& node : nodes()) {
    if (!node.blake3_hash) continue;
    entries.push_back({node.relative_path, node.modified_at.seconds, node.modified_at.nanos, node.size,
                       *node.blake3_hash, node.blake3_hash_is_sampled});
  }
  return entries;
}

std::filesystem::path bench_db() {
  return std::filesystem::temp_directory_path() / fmt::format("vd_scan_persist_bench_{}.vorn", ::getpid());
}

void remove_db(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(graph::lock_file_path(path));
}

std::optional<graph::GraphStore> open_fresh(const std::filesystem::path& path) {
  remove_db(path);
  auto store = graph::GraphStore::open_with_waiter(path, std::chrono::seconds(0), {});
  if (!store) throw std::runtime_error(store.error().message());
  return std::move(*store);
}

// range(0): 1 times the checkpoint, 2 the file nodes, 3 both.
void BM_ScanPersist(benchmark::State& state) {
  const auto& all = nodes();
  const auto entries = checkpoint_entries();
  const bool checkpoint = (state.range(0) & 1) != 0;
  const bool file_nodes = (state.range(0) & 2) != 0;
  const graph::BatchWrite how{graph::BatchOrder::Key, graph::BatchSync::LastOnly, {}, {}};
  auto path = bench_db();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = open_fresh(path);
    if (!checkpoint) {
      if (auto saved = store->save_scan_checkpoint("/tree", entries, graph::BatchSync::Deferred); !saved) state.SkipWithError("checkpoint");
    }
    state.ResumeTiming();
    if (checkpoint) {
      if (auto saved = store->save_scan_checkpoint("/tree", entries, graph::BatchSync::Deferred); !saved) state.SkipWithError("checkpoint");
    }
    if (file_nodes) {
      auto put = store->put_file_nodes_batch_cancelable(all, [] { return false; }, how);
      if (!put) state.SkipWithError(put.error().message().c_str());
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  remove_db(path);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
  state.SetLabel(checkpoint && file_nodes ? "checkpoint + file nodes" : checkpoint ? "checkpoint" : "file nodes");
}
BENCHMARK(BM_ScanPersist)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
