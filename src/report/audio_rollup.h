// The report's audio section: tracks counted by metadata source, one entry
// per track, the unresolved tracks (first 100 paths), and the audio clusters
// with their tempo range and hot-cue totals, BPM-bucket clusters with their
// numeric bounds. A negative or non-finite tempo counts as no tempo here
// (the stored track record is left as it is).
//
// Thread rules: pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "graph/records.h"
#include "report/report_records.h"

namespace report {

// (lo, hi) from a label "BPM bucket [lo, hi]"; nothing for any other text.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_bpm_bucket_bounds(std::string_view label);

// `files` sorted by path then id, `clusters` by id.
ReportAudioMetadata roll_up_audio(std::span<const graph::FileNode> files,
                                  std::span<const graph::ClusterNode> clusters);

}  // namespace report
