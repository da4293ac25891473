// The migration and DJ censuses over a graph of 100,000 file nodes, and the
// Move plans made from them (targets in folders that do not exist).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "packs/dj_pack.h"
#include "packs/migration_pack.h"

namespace {

// Times the migration and DJ packs on the same generated graph: the census over the nodes, and the
// plan built from a finished census. The graph depends only on the index and this fixed current
// time, so file ages do not drift with the clock. Building the graph, and for the plans the census
// too, happens before the timed loop.
const kit::Timestamp kNow = *kit::from_unix(1'800'000'000);

// A tenth of the files lie on migration paths, a tenth are audio, a
// hundredth sit in a device export; a few are classified.
std::vector<graph::FileNode> big_graph(int count) {
  std::vector<graph::FileNode> nodes;
  nodes.reserve(count);
  for (int i = 0; i < count; ++i) {
    graph::FileNode n;
    // Twenty consecutive indexes share a folder number, which the branches wrap at different
    // limits.
    const int folder = i / 20;
    // The remainders 7, 3 and 5 modulo 10 cannot coincide, so the order of these branches does not
    // matter. Index 107 has folder 5 and becomes P005/ANLZ0107.DAT.
    if (i % 100 == 7) {
      n.path = fmt::format("/Volumes/USB/PIONEER/USBANLZ/P{:03}/ANLZ{:04}.DAT", folder % 1000, i);
    } else if (i % 10 == 3) {
      n.path = fmt::format("/Users/dj/Music/Crate {}/Track {} \u00e9dit.mp3", folder % 300, i);
      // Half the audio files carry metadata: index 3 does, index 13 does not.
      if (i % 20 == 3) n.audio_metadata = graph::AudioMetadata{};
    } else if (i % 10 == 5) {
      n.path = fmt::format("/Users/u/Old-Mac Transfer/Documents/{}/file-{}.pdf", folder % 400, i);
    } else {
      n.path = fmt::format("/Users/u/Projects/p{}/src/file-{}.cpp", folder % 500, i);
    }
    n.size = 4000 + static_cast<std::uint64_t>(i % 977) * 13;
    // 4000 bytes occupy one 4096-byte block, 4104 bytes occupy two.
    n.allocated_size = (n.size + 4095) / 4096 * 4096;
    // Ages run from 0 to 799 whole days before the fixed time, so no file is newer than it.
    n.modified_at = *kit::from_unix(1'800'000'000 - static_cast<std::int64_t>(i % 800) * 86400);
    if (i % 37 == 0) {
      graph::NodeAssessment a;
      // Multiples of 37 alternate between the two classes: 0 is a backup snapshot, 37 an active
      // project.
      a.classification = i % 2 == 0 ? graph::Classification::BackupSnapshot : graph::Classification::ActiveProject;
      n.assessment = a;
    }
    n.is_sacred = i % 997 == 0;
    n.volume_id = "bench";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

void BM_MigrationCensus(benchmark::State& state) {
  const auto nodes = big_graph(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(packs::migration::migration_census_from_nodes(nodes, kNow));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MigrationCensus)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_DjCensus(benchmark::State& state) {
  const auto nodes = big_graph(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(packs::dj::dj_census_from_nodes(nodes, kNow));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DjCensus)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MigrationPlan(benchmark::State& state) {
  const auto census = packs::migration::migration_census_from_nodes(big_graph(static_cast<int>(state.range(0))), kNow);
  for (auto _ : state) {
    auto plan = packs::migration::generate_migration_structure_plan(census, "/nonexistent-bench-dest", "/", "bench",
                                                                    std::nullopt);
    benchmark::DoNotOptimize(plan);
  }
  // Counts the census items given to the planner, not anything read from the plan.
  state.counters["actions"] = static_cast<double>(census.items.size());
}
BENCHMARK(BM_MigrationPlan)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_DjPlan(benchmark::State& state) {
  const auto census = packs::dj::dj_census_from_nodes(big_graph(static_cast<int>(state.range(0))), kNow);
  for (auto _ : state) {
    auto plan = packs::dj::generate_dj_structure_plan(census, "/nonexistent-bench-dest", "/", "bench", std::nullopt);
    benchmark::DoNotOptimize(plan);
  }
  state.counters["actions"] = static_cast<double>(census.items.size());
}
BENCHMARK(BM_DjPlan)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
