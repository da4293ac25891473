#include "scan/pipeline/checkpoint_entries.h"

#include <algorithm>

#include "scan/walk/worker_pool.h"

namespace scan::pipeline {

namespace {

// Records per task.
constexpr std::size_t kEntriesPerTask = 16'384;

}  // namespace

// Made on the pool, each task's run of records into its own place (the
// hashed records before the run say where): a million entries fill tens
// of megabytes of fresh pages, which one thread alone would spend seconds
// faulting in.
std::vector<graph::CheckpointEntryView> checkpoint_entries(std::span<const walk::FileRecord> records) {
  const std::size_t runs = (records.size() + kEntriesPerTask - 1) / kEntriesPerTask;
  std::vector<std::size_t> starts(runs + 1, 0);
  walk::for_each_index(runs, 1, [&](std::size_t r) {
    const std::span<const walk::FileRecord> run = records.subspan(r * kEntriesPerTask);
    starts[r + 1] = static_cast<std::size_t>(std::count_if(
        run.begin(), run.begin() + static_cast<std::ptrdiff_t>(std::min(kEntriesPerTask, run.size())),
        [](const walk::FileRecord& n) { return static_cast<bool>(n.blake3_hash); }));
  });
  for (std::size_t r = 0; r < runs; ++r) starts[r + 1] += starts[r];
  std::vector<graph::CheckpointEntryView> entries;
  entries.reserve(starts.back());
  walk::prepare_large_buffer(entries.data(), entries.capacity() * sizeof(graph::CheckpointEntryView));
  entries.resize(starts.back());
  walk::for_each_index(runs, 1, [&](std::size_t r) {
    std::size_t at = starts[r];
    const std::size_t end = std::min(records.size(), (r + 1) * kEntriesPerTask);
    for (std::size_t i = r * kEntriesPerTask; i < end; ++i) {
      const walk::FileRecord& n = records[i];
      if (!n.blake3_hash) continue;
      entries[at++] = {n.relative_path, n.modified_at.seconds, n.modified_at.nanos, n.size, *n.blake3_hash,
                       n.blake3_hash_is_sampled};
    }
  });
  return entries;
}

}  // namespace scan::pipeline
