// One file of a scan checkpoint, saved by every scan. A scan reads one only
// from the new database it builds, so none reuses an earlier scan's hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace graph {

struct CheckpointEntry {
  std::string relative_path;  // the key
  std::int64_t mtime_secs = 0;  // whole seconds since 1970-01-01 UTC, floored
  std::uint32_t mtime_nanos = 0;
  std::uint64_t size = 0;
  std::string blake3_hash;
  bool blake3_is_sampled = false;

  bool operator==(const CheckpointEntry&) const = default;
};

// The same entry as views of texts held elsewhere (a scan's file nodes),
// which must outlive it: what the save writes, without a copy of every
// path and hash.
struct CheckpointEntryView {
  std::string_view relative_path;
  std::int64_t mtime_secs = 0;
  std::uint32_t mtime_nanos = 0;
  std::uint64_t size = 0;
  std::string_view blake3_hash;
  bool blake3_is_sampled = false;
};

inline CheckpointEntryView view_of(const CheckpointEntry& entry) {
  return {entry.relative_path, entry.mtime_secs, entry.mtime_nanos, entry.size, entry.blake3_hash,
          entry.blake3_is_sampled};
}

}  // namespace graph
