// The scan's use of the process's worker pool (kit/worker_pool.h) for
// per-file work (metadata, hashing): loops run in the pool's arena by name,
// whatever arena the calling thread is in.
//
// Thread rules: for_each_index and for_each_range block its caller until every body has run;
// bodies run concurrently on the pool and must share nothing unguarded.
#pragma once

#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "kit/worker_pool.h"

namespace scan::walk {

using kit::start_worker_pool;
using kit::worker_arena;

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
