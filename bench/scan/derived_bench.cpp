// Temporal clusters, project detection and migration artifacts over a
// synthetic tree: 40 files per folder, three folders deep, project markers in
// one folder of four, modification times in bursts of 50 files.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "scan/detect/project.h"
#include "scan/detect/temporal.h"

namespace {

// Every field follows from the index alone, so all three benchmarks and every run see the same
// nodes. Node 161 falls in folder 4 (161 / 40) at position 1, so it becomes
// /home/me/data/a0/b0/c4/package.json.
std::vector<graph::FileNode> make_nodes(std::size_t count) {
  static const char* kNames[] = {"Cargo.toml", "package.json", "pyproject.toml", "requirements.txt"};
  static const char* kExtensions[] = {"rs", "js", "py", "txt", "jpg"};
  std::vector<graph::FileNode> nodes(count);
  for (std::size_t i = 0; i < count; ++i) {
    graph::FileNode& n = nodes[i];
    std::size_t folder = i / 40;
    // The folder number is split in base 20 so that each b level holds 20 c folders: folder 8421
    // gives a21/b1/c1.
    std::string dir = fmt::format("/home/me/data/a{}/b{}/c{}", folder / 400, folder / 20 % 20, folder % 20);
    if (folder % 7 == 0) dir += "/Backup";
    // The first four positions of a marker folder take one marker name each, directly in the
    // folder; all other files go below src. Marker nodes keep their default extension.
    if (i % 40 < 4 && folder % 4 == 0) {
      n.path = dir + "/" + kNames[i % 4];
    } else {
      const char* ext = kExtensions[i % 5];
      n.path = fmt::format("{}/src/file{}.{}", dir, i, ext);
      n.extension = ext;
    }
    n.id = fmt::format("node-{}", i);
    n.size = 1000 + i % 4096;
    // Bursts of 50 files a minute apart, bursts two days apart, shuffled
    // against walk order.
    std::size_t slot = (i * 7919) % count;
    // The multiplier shares no factor with the counts used below, so each slot is taken exactly
    // once and the bursts stay full. Slot 123 is burst 2, minute 23: 345,600 + 1,380 seconds after
    // the base.
    n.modified_at = {1'600'000'000 + static_cast<std::int64_t>(slot / 50) * 172'800 +
                         static_cast<std::int64_t>(slot % 50) * 60,
                     0};
  }
  return nodes;
}

void BM_TemporalClusters(benchmark::State& state) {
  // The nodes are built before the loop, so only detection is timed.
  auto nodes = make_nodes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DetectProjects(benchmark::State& state) {
  auto nodes = make_nodes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = scan::project::detect_projects(nodes, "/home/me", "vol");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MigrationArtifacts(benchmark::State& state) {
  auto nodes = make_nodes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = scan::project::detect_migration_artifacts(nodes);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_TemporalClusters)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectProjects)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MigrationArtifacts)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
