#include "scan/walk/worker_pool.h"

#include <algorithm>

#include "kit/huge_pages.h"

namespace scan::walk {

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
