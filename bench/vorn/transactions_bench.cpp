// Speed of whole transactions through the database handle on a file:
// 10,000 keys overwritten 100 times (one commit per round; the file size is
// reported and must stay bounded), small commits at each durability level,
// opening and closing a database, point reads in read transactions, and a
// read transaction's begin and end on several threads beside a writer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "vorn/db.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_path(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string("vorn_tx_bench_") + name + "_" + std::to_string(::getpid()));
  fs::remove(p);
  return p;
}

void fill(const vorn::Database& db, int keys, const std::string& value, vorn::CommitDurability durability) {
  auto tx = db.begin_write();
  tx->set_durability(durability);
  {
    auto t = tx->open_table("t");
    for (int i = 0; i < keys; ++i) (void)t->insert("key" + std::to_string(i), vorn::as_bytes(value));
  }
  (void)tx->commit();
}

void BM_Overwrite10kKeys100Times(benchmark::State& state) {
  for (auto _ : state) {
    fs::path path = bench_path("overwrite");
    uint64_t first = 0, last = 0;
    {
      auto db = vorn::Database::create(path);
      for (int round = 0; round < 100; ++round) {
        fill(*db, 10000, "value-" + std::to_string(round) + "-padding-padding", vorn::CommitDurability::BarrierSync);
        if (round == 0) first = fs::file_size(path);
      }
      last = fs::file_size(path);
    }
    state.counters["file_bytes_after_1"] = double(first);
    state.counters["file_bytes_after_100"] = double(last);
    fs::remove(path);
  }
}
BENCHMARK(BM_Overwrite10kKeys100Times)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SmallCommit(benchmark::State& state) {
  auto durability = vorn::CommitDurability(state.range(0));
  fs::path path = bench_path("commit");
  {
    auto db = vorn::Database::create(path);
    int i = 0;
    for (auto _ : state) fill(*db, 10, std::to_string(i++), durability);
  }
  fs::remove(path);
}
BENCHMARK(BM_SmallCommit)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_OpenAndClose(benchmark::State& state) {
  fs::path path = bench_path("open");
  { auto db = vorn::Database::create(path); fill(*db, 10000, "value", vorn::CommitDurability::FullSync); }
  for (auto _ : state) {
    auto db = vorn::Database::create(path);
    benchmark::DoNotOptimize(db);
  }
  fs::remove(path);
}
BENCHMARK(BM_OpenAndClose)->Unit(benchmark::kMillisecond);

void BM_ReadTransactionGet(benchmark::State& state) {
  fs::path path = bench_path("get");
  auto db = vorn::Database::create(path);
  fill(*db, 100000, "value-of-some-length", vorn::CommitDurability::FullSync);
  int i = 0;
  for (auto _ : state) {
    auto rx = db->begin_read();
    auto t = rx->open_table("t");
    auto v = t->get("key" + std::to_string(i++ % 100000));
    benchmark::DoNotOptimize(v);
  }
  db = std::unexpected(vorn::DatabaseError::repair_aborted());
  fs::remove(path);
}
BENCHMARK(BM_ReadTransactionGet)->Unit(benchmark::kMicrosecond);

// A read transaction's begin, one table opened and its end, on 1 and 4
// threads, beside a writer that commits small transactions all along (the
// readers' registrations meet its commits in the transaction tracker).
struct BesideWriter {
  fs::path path = bench_path("beside");
  std::optional<vorn::Database> db;
  std::atomic<bool> done{false};
  std::thread writer;
};
BesideWriter* beside = nullptr;

void BM_ReadTransactionBeginEnd(benchmark::State& state) {
  if (state.thread_index() == 0) {
    beside = new BesideWriter;
    beside->db.emplace(std::move(*vorn::Database::create(beside->path)));
    fill(*beside->db, 1000, "value-of-some-length", vorn::CommitDurability::NoSync);
    beside->writer = std::thread([] {
      for (int i = 0; !beside->done.load(); ++i) fill(*beside->db, 10, std::to_string(i), vorn::CommitDurability::NoSync);
    });
  }
  for (auto _ : state) {
    auto rx = beside->db->begin_read();
    auto t = rx->open_table("t");
    benchmark::DoNotOptimize(t);
  }
  if (state.thread_index() == 0) {
    beside->done = true;
    beside->writer.join();
    beside->db.reset();
    fs::remove(beside->path);
    delete beside;
    beside = nullptr;
  }
}
BENCHMARK(BM_ReadTransactionBeginEnd)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
