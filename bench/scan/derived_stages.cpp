// Times each derived stage of a scan apart: what it finds (detection, on
// the file nodes in memory) and what it costs to write (encoding and the
// engine's inserts and commits), over the file nodes of a scanned database:
//   scan_derived_stages SCANNED_DB SCRATCH_DB [ROUNDS [ROOT [nosync]]]
// SCRATCH_DB is made afresh each round (the scanned tree must still be
// there: exact detection looks at its files' links). Prints, per stage, the
// median seconds of detection, encoding and writing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tool_args.h"
#include "graph/open_graph_store.h"
#include "graph/store.h"
#include "scan/detect/duplicate.h"
#include "scan/detect/project.h"
#include "scan/detect/temporal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds since start on the steady clock, which changes to the wall time can't disturb.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool g_defer_all = false;  // every commit without synchronisation, to see what the syncs cost

// Options for a stage's last write: key order, with synchronisation left to the last commit unless
// nosync was given. write_result overrides the sync setting for its clusters.
graph::BatchWrite staged() {
  return {graph::BatchOrder::Key, g_defer_all ? graph::BatchSync::Deferred : graph::BatchSync::LastOnly, {}};
}

// Collects one sample per round under each step's name. The map sorts by name, so order keeps the
// names as first seen and the final table follows the order of the stages.
struct Times {
  std::map<std::string, std::vector<double>> seconds;
  std::vector<std::string> order;
  void add(const std::string& name, double s) {
    // This test has to come before the push below, because seconds[name] creates the entry and the
    // name would then never reach order.
    if (!seconds.contains(name)) order.push_back(name);
    seconds[name].push_back(s);
  }
};

// Prints a store error and passes success on as a bool, so callers can stop at the first failed
// write.
bool check(const graph::StoreResult<void>& r) {
  if (!r) std::fprintf(stderr, "store error: %s\n", r.error().message().c_str());
  return static_cast<bool>(r);
}

// Stores one detector's result and records three samples: encoding, cluster write, edge write.
// Encoding both batches up front keeps its cost out of the write times. A failed write returns
// false at once, without a sample for that step, and main then ends the run.
bool write_result(const graph::GraphStore& store, const std::vector<graph::ClusterNode>& clusters,
                  const std::vector<graph::Edge>& edges, const std::string& name, Times& times) {
  Clock::time_point start = Clock::now();
  auto encoded_clusters = graph::encode_batch(std::span(clusters), graph::BatchOrder::Key);
  auto encoded_edges = graph::encode_batch(std::span(edges), graph::BatchOrder::Key);
  times.add(name + " encode", since(start));
  start = Clock::now();
  graph::BatchWrite deferred = staged();
  // Clusters are always written deferred, since the edge write follows directly and carries the
  // stage's sync. The sync cost therefore shows up under "write edges".
  deferred.sync = graph::BatchSync::Deferred;
  if (!check(store.put_encoded(encoded_clusters, deferred))) return false;
  times.add(name + " write clusters", since(start));
  start = Clock::now();
  if (!check(store.put_encoded(encoded_edges, staged()))) return false;
  times.add(name + " write edges", since(start));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage = "usage: scan_derived_stages SCANNED_DB SCRATCH_DB [ROUNDS [ROOT [nosync]]]";
  if (auto status = bench_tool::answer_help(argc, argv, kUsage)) return *status;
  if (argc < 3) {
    std::fprintf(stderr, "%s\n", kUsage.data());
    return 2;
  }
  if (!bench_tool::existing_database("scan_derived_stages", argv[1])) return 1;
  // Text that is no number reads as 0 and is raised to 1, so at least one round runs and the
  // median below always has a sample.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  // Only the fifth argument is looked at, so ROOT must be given for nosync to take effect.
  g_defer_all = argc > 5 && std::string(argv[5]) == "nosync";
  std::vector<graph::FileNode> nodes;
  {
    auto source = graph::open_graph_store(argv[1]);
    if (!source) {
      std::fprintf(stderr, "%s\n", source.error().c_str());
      return 1;
    }
    auto listed = source->list_file_nodes();
    if (!listed) {
      std::fprintf(stderr, "%s\n", listed.error().message().c_str());
      return 1;
    }
    // The list is moved out so that it outlives the source store, which goes out of scope here,
    // before a scratch database is opened.
    nodes = std::move(*listed);
  }
  Times times;
  for (int round = 0; round < rounds; ++round) {
    // Each round starts from an empty database, so later rounds don't pay for inserting into
    // existing data. The previous round's store has already been destroyed at the end of the loop
    // body, and a file that doesn't exist is no error here.
    std::filesystem::remove(argv[2]);
    auto store = graph::open_graph_store(argv[2]);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().c_str());
      return 1;
    }
    Clock::time_point start = Clock::now();
    auto exact = scan::duplicate::detect_exact_duplicates(nodes);
    times.add("exact detect", since(start));
    if (!write_result(*store, exact.clusters, exact.edges, "exact", times)) return 1;

    // The clock is restarted before every detection, which keeps the previous stage's writes out
    // of this sample.
    start = Clock::now();
    auto perceptual = scan::duplicate::detect_perceptual_duplicates(nodes, 0.95);
    times.add("perceptual detect", since(start));
    if (!write_result(*store, perceptual.clusters, perceptual.edges, "perceptual", times)) return 1;

    start = Clock::now();
    auto temporal = scan::temporal::detect_temporal_clusters(nodes, scan::temporal::kPipelineConfig);
    times.add("temporal detect", since(start));
    if (!write_result(*store, temporal.clusters, temporal.edges, "temporal", times)) return 1;

    start = Clock::now();
    auto dirs = scan::project::detect_projects(nodes, argc > 4 ? argv[4] : "/", "vol");
    times.add("project detect", since(start));
    // Directory nodes go to the store unencoded in one call, so this sample holds encoding and
    // writing together.
    start = Clock::now();
    if (!check(store->put_dir_nodes_batch(dirs, staged()))) return 1;
    times.add("project write", since(start));

    start = Clock::now();
    // Artifacts are timed and counted but not stored, so this stage has no write figure.
    auto artifacts = scan::project::detect_migration_artifacts(nodes);
    times.add("migration detect", since(start));
    // The counts are printed once, because every round works on the same nodes.
    if (round == 0) {
      std::printf("%zu nodes: exact %zu clusters %zu edges, perceptual %zu/%zu, temporal %zu/%zu, %zu dirs, %zu artifacts\n",
                  nodes.size(), exact.clusters.size(), exact.edges.size(), perceptual.clusters.size(),
                  perceptual.edges.size(), temporal.clusters.size(), temporal.edges.size(), dirs.size(),
                  artifacts.size());
    }
  }
  std::filesystem::remove(argv[2]);
  for (const std::string& name : times.order) {
    auto& s = times.seconds[name];
    std::sort(s.begin(), s.end());
    // With an even number of rounds this picks the upper of the two middle samples: for 4 rounds,
    // index 2, the third smallest.
    std::printf("%-22s %8.4f s (median of %zu)\n", name.c_str(), s[s.size() / 2], s.size());
  }
  return 0;
}
