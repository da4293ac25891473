// The offload plan: a fixed list of files to move from one storage tier to
// another (each with its destination path and size), identified by a random
// plan id and sealed by a checksum over the entries' paths and sizes, to
// which the copy and evict acknowledgements are bound. Also the per-file
// status, the whole-file digest and the plan's JSON form.
//
// Plain values; reentrant functions (plan building reads the file system).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/offload/offload_error.h"
#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/time.h"

namespace exec::offload {

enum class StatusKind { Planned, Simulated, Copied, Verified, Evicted, Failed, RolledBack };

inline constexpr std::array<std::string_view, 7> kStatusNames = {"Planned", "Simulated", "Copied", "Verified",
                                                                 "Evicted", "Failed", "RolledBack"};

// One file's state; `reason` is set for Failed only.
struct OffloadStatus {
  StatusKind kind = StatusKind::Planned;
  std::string reason;

  static OffloadStatus failed(std::string why) { return {StatusKind::Failed, std::move(why)}; }
  bool operator==(const OffloadStatus&) const = default;
};

std::string_view status_name(StatusKind kind);
// "Copied" or {"Failed": "reason"}.
void write_status(kit::json::Writer& w, const OffloadStatus& status);
// The bare name or the one-key object form ({"Copied": null}, {"Failed": "why"}).
kit::json::Status decode_status(const kit::json::Value& v, OffloadStatus& out);

struct OffloadEntry {
  std::string entry_id;
  std::string source_path;
  std::string dest_path;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> source_blake3;
  std::optional<std::string> dest_blake3;
  OffloadStatus status;
  // The source as it was planned: its length and modification time. The
  // copy refuses a source that is no longer so (a file still written to).
  // Absent in plans made before they were recorded.
  std::optional<std::uint64_t> source_length;
  std::optional<kit::Timestamp> source_modified_at;

  // A fresh entry: new random id, no digests, Planned.
  static OffloadEntry make(std::string source_path, std::string dest_path, std::uint64_t size_bytes);
};

inline constexpr std::string_view kPlanSchemaVersion = "1.0.0";

struct OffloadPlan {
  std::string plan_id;
  std::string schema_version{kPlanSchemaVersion};
  kit::Timestamp created_at{};
  std::string source_tier_id;
  std::string dest_tier_id;
  std::vector<OffloadEntry> files;
  // The entries' sizes added up, a file of several names once.
  std::uint64_t total_bytes = 0;
  std::string checksum;  // as stored; see checksum_now()
  // The folder every destination lies in, as given to the planner; written
  // after the checksum. Plans made before it was kept read as "" and stand
  // for the deepest folder their destinations share (dest_root_or_common).
  std::string dest_root;

  // BLAKE3 over each entry's source path, 00, dest path, 00 (both as lossy
  // UTF-8), size as 8 little-endian bytes, then, for an entry that records
  // how its source was planned, 01, its length as 8 little-endian bytes,
  // the seconds of its modification time as 8 and the nanoseconds as 4,
  // and 0A; lower-case hex.
  static std::string compute_checksum(const std::vector<OffloadEntry>& files);
  // compute_checksum of the current entries (not the stored field).
  std::string checksum_now() const { return compute_checksum(files); }
  // dest_root, or for an older plan the deepest folder holding every
  // destination.
  std::string dest_root_or_common() const;
};

// A source to plan: its path and, when known, the size to record.
using OffloadSource = std::pair<std::string, std::optional<std::uint64_t>>;

// One entry per source, in order, each recording its source's length and
// modification time as they are now. The destination is `dest_root` joined with
// the source's remainder below `relative_to` (when that is a whole-component
// prefix), else with its file name. Errors: Config "offload plan: no source
// files"; SourceMissing for a source whose metadata cannot be read; Config
// for a source that is a symbolic link or not valid UTF-8, a source listed
// twice, a remainder with a ".." component and two sources with one
// destination (each naming the path).
std::expected<OffloadPlan, OffloadError> build_offload_plan(std::string_view source_tier_id,
                                                            std::string_view dest_tier_id,
                                                            std::string_view dest_root,
                                                            const std::vector<OffloadSource>& sources,
                                                            const std::optional<std::string>& relative_to);

// The plan as pretty JSON (no final line break); a path that is not valid
// UTF-8 fails with the writer's message.
std::expected<std::string, std::string> plan_to_json(const OffloadPlan& plan);
// Reads a plan; errors are the reader's "{message} at line {L} column {C}".
std::expected<OffloadPlan, std::string> plan_from_json(std::string_view text);

// Lower-case hex BLAKE3 of a whole file (streamed); Io with the system's text.
std::expected<std::string, OffloadError> blake3_file(const std::string& path);

}  // namespace exec::offload
