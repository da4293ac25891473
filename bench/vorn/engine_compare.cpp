// Runs the same six workloads, from one data generator, on this engine, on
// SQLite and on LMDB, and prints one table: wall time, fsync calls, bytes
// written, file size and peak memory of each workload.
//
//   engine_compare [--n N] [--dir DIR] [--engines vorn,sqlite,lmdb] [--upto W]
//                  [--slices S]
//
// "vorn" opens this engine as the graph store does; "vorn-plain" with the
// engine's default settings.
//
// For profiling one workload: --upto W stops each engine after workload W
// and keeps its files; --from W starts at workload W on the files kept.
// --slices S times workload 4's one-thread gets in S slices as well and
// notes the fastest and the median (for comparing builds on a busy
// machine).
//
// Workloads (N = 1,000,000 by default):
//  1 N inserts of ~1 KB JSON under random UUID keys in commits of 5,000 at
//    barrier strength (the last one full), each with a get-then-insert on a
//    second table;
//  2 N inserts of ~256 B JSON in one transaction under path-like keys;
//  3 a full ordered scan of table 2;
//  4 N random gets from table 2, then again split over 4 reader threads
//    while a writer commits 1,000-entry chunks to a third table;
//  5 every entry of table 2 removed with pop_first, one transaction;
//  6 open and one get after a clean close, and after a kill during a write.
// "cpu s" is the process's user plus system time (all threads); "write MB"
// the bytes passed to write calls. Each engine runs in a child process of its own; every workload opens the
// engine afresh so that its peak memory is its own. DIR must be on disk.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compare/engine.h"

namespace {

using compare::Engine;
using compare::EngineKind;
using compare::Sync;
using Clock = std::chrono::steady_clock;

struct Options {
  uint64_t n = 1'000'000;
  std::filesystem::path dir = "engine_compare_data";
  std::vector<std::string> engines = {"vorn", "sqlite", "lmdb"};
  int upto = 6;
  int from = 1;
};

constexpr uint64_t kChunk = 5000;
constexpr size_t kRecordBytes = 1000;
constexpr size_t kPathValueBytes = 256;

// Records 2k and 2k+1 share a hash.
std::string hash_key(uint64_t i) {
  std::string key = "h";
  key += std::to_string(compare::mix(i / 2) % 100000000);
  return key;
}

// Workload 1.
std::string chunked_inserts(Engine& engine, uint64_t n) {
  std::string value, ids;
  for (uint64_t at = 0; at < n; at += kChunk) {
    auto writer = engine.begin_write(at + kChunk >= n ? Sync::Full : Sync::Barrier);
    for (uint64_t i = at; i < std::min(n, at + kChunk); ++i) {
      std::string key = compare::uuid_key(i);
      compare::json_value(i, kRecordBytes, value);
      writer->put("records", key, value);
      std::string hash = hash_key(i);
      if (!writer->get("hashes", hash, ids)) ids.clear();
      ids += ids.empty() ? "" : ",";
      ids += key;
      writer->put("hashes", hash, ids);
    }
    writer->commit();
  }
  return "";
}

// Workload 2.
std::string bulk_insert(Engine& engine, uint64_t n) {
  std::string value;
  auto writer = engine.begin_write(Sync::Full);
  for (uint64_t i = 0; i < n; ++i) {
    compare::json_value(i, kPathValueBytes, value);
    writer->put("paths", compare::path_key(i), value);
  }
  writer->commit();
  return "";
}

// Workload 3.
std::string ordered_scan(Engine& engine, uint64_t n) {
  uint64_t bytes = 0;
  uint64_t count = engine.begin_read()->scan("paths", bytes);
  if (count != n) compare::fail("scan saw " + std::to_string(count) + " entries");
  return std::to_string(bytes >> 20) + " MiB of values";
}

void random_gets(Engine& engine, uint64_t from, uint64_t to, uint64_t n) {
  auto reader = engine.begin_read();
  std::string value;
  for (uint64_t j = from; j < to; ++j) {
    uint64_t i = compare::mix(j + 12345) % n;
    if (!reader->get("paths", compare::path_key(i), value)) compare::fail("get missed a key");
  }
}

// Slices of workload 4's one-thread gets timed on their own (--slices).
int g_slices = 0;

// Workload 4, one thread. With slices, the note gives the fastest and the
// median slice in nanoseconds per get: on a loaded machine the fastest
// slice of each run is the figure to compare between builds.
std::string gets_one_thread(Engine& engine, uint64_t n) {
  if (g_slices <= 1) {
    random_gets(engine, 0, n, n);
    return "";
  }
  auto reader = engine.begin_read();
  std::string value;
  std::vector<double> per_get;
  uint64_t slices = uint64_t(g_slices);
  for (uint64_t s = 0; s < slices; ++s) {
    uint64_t from = s * n / slices, to = (s + 1) * n / slices;
    auto start = Clock::now();
    for (uint64_t j = from; j < to; ++j) {
      uint64_t i = compare::mix(j + 12345) % n;
      if (!reader->get("paths", compare::path_key(i), value)) compare::fail("get missed a key");
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    per_get.push_back(ns / double(std::max<uint64_t>(to - from, 1)));
  }
  std::sort(per_get.begin(), per_get.end());
  char note[96];
  std::snprintf(note, sizeof note, "slices: fastest %.0f ns/get, median %.0f", per_get.front(),
                per_get[per_get.size() / 2]);
  return note;
}

// Workload 4, four readers and a writer.
std::string gets_with_writer(Engine& engine, uint64_t n) {
  std::atomic<bool> done{false};
  uint64_t commits = 0;
  std::thread writer([&] {
    std::string value;
    for (uint64_t at = 0; !done.load(); at += 1000, ++commits) {
      auto w = engine.begin_write(Sync::Barrier);
      for (uint64_t i = at; i < at + 1000; ++i) {
        compare::json_value(i, kRecordBytes, value);
        w->put("churn", compare::uuid_key(i), value);
      }
      w->commit();
    }
  });
  std::vector<std::thread> readers;
  for (uint64_t t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] { random_gets(engine, t * n / 4, (t + 1) * n / 4, n); });
  }
  for (auto& r : readers) r.join();
  done = true;
  writer.join();
  return std::to_string(commits) + " writer commits meanwhile";
}

// Workload 5.
std::string pop_all(Engine& engine, uint64_t n) {
  auto writer = engine.begin_write(Sync::Full);
  uint64_t count = 0;
  while (writer->pop_first("paths")) ++count;
  writer->commit();
  if (count != n) compare::fail("pop_first removed " + std::to_string(count) + " entries");
  return "";
}

// Workload 6 (the open itself is timed by the caller).
std::string one_get(Engine& engine, uint64_t) {
  std::string value;
  if (!engine.begin_read()->get("records", compare::uuid_key(0), value)) {
    compare::fail("get after reopen missed");
  }
  return "";
}

// Kills a child process in the middle of its third chunked write.
void kill_during_write(const EngineKind& kind, const std::filesystem::path& base, uint64_t n) {
  int ready[2];
  if (pipe(ready) != 0) compare::fail("pipe");
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    auto engine = kind.open(base);
    std::string value;
    for (uint64_t at = n;; at += kChunk) {
      auto writer = engine->begin_write(Sync::Barrier);
      for (uint64_t i = at; i < at + kChunk; ++i) {
        compare::json_value(i, kRecordBytes, value);
        writer->put("records", compare::uuid_key(i), value);
      }
      writer->commit();
      if (write(ready[1], "x", 1) != 1) _exit(1);
    }
  }
  close(ready[1]);
  char byte;
  for (int commits = 0; commits < 2; ++commits) {
    if (read(ready[0], &byte, 1) != 1) compare::fail("writer child ended early");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
}

// User plus system time of the whole process (all threads).
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Row {
  std::string engine, workload, note;
  double seconds = 0, cpu = 0;
  uint64_t ops = 0;
  compare::Counters counters;
  uint64_t file_size = 0, peak = 0;
};

void print_header() {
  std::printf("%-7s %-26s %9s %8s %12s %8s %10s %10s %9s  %s\n", "engine", "workload", "wall s",
              "cpu s", "ops/s", "fsyncs", "write MB", "file MB", "peak MB", "note");
}

void print_row(const Row& r) {
  double mb = 1024.0 * 1024.0;
  std::printf("%-7s %-26s %9.3f %8.3f %12.0f %8llu %10.1f %10.1f %9.1f  %s\n", r.engine.c_str(),
              r.workload.c_str(), r.seconds, r.cpu, r.ops ? double(r.ops) / r.seconds : 0.0,
              (unsigned long long)r.counters.fsyncs, double(r.counters.write_calls_bytes) / mb, double(r.file_size) / mb,
              double(r.peak) / mb, r.note.c_str());
  std::fflush(stdout);
}

using Workload = std::function<std::string(Engine&, uint64_t)>;

// Opens the engine, runs the workload and measures it; the open is timed
// only when `time_open` is set.
Row measure(const EngineKind& kind, const std::filesystem::path& base, const std::string& name,
            uint64_t n, uint64_t ops, const Workload& work, bool time_open = false) {
  malloc_trim(0);
  compare::reset_peak_memory();
  Row row;
  row.engine = kind.name;
  row.workload = name;
  auto before = compare::read_counters();
  auto start = Clock::now();
  double cpu_start = cpu_seconds();
  std::unique_ptr<Engine> engine = kind.open(base);
  if (!time_open) {
    before = compare::read_counters();
    start = Clock::now();
    cpu_start = cpu_seconds();
  }
  row.note = work(*engine, n);
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  row.cpu = cpu_seconds() - cpu_start;
  auto after = compare::read_counters();
  row.peak = compare::peak_memory();
  engine.reset();
  row.counters = {after.fsyncs - before.fsyncs, after.write_calls_bytes - before.write_calls_bytes};
  row.ops = ops;
  row.file_size = kind.file_size(base);
  print_row(row);
  return row;
}

void run_engine(const EngineKind& kind, const Options& options) {
  auto base = options.dir / ("compare_" + kind.name);
  uint64_t n = options.n;
  auto wanted = [&](int w) { return options.from <= w && w <= options.upto; };
  if (options.from == 1) kind.remove(base);
  if (wanted(1)) measure(kind, base, "1 chunked inserts+get/put", n, n, chunked_inserts);
  if (wanted(2)) measure(kind, base, "2 one-tx inserts (paths)", n, n, bulk_insert);
  if (wanted(3)) measure(kind, base, "3 ordered scan", n, n, ordered_scan);
  if (wanted(4)) {
    measure(kind, base, "4 random gets", n, n, gets_one_thread);
    measure(kind, base, "4 gets, 4 threads+writer", n, n, gets_with_writer);
  }
  if (wanted(5)) measure(kind, base, "5 pop_first all", n, n, pop_all);
  if (wanted(6)) {
    measure(kind, base, "6 reopen after close", n, 0, one_get, true);
    kill_during_write(kind, base, n);
    measure(kind, base, "6 reopen after kill", n, 0, one_get, true);
  }
  if (options.upto == 6) kind.remove(base);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) compare::fail("missing value after " + arg);
    std::string value = argv[++i];
    if (arg == "--n") {
      options.n = std::stoull(value);
    } else if (arg == "--upto") {
      options.upto = std::stoi(value);
    } else if (arg == "--from") {
      options.from = std::stoi(value);
    } else if (arg == "--slices") {
      g_slices = std::stoi(value);
    } else if (arg == "--dir") {
      options.dir = value;
    } else if (arg == "--engines") {
      options.engines.clear();
      for (size_t at = 0; at <= value.size();) {
        size_t comma = value.find(',', at);
        if (comma == std::string::npos) comma = value.size();
        options.engines.push_back(value.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      compare::fail("unknown option " + arg);
    }
  }
  if (options.n < 10) compare::fail("--n must be at least 10");
  return options;
}

EngineKind kind_named(const std::string& name) {
  if (name == "vorn") return compare::vorn_engine(false);
  if (name == "vorn-plain") return compare::vorn_engine(true);
  if (name == "sqlite") return compare::sqlite_engine();
  if (name == "lmdb") return compare::lmdb_engine();
  compare::fail("unknown engine " + name);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  std::filesystem::create_directories(options.dir);
  std::printf("N = %llu; values: %zu B (workload 1), %zu B (workload 2); dir %s\n",
              (unsigned long long)options.n, kRecordBytes, kPathValueBytes,
              std::filesystem::absolute(options.dir).c_str());
  print_header();
  for (const std::string& name : options.engines) {
    EngineKind kind = kind_named(name);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      run_engine(kind, options);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) compare::fail(name + " run failed");
  }
  return 0;
}
