// The process's worker pool for per-file work (metadata, hashing): one task
// arena as wide as the processors this process may run on (no wider than
// the threads the system lets it start, under a limit on the processes of
// its user or on its memory), its threads all started when it is made.
//
// Thread rules: for_each_index and for_each_range block its caller until every body has run;
// bodies run concurrently on the pool and must share nothing unguarded.
#pragma once

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace scan::walk {

tbb::task_arena& worker_arena();

// Makes the pool and starts all its threads, as its first use would. A
// process calls it early, before it grows: the threads the pool (and any
// other parallel work of the process, which draws on the same threads)
// runs on are then started while there is room for them.
void start_worker_pool();

// Runs `body(begin, end)` over ranges covering every index below `count`,
// about `grain` indexes each, so a body can keep per-range state.
template <typename Body>
void for_each_range(std::size_t count, std::size_t grain, Body&& body) {
  worker_arena().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

// Runs `body(i)` for every i below `count`, `grain` indexes per task.
template <typename Body>
void for_each_index(std::size_t count, std::size_t grain, Body&& body) {
  for_each_range(count, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) body(i);
  });
}

// Readies a large buffer not yet touched: asks for huge pages and faults it
// in on the pool, 2 MiB per task, so zeroing fresh pages is shared out
// rather than left to the one thread that fills the buffer. Each page is
// then touched from the pool too (kit::touch_pages, which keeps what the
// buffer holds: it may already hold values at its start, which no other
// thread may use until this returns).
void prepare_large_buffer(void* data, std::size_t bytes);

}  // namespace scan::walk
