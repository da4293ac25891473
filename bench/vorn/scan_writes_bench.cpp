// The graph writes of a scan, replayed on the engine alone: file nodes
// (random 36-character uuid keys, values of about a kilobyte) in chunks of
// 5,000 per transaction, each chunk in key order, as the graph store writes
// a key-sorted batch, or in random order; then the content-hash
// index (64-character hex keys, small values, a lookup before each insert)
// in one transaction; then edges (two uuids and a type as the key, values
// of about 200 bytes) in chunks of 1,000. Chunks commit without sync, the
// last transaction of each batch at full sync, with the allocator state
// saved at durable commits, as the graph store opens its database.
//
// Counters: inserts per second over all tables (items_per_second) and the
// file's size. The work of one run is the same every time, so instruction
// counts (callgrind, perf stat) per insert compare directly between builds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vorn/db.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kNodeChunk = 5000;
constexpr size_t kEdgeChunk = 1000;

std::string hex(std::mt19937_64& rng, size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (char& c : out) c = kDigits[rng() & 15];
  return out;
}

std::string uuid(std::mt19937_64& rng) {
  std::string id = hex(rng, 32);
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-4" + id.substr(13, 3) + "-a" + id.substr(17, 3) + "-" +
         id.substr(20, 12);
}

struct Record {
  std::string key;
  std::string value;
};

struct Workload {
  std::vector<Record> nodes;   // sorted by key
  std::vector<Record> hashes;  // sorted by key
  std::vector<Record> edges;   // sorted by key
};

// A node's JSON-like value of about 1 KB: mostly fixed text with the id,
// a path and a hash in it, as a file node's record is.
std::string node_value(const std::string& id, const std::string& hash, size_t n) {
  std::string v = R"({"id":")" + id + R"(","path":"/var/tmp/tree/d)" + std::to_string(n % 100) + "/e" +
                  std::to_string(n % 31) + "/f" + std::to_string(n) + R"(.bin","size":)" +
                  std::to_string(1000 + n * 37 % 90000) + R"(,"blake3_hash":")" + hash + R"(","xxhash":")" +
                  hash.substr(0, 16) + R"(","classification":"Unknown","protection":"None")";
  while (v.size() < 1000) v += R"(,"field":"padding of a record with many optional fields")";
  return v + "}";
}

Workload make_workload(size_t files) {
  std::mt19937_64 rng(42);
  Workload w;
  std::vector<std::string> ids, hashes;
  for (size_t i = 0; i < files; ++i) ids.push_back(uuid(rng));
  // About one file in six shares its content with another.
  for (size_t i = 0; i < files; ++i) hashes.push_back(i % 6 == 5 ? hashes[rng() % i] : hex(rng, 64));
  for (size_t i = 0; i < files; ++i) w.nodes.push_back({ids[i], node_value(ids[i], hashes[i], i)});
  std::vector<std::pair<std::string, std::string>> by_hash;
  for (size_t i = 0; i < files; ++i) by_hash.emplace_back(hashes[i], ids[i]);
  std::sort(by_hash.begin(), by_hash.end());
  for (size_t i = 0; i < by_hash.size();) {
    std::string list = "[";
    size_t j = i;
    for (; j < by_hash.size() && by_hash[j].first == by_hash[i].first; ++j) {
      list += (j > i ? ",\"" : "\"") + by_hash[j].second + "\"";
    }
    w.hashes.push_back({by_hash[i].first, list + "]"});
    i = j;
  }
  // About 1.5 edges per file, between random files.
  for (size_t i = 0; i < files * 3 / 2; ++i) {
    const std::string& a = ids[rng() % files];
    const std::string& b = ids[rng() % files];
    std::string type = i % 3 == 0 ? "exact_duplicate_of" : "temporally_associated_with";
    w.edges.push_back({a + ":" + b + ":" + type,
                       R"({"source":")" + a + R"(","target":")" + b + R"(","edge_type":")" + type +
                           R"(","weight":1.0,"evidence":["modified within 0m of each other"]})"});
  }
  auto by_key = [](const Record& x, const Record& y) { return x.key < y.key; };
  std::sort(w.nodes.begin(), w.nodes.end(), by_key);
  std::sort(w.edges.begin(), w.edges.end(), by_key);
  w.edges.erase(std::unique(w.edges.begin(), w.edges.end(),
                            [](const Record& x, const Record& y) { return x.key == y.key; }),
                w.edges.end());
  return w;
}

// The positions of one chunk in the order they are inserted.
std::vector<size_t> chunk_order(const std::vector<Record>& records, size_t at, size_t n, bool sorted,
                                std::mt19937_64& rng) {
  (void)records;
  (void)at;
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  if (!sorted) std::shuffle(order.begin(), order.end(), rng);
  return order;
}

// How a chunk's pairs are handed to the table.
enum class Order { Random = 0, Sorted = 1, SortedRuns = 2 };

void insert_in(vorn::Table& t, const std::vector<Record>& records, size_t at, const std::vector<size_t>& order,
               bool runs) {
  if (!runs) {
    for (size_t i : order) (void)t.insert(records[at + i].key, vorn::as_bytes(records[at + i].value));
    return;
  }
  std::vector<vorn::KeyValue> pairs;
  pairs.reserve(order.size());
  for (size_t i : order) pairs.push_back({vorn::as_bytes(records[at + i].key), vorn::as_bytes(records[at + i].value)});
  (void)t.insert_run(pairs);
}

void put_chunks(const vorn::Database& db, const char* table, const std::vector<Record>& records, size_t chunk,
                Order how, std::mt19937_64& rng) {
  const bool sorted = how != Order::Random;
  for (size_t at = 0; at < records.size(); at += chunk) {
    size_t n = std::min(chunk, records.size() - at);
    std::vector<size_t> order = chunk_order(records, at, n, sorted, rng);
    auto tx = db.begin_write();
    bool last = at + n == records.size();
    tx->set_durability(last ? vorn::CommitDurability::FullSync : vorn::CommitDurability::NoSync);
    {
      auto t = tx->open_table(table);
      insert_in(*t, records, at, order, how == Order::SortedRuns);
    }
    (void)tx->commit();
  }
}

void put_hash_index(const vorn::Database& db, const std::vector<Record>& hashes, Order how, std::mt19937_64& rng) {
  std::vector<size_t> order = chunk_order(hashes, 0, hashes.size(), how != Order::Random, rng);
  auto tx = db.begin_write();
  {
    auto t = tx->open_table("hash_index");
    if (how == Order::SortedRuns) {
      // An empty index takes the whole sorted batch without lookups.
      insert_in(*t, hashes, 0, order, true);
    } else {
      for (size_t i : order) {
        auto stored = t->get(hashes[i].key);
        benchmark::DoNotOptimize(stored);
        (void)t->insert(hashes[i].key, vorn::as_bytes(hashes[i].value));
      }
    }
  }
  (void)tx->commit();
}

// Arguments: files, sorted (1: the graph store's key-sorted batches, a key
// at a time; 2: the same batches handed over as sorted runs; 0: random
// order within each chunk, a key at a time).
void BM_ScanWrites(benchmark::State& state) {
  const size_t files = size_t(state.range(0));
  const Order how = static_cast<Order>(state.range(1));
  const Workload w = make_workload(files);
  fs::path path = fs::temp_directory_path() / ("vorn_scan_writes_bench_" + std::to_string(::getpid()));
  uint64_t file_bytes = 0;
  double phase_ms[3] = {0, 0, 0};
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(path);
    std::mt19937_64 rng(7);
    state.ResumeTiming();
    {
      vorn::Builder builder = vorn::Database::builder();
      builder.save_allocator_state_at_commit = true;
      auto db = vorn::Database::create_with(path, builder);
      auto start = Clock::now();
      put_chunks(*db, "file_nodes", w.nodes, kNodeChunk, how, rng);
      phase_ms[0] += ms_since(start);
      start = Clock::now();
      put_hash_index(*db, w.hashes, how, rng);
      phase_ms[1] += ms_since(start);
      start = Clock::now();
      put_chunks(*db, "edges", w.edges, kEdgeChunk, how, rng);
      phase_ms[2] += ms_since(start);
    }
    state.PauseTiming();
    file_bytes = fs::file_size(path);
    state.ResumeTiming();
  }
  fs::remove(path);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(w.nodes.size() + w.hashes.size() + w.edges.size()));
  state.counters["file_bytes"] = double(file_bytes);
  const double runs = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["nodes_ms"] = phase_ms[0] / runs;
  state.counters["hash_index_ms"] = phase_ms[1] / runs;
  state.counters["edges_ms"] = phase_ms[2] / runs;
}
BENCHMARK(BM_ScanWrites)
    ->Args({50000, 1})
    ->Args({50000, 2})
    ->Args({50000, 0})
    ->Args({5000, 1})
    ->ArgNames({"files", "sorted"})
    ->Unit(benchmark::kMillisecond);

// The edges of two stages, one after another: the first stage's edges
// (every third of the workload's) are committed, then the second stage's,
// whose keys fall between them (a few into every leaf), go in as sorted
// runs in chunks of 1,000 per transaction, as the graph store writes them.
// Only the second stage is timed; items are its edges.
void BM_RunsIntoCommittedKeys(benchmark::State& state) {
  const size_t files = size_t(state.range(0));
  const Workload w = make_workload(files);
  std::vector<Record> first, second;
  for (const Record& edge : w.edges) {
    (edge.key.ends_with("exact_duplicate_of") ? first : second).push_back(edge);
  }
  fs::path path = fs::temp_directory_path() / ("vorn_runs_into_committed_bench_" + std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(path);
    std::mt19937_64 rng(7);
    {
      vorn::Builder builder = vorn::Database::builder();
      builder.save_allocator_state_at_commit = true;
      auto db = vorn::Database::create_with(path, builder);
      put_chunks(*db, "edges", first, kEdgeChunk, Order::SortedRuns, rng);
      state.ResumeTiming();
      put_chunks(*db, "edges", second, kEdgeChunk, Order::SortedRuns, rng);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  fs::remove(path);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(second.size()));
}
BENCHMARK(BM_RunsIntoCommittedKeys)->Arg(50000)->ArgName("files")->Unit(benchmark::kMillisecond);

}  // namespace
