// The front of a scan on a real tree, warm cache: the listing alone (in
// parallel, and one directory at a time), and the whole of scan::walk::scan_with_controls (walk, alias test,
// per-file pass) in metadata and full mode. The tree is $VD_SCAN_TREE
// (default: the 50,000-file tree bench/scan/compare-scan-tools generates);
// the benchmarks are skipped when it is missing. The work runs on the
// worker pool: wall time is the figure on a quiet machine, and "cpu_ms",
// the whole process's processor time per iteration (every thread), the
// one to compare on a busy one.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "scan/walk/scanner.h"
#include "scan/walk/walker.h"

namespace {

std::filesystem::path tree() {
  const char* env = std::getenv("VD_SCAN_TREE");
  return env ? env : "/var/tmp/vd-scan-bench/tree-50000-img5000";
}

// The scan's lines go to standard error; they are silenced while it runs.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    std::fflush(stderr);
    if (std::FILE* null = std::fopen("/dev/null", "w")) {
      ::dup2(::fileno(null), 2);
      std::fclose(null);
    }
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Processor time of the whole process so far, every thread, in ms.
double process_cpu_ms() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_ListTree(benchmark::State& state) {
  const auto root = tree();
  if (!std::filesystem::is_directory(root)) return state.SkipWithError("no tree: set VD_SCAN_TREE");
  std::size_t entries = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    auto listing = scan::walk::list_tree(root, std::nullopt, [](std::uint64_t) { return true; });
    entries = listing ? listing->entries.size() : 0;
    benchmark::DoNotOptimize(listing);
  }
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu_start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}

// The same listing, one directory after another on the calling thread.
void BM_WalkTree(benchmark::State& state) {
  const auto root = tree();
  if (!std::filesystem::is_directory(root)) return state.SkipWithError("no tree: set VD_SCAN_TREE");
  std::size_t entries = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    std::vector<scan::walk::WalkEntry> seen;
    scan::walk::walk_tree(root, std::nullopt, [&](scan::walk::WalkEntry* e, const scan::walk::WalkError*) {
      if (e) seen.push_back(*e);
      return true;
    });
    entries = seen.size();
    benchmark::DoNotOptimize(seen);
  }
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu_start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}

void BM_ScanFront(benchmark::State& state) {
  const auto root = tree();
  if (!std::filesystem::is_directory(root)) return state.SkipWithError("no tree: set VD_SCAN_TREE");
  scan::walk::ScanConfig config;
  config.root = root;
  config.volume_id = "bench";
  config.mode = state.range(0) == 0 ? scan::walk::ScanMode::Metadata : scan::walk::ScanMode::Full;
  std::size_t files = 0;
  const double cpu_start = process_cpu_ms();
  for (auto _ : state) {
    QuietStderr quiet;
    auto result = scan::walk::scan_with_controls(config, std::nullopt, {});
    files = result ? result->files.records.size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["cpu_ms"] = (process_cpu_ms() - cpu_start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files));
}

BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkTree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanFront)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
