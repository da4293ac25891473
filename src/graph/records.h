// The stored picture of a scanned tree: file, directory and cluster nodes,
// the edges between nodes, and their enumerations. Plain values owned by
// whoever holds them; safe to share between threads when not mutated.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/assessment.h"
#include "graph/audio_metadata.h"
#include "kit/boxed.h"
#include "kit/time.h"

namespace graph {

// The identifier of a file, directory or cluster node: a random version-4
// UUID in lower-case hyphenated text, made once when the node is created.
using NodeId = std::string;
// A fresh node identifier.
NodeId new_node_id();

// The identifier of the scanned root a node belongs to; opaque text.
using VolumeId = std::string;

enum class ClusterType : std::uint8_t {
  ExactDuplicate,
  PerceptualDuplicate,
  SemanticDuplicate,
  ProjectFamily,
  BackupFamily,
  MigrationFamily,
  TemporalGroup,
  AudioByBpm,
  AudioByKey,
  AudioByGenre,
};

enum class EdgeType : std::uint8_t {
  Contains,
  ExactDuplicateOf,
  PerceptualDuplicateOf,
  SemanticallySimilarTo,
  TemporallyAssociatedWith,
  DerivedFrom,
  BackupOf,
  ProjectMemberOf,
  MigrationCopyOf,
  AudioBpmBucketOf,
};

// Where a file's last-used date came from.
enum class LastUsedSource : std::uint8_t { Spotlight, Unknown };

// Variant names in declaration order: the JSON texts.
inline constexpr std::array<std::string_view, 10> kClusterTypeNames = {
    "ExactDuplicate", "PerceptualDuplicate", "SemanticDuplicate", "ProjectFamily",
    "BackupFamily",   "MigrationFamily",     "TemporalGroup",     "AudioByBpm",
    "AudioByKey",     "AudioByGenre",
};
inline constexpr std::array<std::string_view, 10> kEdgeTypeNames = {
    "Contains",    "ExactDuplicateOf", "PerceptualDuplicateOf", "SemanticallySimilarTo",
    "TemporallyAssociatedWith", "DerivedFrom", "BackupOf", "ProjectMemberOf",
    "MigrationCopyOf", "AudioBpmBucketOf",
};
inline constexpr std::array<std::string_view, 2> kLastUsedSourceNames = {"spotlight",
                                                                         "unknown"};

std::string_view variant_name(ClusterType type);
std::string_view variant_name(EdgeType type);
std::string_view variant_name(LastUsedSource source);
// The edge type's snake-case name, used inside the store's edge keys
// ("audio_bpm_bucket_of").
std::string_view snake_case_name(EdgeType type);

// Optional media facts of a file.
struct MediaMeta {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<double> duration_seconds;
  std::optional<std::string> codec;
  std::optional<std::uint64_t> bitrate;

  bool operator==(const MediaMeta&) const = default;
};

struct FileNode {
  NodeId id;
  std::filesystem::path path;
  std::string relative_path;
  std::uint64_t size = 0;
  std::uint64_t allocated_size = 0;
  std::optional<std::string> blake3_hash;
  bool blake3_hash_is_sampled = false;
  std::optional<std::string> perceptual_hash;
  std::optional<std::string> content_signature;
  std::string mime_type;
  std::optional<kit::Timestamp> created_at;
  kit::Timestamp modified_at{};
  std::optional<kit::Timestamp> last_used_at;
  std::optional<LastUsedSource> last_used_source;
  std::optional<std::string> extension;
  std::vector<std::string> filename_tokens;
  // The four large optional members are boxed: most files have none of
  // them, and a scan or a listing holds many nodes at once.
  kit::Boxed<MediaMeta> media_metadata;
  kit::Boxed<NodeAssessment> assessment;
  bool is_sacred = false;
  kit::Boxed<SacredProvenance> sacred_provenance;
  VolumeId volume_id;
  kit::Boxed<AudioMetadata> audio_metadata;

  bool operator==(const FileNode&) const = default;
};

struct DirectoryNode {
  NodeId id;
  std::filesystem::path path;
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  std::optional<std::string> dominant_type;
  std::vector<std::string> structure_signals;
  std::optional<NodeAssessment> assessment;
  bool is_sacred = false;
  std::optional<SacredProvenance> sacred_provenance;
  VolumeId volume_id;

  bool operator==(const DirectoryNode&) const = default;
};

struct ClusterNode {
  NodeId id;
  ClusterType cluster_type = ClusterType::ExactDuplicate;
  std::vector<NodeId> members;
  std::optional<NodeId> canonical;
  double confidence = 0.0;
  std::string rationale;
  bool contains_sacred = false;
  std::optional<NodeAssessment> assessment;
  // Of a perceptual duplicate cluster: the similarity (0..1) its links
  // met. The cluster joins images by chains of links, so two members may
  // lie far apart; a decision on it puts aside only the members within this
  // threshold of the canonical copy (see perceptually_within).
  std::optional<double> similarity_threshold;

  bool operator==(const ClusterNode&) const = default;
};

// The perceptual hash of a file node (16 hex digits) as a number; nothing
// for text that is not one.
std::optional<std::uint64_t> parse_perceptual_hash(std::string_view hex);
// The largest bit distance between two perceptual hashes whose similarity
// (1 - distance / 64) still meets `threshold`; -1 when none does.
int perceptual_max_distance(double threshold);
// Whether a member of a perceptual cluster is a look-alike of its canonical
// copy: both hashes readable and within the cluster's threshold. What a
// decision on the cluster may put aside, and what its recoverable figure
// counts.
bool perceptually_within(std::optional<std::string_view> member_hash, std::optional<std::string_view> canonical_hash,
                         double threshold);
// The threshold a decision on a perceptual cluster goes by: the stored one,
// or, for a cluster stored without one, 1 (only an identical hash).
double decision_threshold(const ClusterNode& cluster);

// A directed relation between two nodes. Edges are written, never read back.
struct Edge {
  NodeId source;
  NodeId target;
  EdgeType edge_type = EdgeType::Contains;
  double weight = 0.0;
  std::vector<std::string> evidence;

  bool operator==(const Edge&) const = default;
};

}  // namespace graph
