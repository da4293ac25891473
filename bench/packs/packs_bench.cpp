// The photos and inbox censuses over a large node list (one walk each), the
// photos Move plan made from it into a destination that does not exist, and
// the caches census's pass over a listing (project markers and the names
// below the scanned root) with the census of what it keeps.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "packs/caches_pack.h"
#include "packs/inbox_pack.h"
#include "packs/photos_pack.h"

namespace {

// big_node_list picks from this array with i % 8, so the divisor and the number of entries must
// change together; with fewer than eight entries the read would run past the end.
constexpr const char* kExtensions[] = {"jpg", "CR2", "mov", "pdf", "txt", "zip", "py", "heic"};

std::vector<graph::FileNode> big_node_list(int count) {
  std::vector<graph::FileNode> nodes;
  nodes.reserve(count);
  const kit::Timestamp old = *kit::parse_rfc3339("2021-05-04T00:00:00Z");
  for (int i = 0; i < count; ++i) {
    graph::FileNode n;
    const char* extension = kExtensions[i % 8];
    // The test for 5 comes first, so a number divisible by both, such as 35, goes to Downloads. Of
    // 35 files in a row, 7 land in Downloads, 4 in the photo library and 24 in Work. As 5 and 7
    // share no factor with 8, each folder meets all eight extensions.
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

// A fixed present against the nodes' fixed modified_at gives the files the same age, over five
// years, on every run, so results do not drift with the calendar.
const kit::Timestamp kNow = *kit::parse_rfc3339("2026-12-13T00:00:00Z");

void BM_PhotosCensus(benchmark::State& state) {
  const auto nodes = big_node_list(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(packs::photos::photos_census_from_nodes(nodes, kNow));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PhotosCensus)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_InboxCensus(benchmark::State& state) {
  const auto nodes = big_node_list(static_cast<int>(state.range(0)));
  // No generated path lies under Desktop, so only the Downloads fifth, 20,000 of 100,000 files, is
  // below a root.
  const std::vector<std::filesystem::path> roots = {"/home/ana/Downloads", "/home/ana/Desktop"};
  for (auto _ : state) benchmark::DoNotOptimize(packs::inbox::inbox_census_from_nodes(nodes, roots, kNow));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InboxCensus)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PhotosPlan(benchmark::State& state) {
  // Taken once before the loop, so the cost of the census stays out of the plan's time.
  const auto census = packs::photos::photos_census_from_nodes(big_node_list(static_cast<int>(state.range(0))), kNow);
  for (auto _ : state) {
    benchmark::DoNotOptimize(packs::photos::generate_photos_structure_plan(census, "/nonexistent-vd-bench-dest",
                                                                           std::nullopt, "vol", std::nullopt));
  }
  // The rate is per census item, not per input file, because the plan is made from the census
  // alone.
  state.SetItemsProcessed(state.iterations() * census.items.size());
}
BENCHMARK(BM_PhotosPlan)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A home folder of projects and documents: every tenth project has a
// manifest, files lie in build, target, node_modules or plain folders.
std::vector<graph::FileNode> home_listing(int count) {
  constexpr const char* kFolders[] = {"build/obj", "target/debug", "node_modules/lib", "src", "docs/build/notes"};
  std::vector<graph::FileNode> nodes;
  nodes.reserve(count);
  const kit::Timestamp old = *kit::parse_rfc3339("2021-05-04T00:00:00Z");
  for (int i = 0; i < count; ++i) {
    graph::FileNode n;
    // File 7 becomes code/p7/node_modules/lib/file-7.o, file 50 becomes code/p50/README and file
    // 100 becomes code/p100/Cargo.toml.
    n.relative_path = i % 50 == 0 ? fmt::format("code/p{}/{}", i % 3000, i % 100 == 0 ? "Cargo.toml" : "README")
                                  : fmt::format("code/p{}/{}/file-{}.o", i % 3000, kFolders[i % 5], i);
    n.path = "/home/ana/" + n.relative_path;
    n.size = 4096;
    n.allocated_size = 8192;
    n.modified_at = old;
    n.volume_id = "vol";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

void BM_CachesCensus(benchmark::State& state) {
  const auto nodes = home_listing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Both collections start empty in each iteration, so the walk is timed together with the
    // census. The markers are shown every node, taken or not, and the walk must end before the
    // census uses them, since a manifest may come later in the listing than files of its project.
    packs::caches::ProjectMarkers markers;
    std::vector<graph::FileNode> taken;
    for (const graph::FileNode& n : nodes) {
      markers.add(n);
      if (packs::caches::caches_takes(n)) taken.push_back(n);
    }
    benchmark::DoNotOptimize(packs::caches::caches_census_from_nodes(taken, markers, kNow));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CachesCensus)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
