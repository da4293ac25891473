// The audio stage of a scan: every audio file of the run gets an
// AudioMetadata record built from its own tag merged with the device
// export's analysis record for it, and the audio files are grouped into
// clusters by BPM bucket (with edges from the first member to the others),
// by musical key (harmonic neighbours on the Camelot wheel joined) and by
// genre. The stage reads files but writes nothing: its caller stores the
// updated nodes, the clusters and the edges it returns.
//
// Thread rules: runs on the caller's thread; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/records.h"
#include "scan/walk/file_record.h"
#include "scan/pipeline/pipeline.h"
#include "scan/readers/rekordbox.h"

namespace scan::audio_cluster {

// What the stage made. The caller writes `updated_nodes` when not empty,
// then `clusters` when not empty, then `edges` when not empty, in this order.
struct AudioStageOutput {
  pipeline::AudioStageCounts counts;
  std::vector<graph::FileNode> updated_nodes;  // copies of the changed nodes, in input order
  std::vector<graph::ClusterNode> clusters;    // BPM, harmonic key, plain key, genre
  std::vector<graph::Edge> edges;
};

// Builds the record of each supported audio file (not "._" resource-fork
// names) in `nodes`, sets it on the node in place, and makes the clusters.
// Fails with InvalidConfig, for a width of 0 or one above the largest
// signed 32-bit value, before anything is read, and with Cancelled when
// the watch's stop (asked before each audio file is read) says so; its
// meter counts the files looked at.
std::expected<AudioStageOutput, pipeline::PipelineError> extract_and_cluster_audio(
    std::vector<graph::FileNode>& nodes, const std::filesystem::path& root, std::uint32_t audio_bpm_bucket_width,
    const walk::StepWatch& watch = {});

// The same over the scan's records: the record of each audio file is kept
// in `records` and set on the file's record; the updated nodes are made in
// `volume_id`.
std::expected<AudioStageOutput, pipeline::PipelineError> extract_and_cluster_audio(
    walk::FileRecords& records, std::string_view volume_id, const std::filesystem::path& root,
    std::uint32_t audio_bpm_bucket_width, const walk::StepWatch& watch = {});

// The same with the device export and the tag reader given (read_id3 in the
// stage above).
using TagReader = std::function<graph::AudioMetadata(const std::filesystem::path&)>;
std::expected<AudioStageOutput, pipeline::PipelineError> extract_and_cluster_audio_with(
    std::vector<graph::FileNode>& nodes, const rekordbox::DeviceExport& device_export,
    std::uint32_t audio_bpm_bucket_width, const TagReader& read_tag, const walk::StepWatch& watch = {});

// A key on the Camelot wheel: number 1 to 12 and letter 'A' or 'B'.
struct CamelotKey {
  std::uint8_t number = 0;
  char letter = 'A';

  bool operator==(const CamelotKey&) const = default;
};

// "8A", "12B".
std::string display_text(CamelotKey key);
// Drops tabs, line breaks, form feeds, spaces and '-', upper-cases ASCII
// letters; then a number 1 to 12 (leading '+' and zeros allowed) followed
// by 'A' or 'B'.
std::optional<CamelotKey> parse_camelot_key(std::string_view text);

using SacredFlags = std::unordered_map<graph::NodeId, bool>;

// The ids sorted byte-wise (stable, duplicates kept); none for fewer than 2.
std::optional<std::vector<graph::NodeId>> normalize_cluster_members(std::vector<graph::NodeId> ids);

// Appends a cluster of `members` (already normalised) labelled `label`:
// new id, first member canonical, confidence 0.95, sacred when any member's
// flag is set.
void push_audio_cluster(graph::ClusterType type, std::vector<graph::NodeId> members, std::string label,
                        const SacredFlags& sacred, std::vector<graph::ClusterNode>& clusters);

// One cluster labelled "{field}={text}" per group of at least two ids, in
// the map's order; returns the number made.
std::uint64_t build_string_keyed_clusters(std::map<std::string, std::vector<graph::NodeId>> groups,
                                          graph::ClusterType type, std::string_view field,
                                          const SacredFlags& sacred, std::vector<graph::ClusterNode>& clusters);

}  // namespace scan::audio_cluster
