// The stored form of a scan checkpoint: its header record and the compact
// JSON of the header and of each entry, as the graph store keeps them.
// Plain values; the functions are reentrant.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "graph/checkpoint.h"
#include "kit/json_pull.h"
#include "graph/record_json.h"
#include "kit/time.h"

namespace graph {

// The header of a saved checkpoint.
struct CheckpointMeta {
  std::string root;  // the scan root as the scan passed it, compared byte for byte
  kit::Timestamp created_at{};
  std::uint64_t file_count = 0;  // entries given to the save (repeats included)

  bool operator==(const CheckpointMeta&) const = default;
};

// Keys in declaration order; `created_at` in RFC 3339 with "+00:00" and 0,
// 3, 6 or 9 fraction digits. Fails, leaving `out` as it was, when a text is
// not valid UTF-8.
std::expected<void, WriteError> write_json(std::string& out, const CheckpointMeta& meta);
std::expected<void, WriteError> write_json(std::string& out, const CheckpointEntry& entry);
std::expected<void, WriteError> write_json(std::string& out, const CheckpointEntryView& entry);

// Every key required, unknown keys skipped, a repeated key refused; a value
// that is not an object is "expected struct CheckpointMeta" (or Entry).
bool read_json(kit::json::PullReader& in, CheckpointMeta& out);
bool read_json(kit::json::PullReader& in, CheckpointEntry& out);
std::expected<CheckpointMeta, kit::json::ReadError> read_checkpoint_meta(std::string_view text);
std::expected<CheckpointEntry, kit::json::ReadError> read_checkpoint_entry(std::string_view text);

}  // namespace graph
