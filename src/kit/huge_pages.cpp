/*
 * Rounds a buffer's start up and its end down to page boundaries, so madvise gets whole pages only
 * and is not called when none fit. Its result is ignored, since refused advice leaves the contents
 * as they were. touch_pages accesses the memory itself instead.
 */
#include "kit/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <string>

#include "kit/file_read.h"

namespace kit {

bool huge_pages_are_cheap() {
  static const bool cheap = [] {
    auto setting = read_file("/sys/kernel/mm/transparent_hugepage/defrag");
    if (!setting) return false;
    return setting->find("[defer]") != std::string::npos || setting->find("[never]") != std::string::npos;
  }();
  return cheap;
}

void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  // 4 MiB holds a whole 2 MiB block at any alignment: a buffer from 1 MiB to 5 MiB holds the one
  // from 2 to 4. Smaller sizes return before the setting is read.
  if (bytes < 2 * kHugePage || !huge_pages_are_cheap()) return;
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

void touch_pages(void* data, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  auto* begin = static_cast<volatile unsigned char*>(data);
  // volatile keeps the compiler from dropping a store that changes nothing.
  for (std::size_t at = 0; at < bytes; at += kPage) begin[at] = begin[at];
}

}  // namespace kit
