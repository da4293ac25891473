#include "scan/walk/worker_pool.h"

#include <algorithm>

#include "kit/huge_pages.h"
#include "scan/walk/scanner.h"

namespace scan::walk {

tbb::task_arena& worker_arena() {
  static tbb::task_arena arena(static_cast<int>(usable_cpu_count()));
  return arena;
}

void prepare_large_buffer(const void* data, std::size_t bytes) {
  constexpr std::size_t kBlock = std::size_t{2} << 20;
  kit::advise_huge_pages(data, bytes);
  const auto* begin = static_cast<const char*>(data);
  for_each_index((bytes + kBlock - 1) / kBlock, 1, [&](std::size_t b) {
    kit::populate_pages(begin + b * kBlock, std::min(kBlock, bytes - b * kBlock));
  });
}

}  // namespace scan::walk
