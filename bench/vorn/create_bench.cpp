// The fixed costs of a fresh database, as a scan pays them before its first
// file: creating the file (with the allocator state saved at durable
// commits, as the graph store opens it) and its first commit, which creates
// the graph's eight tables; then closing it. The created file is removed
// outside the timing.
//
// A second benchmark times a scan's write pattern at the end of a stage:
// commits that are not synchronised, then one durable commit, reporting the
// time that last commit waits (sync_ms): the time a stage's writer thread
// spends waiting for the disk instead of working.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "vorn/db.h"

namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 8> kTables = {"file_nodes", "dir_nodes", "clusters",       "edges",
                                                "hash_index", "volumes",   "user_decisions", "scan_checkpoint"};

fs::path bench_path(const char* what) {
  return fs::temp_directory_path() / ("vorn_" + std::string(what) + "_bench_" + std::to_string(::getpid()));
}

vorn::Builder graph_builder() {
  vorn::Builder builder = vorn::Database::builder();
  builder.save_allocator_state_at_commit = true;
  return builder;
}

// A new database at `path` (the old file removed untimed), as a scan's
// graph store creates it; none, with the benchmark marked failed, when it
// cannot be made.
std::optional<vorn::Database> fresh_database(benchmark::State& state, const fs::path& path) {
  state.PauseTiming();
  fs::remove(path);
  state.ResumeTiming();
  auto db = vorn::Database::create_with(path, graph_builder());
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return std::nullopt;
  }
  return std::move(*db);
}

void BM_CreateDatabase(benchmark::State& state) {
  const fs::path path = bench_path("create");
  for (auto _ : state) {
    auto db = fresh_database(state, path);
    if (!db) break;
    auto tx = db->begin_write();
    for (const char* name : kTables) (void)tx->open_table(name);
    (void)tx->commit();
  }
  fs::remove(path);
}
BENCHMARK(BM_CreateDatabase)->Unit(benchmark::kMillisecond);

// Arguments: megabytes written in commits that are not synchronised before
// the durable one.
void BM_SyncAfterUnsyncedCommits(benchmark::State& state) {
  const fs::path path = bench_path("sync_tail");
  const std::string value(1000, 'v');
  const int records = int(state.range(0)) * 1000;
  constexpr int kChunk = 5000;
  double sync_ms = 0;
  for (auto _ : state) {
    auto db = fresh_database(state, path);
    if (!db) break;
    char key[32];
    for (int at = 0; at < records; at += kChunk) {
      auto tx = db->begin_write();
      tx->set_durability(vorn::CommitDurability::NoSync);
      {
        auto table = tx->open_table("file_nodes");
        for (int i = at; i < at + kChunk && i < records; ++i) {
          std::snprintf(key, sizeof key, "%012d", i);
          (void)table->insert(key, vorn::as_bytes(value));
        }
      }
      (void)tx->commit();
    }
    auto start = std::chrono::steady_clock::now();
    auto tx = db->begin_write();
    (void)tx->commit();
    sync_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  fs::remove(path);
  state.counters["sync_ms"] = sync_ms / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}
BENCHMARK(BM_SyncAfterUnsyncedCommits)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
