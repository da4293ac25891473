/*
 * Lazily builds one task arena shared by all callers.
 */
#include "scan/worker_pool.h"

#include "scan/scanner.h"

namespace scanner {

tbb::task_arena& worker_arena() {
  // Concurrent first calls still construct it once.
  static tbb::task_arena arena(static_cast<int>(usable_cpu_count()));
  return arena;
}

}  // namespace scanner
