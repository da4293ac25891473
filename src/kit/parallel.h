// Splitting independent work over a few threads: each of the index ranges
// [begin, end) covering [0, n) is handed to `work` on a thread of its own
// (the calling thread takes the first). Ranges are at least `min_range`
// long, so small jobs stay on the calling thread; there are never more
// threads than the machine has processors.
//
// Thread rules: `work` runs on several threads at once and must only touch
// what its range owns or what no range writes; the call returns once every
// range is done. A range whose thread cannot be started runs on the
// calling thread; an exception a range throws comes out of the call (the
// first one, once every range has ended), never out of a thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace kit {

// How many threads work on `n` items with ranges of at least `min_range`.
std::size_t parallel_width(std::size_t n, std::size_t min_range);

template <typename Work>
void parallel_ranges(std::size_t n, std::size_t min_range, Work&& work) {
  const std::size_t width = parallel_width(n, min_range);
  if (width <= 1) {
    if (n > 0) work(std::size_t{0}, n);
    return;
  }
  const std::size_t step = (n + width - 1) / width;
  // The first exception any range throws is thrown here once every thread
  // has ended; a range whose thread cannot be had runs on the calling one.
  std::mutex thrown_mutex;
  std::exception_ptr thrown;
  const auto guarded = [&](std::size_t begin, std::size_t end) {
    try {
      work(begin, end);
    } catch (...) {
      std::lock_guard lock(thrown_mutex);
      if (!thrown) thrown = std::current_exception();
    }
  };
  std::vector<std::pair<std::size_t, std::size_t>> left;
  {
    std::vector<std::jthread> helpers;
    try {
      helpers.reserve(width - 1);
      left.reserve(width - 1);
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t begin = step; begin < n; begin += step) {
      const std::size_t end = std::min(n, begin + step);
      try {
        helpers.emplace_back(guarded, begin, end);
      } catch (const std::exception&) {  // no thread (or no room to keep it)
        left.emplace_back(begin, end);
      }
    }
    guarded(std::size_t{0}, std::min(n, step));
    for (const auto& [begin, end] : left) guarded(begin, end);
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace kit
