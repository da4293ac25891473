// Splitting independent work over a few threads: each of the index ranges
// [begin, end) covering [0, n) is handed to `work` on a thread of its own
// (the calling thread takes the first). Ranges are at least `min_range`
// long, so small jobs stay on the calling thread; there are never more
// threads than the machine has processors.
//
// Thread rules: `work` runs on several threads at once and must only touch
// what its range owns or what no range writes; the call returns once every
// range is done.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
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
  std::vector<std::jthread> helpers;
  helpers.reserve(width - 1);
  for (std::size_t begin = step; begin < n; begin += step) {
    helpers.emplace_back([&work, begin, end = std::min(n, begin + step)] { work(begin, end); });
  }
  work(std::size_t{0}, std::min(n, step));
}

}  // namespace kit
