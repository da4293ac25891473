#include "scan/walk/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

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
// small, they are kept for its life. A failure to start one now comes out
// here, where it is let go: the work then runs on the threads there are.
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

}  // namespace

tbb::task_arena& worker_arena() {
  static tbb::task_arena& arena = []() -> tbb::task_arena& {
    static tbb::task_arena made(static_cast<int>(usable_cpu_count()));
    start_every_worker(made);
    return made;
  }();
  return arena;
}

void start_worker_pool() { (void)worker_arena(); }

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
