// Memory advice for large buffers. Huge pages are asked for only where the
// system gives them out without compacting memory inside the call (its
// transparent huge-page defrag setting is "defer" or "never"): where it
// compacts for advised mappings, a machine whose memory is fragmented spent
// more time compacting than the huge pages saved (a walk of a large
// database table took twice as long, most of it in the kernel).
//
// Thread rules: safe from any thread; the setting is read once per process.
#pragma once

#include <cstddef>

namespace kit {

// Whether huge pages come without compaction inside the call (see above).
bool huge_pages_are_cheap();

// Asks the kernel to back the whole 2 MiB blocks inside a large buffer not
// yet touched with huge pages, where they are cheap: faulting in hundreds of
// megabytes of records 4 KiB at a time costs more than filling them. Only a
// hint; nothing changes when it is refused or the buffer is small.
void advise_huge_pages(const void* data, std::size_t bytes);

// Faults in the pages of [data, data + bytes) now, as a first write would,
// so several threads can share the cost of zeroing a large buffer before one
// of them fills it. Whole pages inside the range only; nothing happens when
// the kernel refuses.
void populate_pages(const void* data, std::size_t bytes);

// Reads one byte of each page of [data, data + bytes) and writes it back
// unchanged from this thread, for memory no other thread uses meanwhile
// (what it holds stays).
// Under a hypervisor that keeps its own translation of every page a process
// touches, the first touch of each page from the process costs a trap to it
// (50 to 200 microseconds measured on a busy host), even after
// populate_pages: the kernel filled the pages through its own addresses,
// not the process's. Touching them here moves that cost to this thread.
void touch_pages(void* data, std::size_t bytes);

}  // namespace kit
