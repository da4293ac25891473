#include "kit/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace kit {

void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHugePage) return;
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  auto first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  auto last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void populate_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPage = 4096;
  auto begin = reinterpret_cast<std::uintptr_t>(data);
  auto first = (begin + kPage - 1) & ~(kPage - 1);
  auto last = (begin + bytes) & ~(kPage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

}  // namespace kit
