// One file of a scan checkpoint: what a later scan needs to reuse the
// file's content hash when its size and modification time are unchanged.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace graph
