/*
 * Sizes a split by whole ranges: 1000 items at min_range 300 allow three threads, given enough
 * processors.
 */
#include "kit/parallel.h"

namespace kit {

std::size_t parallel_width(std::size_t n, std::size_t min_range) {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t by_size = min_range == 0 ? n : n / min_range;
  return std::max<std::size_t>(1, std::min(cores, by_size));
}

}  // namespace kit
