// Memory advice for large buffers. Stateless; safe from any thread.
#pragma once

#include <cstddef>

namespace kit {

// Asks the kernel to back the whole 2 MiB blocks inside a large buffer not
// yet touched with huge pages: faulting in hundreds of megabytes of records
// 4 KiB at a time costs more than filling them. Only a hint; nothing changes
// when it is refused or the buffer is small.
void advise_huge_pages(const void* data, std::size_t bytes);

// Faults in the pages of [data, data + bytes) now, as a first write would,
// so several threads can share the cost of zeroing a large buffer before one
// of them fills it. Whole pages inside the range only; nothing happens when
// the kernel refuses.
void populate_pages(const void* data, std::size_t bytes);

}  // namespace kit
