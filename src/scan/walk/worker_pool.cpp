#include "scan/walk/worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "kit/huge_pages.h"
#include "scan/walk/scanner.h"

namespace scan::walk {

namespace {

// Has every worker thread of the arena take a task at once, so that the
// thread library starts them all now: each task waits (a second at most)
// until as many threads hold one as the arena is wide. A worker the
// library fails to start later, once the process has used up its memory
// or its room for another stack, ends the process (the failure is thrown
// on a thread of the library's own); started now, while the process is
// small, they are kept for its life. A failure to start one from this
// thread comes out here, where it is let go: the work then runs on the
// threads there are.
void start_every_worker(tbb::task_arena& arena) {
  const int width = arena.max_concurrency();
  if (width <= 1) return;
  std::atomic<int> holding{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  try {
    arena.execute([&] {
      tbb::parallel_for(
          0, width, 1,
          [&](int) {
            holding.fetch_add(1, std::memory_order_relaxed);
            while (holding.load(std::memory_order_relaxed) < width && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::yield();
            }
          },
          tbb::simple_partitioner());
    });
  } catch (const std::exception&) {
  }
}

// The threads of this process the system counts now (its tasks).
std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The address space this process takes now, in bytes (0 when unknown).
std::size_t address_space_used() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return static_cast<std::size_t>(std::strtoull(line.c_str() + 7, nullptr, 10)) << 10;
  }
  return 0;
}

// The workers a limit on the address space leaves room for, up to
// `wanted`. A worker takes about 40 MB of it (its stack and its room in
// the memory allocators: 33 MB measured), and the workers take at most a
// quarter of what is left: what runs short is then the work's own memory,
// which fails a step, not a worker's start, which ends the process.
std::size_t workers_the_address_space_allows(std::size_t wanted) {
  struct rlimit space {};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t limit = static_cast<std::size_t>(space.rlim_cur);
  const std::size_t used = address_space_used();
  if (used >= limit) return 0;
  constexpr std::size_t kPerWorker = std::size_t{40} << 20;
  return std::min(wanted, (limit - used) / 4 / kPerWorker);
}

// Whether the system may refuse this process a thread before it has as
// many as processors: a limit on the processes (and threads) of its user,
// which binds any user but root, or a limit on its address space (each
// thread takes a stack).
bool threads_may_be_refused() {
  struct rlimit processes {}, space {};
  const bool nproc = ::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY;
  const bool as = ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
  return (nproc && ::getuid() != 0) || as;
}

// How many threads besides this one the process can have at once, up to
// `wanted`: they are started, each waiting until the last is, then ended,
// and the call returns once the system no longer counts them (it lets go
// of a thread against the limit a little after the thread has ended). Each
// takes what a worker takes: a stack and the memory allocator's room of a
// thread (both kept for the threads that come after).
std::size_t startable_threads(std::size_t wanted) {
  if (wanted == 0 || !threads_may_be_refused()) return wanted;
  const std::size_t before = thread_count();
  std::atomic<bool> release{false};
  std::size_t started = 0;
  {
    std::vector<std::thread> probes;
    try {
      probes.reserve(wanted);
      for (; started < wanted; ++started) {
        probes.emplace_back([&release] {
          void* volatile block = std::malloc(64);
          std::free(block);
          while (!release.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
      }
    } catch (const std::exception&) {
    }
    release.store(true, std::memory_order_release);
    for (std::thread& probe : probes) probe.join();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (thread_count() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return started;
}

}  // namespace

tbb::task_arena& worker_arena() {
  static tbb::task_arena& arena = []() -> tbb::task_arena& {
    // The thread library starts a worker from the threads it has already
    // started, and ends the process when the system refuses one (or the
    // worker's own memory). The pool is made no wider than the threads the
    // system gives now, before any other is started, and than the memory
    // leaves room for; the library never starts more than that. The limit
    // is never lifted (its going at the end of the process would let the
    // library start the workers it held back, there and then).
    const unsigned processors = usable_cpu_count();
    const auto width =
        static_cast<unsigned>(1 + startable_threads(workers_the_address_space_allows(processors - 1)));
    [[maybe_unused]] static tbb::global_control* most = nullptr;
    if (width < processors) most = new tbb::global_control(tbb::global_control::max_allowed_parallelism, width);
    static tbb::task_arena made(static_cast<int>(width));
    start_every_worker(made);
    return made;
  }();
  return arena;
}

void start_worker_pool() {
  // Without the memory to make it, the pool is made at its first use,
  // where the failure is that command's.
  try {
    (void)worker_arena();
  } catch (const std::exception&) {
  }
}

// A million records are hundreds of megabytes: touched page by page from
// the one thread that fills them, that took seconds on a virtual machine,
// where the pool shares it out (measured 2.5 s on one thread against 0.5 s
// on eight, 216 MB of 4 KiB pages, busy host).
void prepare_large_buffer(void* data, std::size_t bytes) {
  constexpr std::size_t kBlock = std::size_t{2} << 20;
  kit::advise_huge_pages(data, bytes);
  auto* begin = static_cast<char*>(data);
  for_each_index((bytes + kBlock - 1) / kBlock, 1, [&](std::size_t b) {
    const std::size_t size = std::min(kBlock, bytes - b * kBlock);
    kit::populate_pages(begin + b * kBlock, size);
    kit::touch_pages(begin + b * kBlock, size);
  });
}

}  // namespace scan::walk
