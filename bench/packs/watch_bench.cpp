// How long a burst takes to come out of the watch queue: 50,000 small files
// are created (each opened, written and closed) while one watch session
// runs its passes; the time measured is from the close of the last file to
// the end of the pass that queued the last of them. The counters give the
// whole burst's time and how many times events were lost and re-listed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "packs/watch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_WatchBurstLatency(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  double burst_seconds = 0;
  int notices = 0;
  for (auto _ : state) {
    char tmpl[] = "/tmp/vd-watch-bench-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    packs::watch::WatchOptions options;
    options.notice = [&](const std::string&) { ++notices; };
    auto session = packs::watch::WatchSession::open(root.string(), {}, options);
    if (!session) {
      state.SkipWithError(session.error().display().c_str());
      break;
    }
    std::atomic<Clock::rep> last_closed{0};
    const auto started = Clock::now();
    std::thread writer([&] {
      for (int i = 0; i < files; ++i) {
        const std::string path = (root / ("burst-" + std::to_string(i) + ".txt")).string();
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) continue;
        (void)!::write(fd, "burst\n", 6);
        ::close(fd);
      }
      last_closed = Clock::now().time_since_epoch().count();
    });
    std::size_t queued = 0;
    Clock::time_point done{};
    while (queued < static_cast<std::size_t>(files)) {
      auto q = (*session)->next_pass(std::chrono::seconds(30));
      if (!q) break;
      queued += q->queued.size();
      done = Clock::now();
    }
    writer.join();
    const Clock::time_point closed{Clock::duration(last_closed.load())};
    state.SetIterationTime(std::chrono::duration<double>(done - closed).count());
    burst_seconds += std::chrono::duration<double>(done - started).count();
    if (queued != static_cast<std::size_t>(files)) state.SkipWithError("not every file was queued");
    session->reset();
    fs::remove_all(root);
  }
  state.counters["burst_s"] = benchmark::Counter(burst_seconds, benchmark::Counter::kAvgIterations);
  state.counters["relists"] = benchmark::Counter(notices, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WatchBurstLatency)->Arg(50'000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
