// The volume report as records: DorrikReportV1 and its sections, plain
// values owned by the report. Field order is declaration order, which is the
// JSON key order when written and the element order of the array form when
// read (report_json.h).
//
// Thread rules: plain values; safe to share between threads when not mutated.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/audio_metadata.h"
#include "kit/time.h"
#include "report/report_error.h"

namespace report {

enum class ReportFindingKind : std::uint8_t {
  ExactDuplicate,
  HashMatchedCandidate,
  PerceptualDuplicate,
  MigrationArtifact,
  BackupArtifact,
  TemporalCluster,
  Sacred,
  Project,
};
enum class ReportConfidenceBand : std::uint8_t { Confirmed, HighConfidence, ReviewRequired, NeedsConfirmation, Protected };
enum class ReportFindingTag : std::uint8_t { Recoverable, Review, Protected, Classified };
enum class ReportProjectType : std::uint8_t { Rust, Node, Python, GitGeneric, Unknown };
enum class ReportTopClusterType : std::uint8_t { ExactConfirmed, HashMatchedCandidate, Perceptual, Temporal };
enum class ReportSacredReason : std::uint8_t {
  DirectPatternMatch,
  InheritedFromAncestor,
  ClassificationImplied,
  MixedClusterEscalation,
  UserOverride,
};

// JSON names in declaration order.
inline constexpr std::array<std::string_view, 8> kFindingKindNames = {
    "exact_duplicate",  "hash_matched_candidate", "perceptual_duplicate", "migration_artifact",
    "backup_artifact", "temporal_cluster",       "sacred",               "project"};
inline constexpr std::array<std::string_view, 5> kConfidenceBandNames = {
    "confirmed", "high_confidence", "review_required", "needs_confirmation", "protected"};
inline constexpr std::array<std::string_view, 4> kFindingTagNames = {"recoverable", "review", "protected",
                                                                     "classified"};
inline constexpr std::array<std::string_view, 5> kProjectTypeNames = {"rust", "node", "python", "git_generic",
                                                                      "unknown"};
inline constexpr std::array<std::string_view, 4> kTopClusterTypeNames = {"exact_confirmed", "hash_matched_candidate",
                                                                         "perceptual", "temporal"};
inline constexpr std::array<std::string_view, 5> kSacredReasonNames = {
    "direct_pattern_match", "inherited_from_ancestor", "classification_implied", "mixed_cluster_escalation",
    "user_override"};

std::string_view json_name(ReportFindingKind v);
std::string_view json_name(ReportConfidenceBand v);
std::string_view json_name(ReportFindingTag v);
std::string_view json_name(ReportProjectType v);
std::string_view json_name(ReportTopClusterType v);
std::string_view json_name(ReportSacredReason v);

struct ReportMeta {
  std::string schema;
  std::string report_contract_version;
  std::string renderer_template_version;
  kit::Timestamp generated_at;
  bool operator==(const ReportMeta&) const = default;
};

struct ReportScan {
  std::string target_root;
  std::string scan_mode;
  std::string stage_profile;
  bool is_partial = false;
  kit::Timestamp started_at;
  kit::Timestamp completed_at;
  std::uint64_t duration_ms = 0;
  std::uint64_t file_count = 0;
  std::uint64_t dir_count = 0;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t total_allocated_bytes = 0;
  std::uint64_t sparse_bytes = 0;
  std::uint64_t sparse_file_count = 0;
  std::uint64_t error_count = 0;
  // Of error_count, the symbolic links and aliases not followed by design
  // (the rest could not be read); 0 when missing on reading.
  std::uint64_t links_not_followed_count = 0;
  std::uint64_t dirs_not_entered = 0;  // 0 when missing on reading
  bool operator==(const ReportScan&) const = default;
};

struct ReportFinding {
  std::uint64_t rank = 0;
  ReportFindingKind kind = ReportFindingKind::ExactDuplicate;
  ReportConfidenceBand confidence_band = ReportConfidenceBand::Confirmed;
  std::string headline;
  std::string detail;
  ReportFindingTag tag = ReportFindingTag::Review;
  std::optional<std::uint64_t> value_bytes;  // key left out when absent
  bool operator==(const ReportFinding&) const = default;
};

struct ReportProject {
  std::string name;
  ReportProjectType type = ReportProjectType::Unknown;
  std::string path;
  std::vector<std::string> signals;
  double confidence = 0.0;
  std::uint64_t file_count = 0;
  std::uint64_t size_bytes = 0;
  bool operator==(const ReportProject&) const = default;
};

// A list of texts held end to end in one string, for a list as long as a
// whole tree's paths (a few bytes a text rather than a string each): text i
// runs from ends[i - 1] (0 for the first) to ends[i]. Two lists are equal
// when they hold the same texts in the same order, and order as lists of
// their texts do.
struct ReportTextList {
  std::string bytes;
  std::vector<std::size_t> ends;

  ReportTextList() = default;
  ReportTextList(std::initializer_list<std::string_view> texts);
  explicit ReportTextList(std::span<const std::string> texts);

  std::size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
  void push_back(std::string_view text) {
    bytes.append(text);
    ends.push_back(bytes.size());
  }
  // The texts as strings, one each.
  std::vector<std::string> texts() const;

  bool operator==(const ReportTextList&) const = default;
  std::strong_ordering operator<=>(const ReportTextList& other) const;
};

struct ReportTopCluster {
  ReportTopClusterType type = ReportTopClusterType::ExactConfirmed;
  std::string canonical_path;
  std::vector<std::string> duplicate_paths;
  std::string canonical_file_path;                // empty when missing on reading
  ReportTextList duplicate_file_paths;            // empty when missing
  std::uint64_t file_count = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t recoverable_bytes = 0;         // 0 when missing
  bool contains_sacred = false;                // false when missing
  std::vector<std::string> review_checklist;  // empty when missing
  ReportConfidenceBand confidence_band = ReportConfidenceBand::Confirmed;
  std::optional<std::string> note;  // key left out when absent
  bool operator==(const ReportTopCluster&) const = default;
};

struct ReportExactDuplicates {
  std::uint64_t groups = 0;
  std::uint64_t files = 0;
  std::uint64_t recoverable_bytes = 0;
  bool operator==(const ReportExactDuplicates&) const = default;
};

struct ReportCandidateDuplicates {
  std::uint64_t groups = 0;
  std::uint64_t files = 0;
  std::uint64_t potential_bytes = 0;
  std::string note;
  bool operator==(const ReportCandidateDuplicates&) const = default;
};

struct ReportDuplicates {
  ReportExactDuplicates exact_confirmed;
  ReportCandidateDuplicates hash_matched_candidates;
  ReportCandidateDuplicates perceptual;
  std::vector<ReportTopCluster> top_clusters;
  bool operator==(const ReportDuplicates&) const = default;
};

struct ReportCandidates {
  std::string basis;
  std::uint64_t groups = 0;
  std::uint64_t files = 0;
  std::uint64_t potential_bytes = 0;
  std::string note;
  bool operator==(const ReportCandidates&) const = default;
};

struct ReportSacredPath {
  std::string path;
  ReportSacredReason reason = ReportSacredReason::DirectPatternMatch;
  std::optional<std::string> source_pattern;  // key left out when absent
  std::optional<std::string> inherited_from;  // key left out when absent
  bool operator==(const ReportSacredPath&) const = default;
};

struct ReportSacredReasonBreakdown {
  std::uint64_t direct_pattern_match = 0;
  std::uint64_t inherited_from_ancestor = 0;
  std::uint64_t classification_implied = 0;
  std::uint64_t mixed_cluster_escalation = 0;
  bool operator==(const ReportSacredReasonBreakdown&) const = default;
};

struct ReportSacredSummary {
  std::uint64_t total = 0;
  ReportSacredReasonBreakdown by_reason;
  bool operator==(const ReportSacredSummary&) const = default;
};

struct ReportDecisionSources {
  std::uint64_t deterministic_rule_count = 0;
  std::uint32_t deterministic_rule_pct = 0;
  std::uint64_t deterministic_graph_count = 0;
  std::uint32_t deterministic_graph_pct = 0;
  std::uint64_t model_count = 0;
  std::uint32_t model_pct = 0;
  std::uint64_t unresolved_count = 0;
  std::uint32_t unresolved_pct = 0;
  bool operator==(const ReportDecisionSources&) const = default;
};

struct ReportTruthFlags {
  bool used_model = false;
  std::uint64_t files_modified = 0;
  bool contains_sampled_hash_groups = false;
  std::uint64_t sampled_hash_group_count = 0;
  bool contains_review_only_findings = false;
  std::uint64_t perceptual_review_groups = 0;
  std::uint64_t delete_plans_generated = 0;
  bool operator==(const ReportTruthFlags&) const = default;
};

struct ReportAudioSourceBreakdown {
  std::uint64_t rekordbox = 0;
  std::uint64_t id3 = 0;
  std::uint64_t filename = 0;
  std::uint64_t none = 0;
  bool operator==(const ReportAudioSourceBreakdown&) const = default;
};

// Optional values of the audio records are written as null when absent.
struct ReportAudioCluster {
  std::string cluster_type;
  std::string label;
  std::uint64_t track_count = 0;
  std::optional<float> bpm_min;
  std::optional<float> bpm_max;
  std::uint64_t total_hot_cues = 0;
  bool contains_sacred = false;
  bool operator==(const ReportAudioCluster&) const = default;
};

struct ReportAudioBpmCluster {
  std::uint32_t bucket_lo = 0;
  std::uint32_t bucket_hi = 0;
  std::uint64_t track_count = 0;
  float bpm_min = 0.0F;
  float bpm_max = 0.0F;
  std::uint64_t total_hot_cues = 0;
  bool contains_sacred = false;
  bool operator==(const ReportAudioBpmCluster&) const = default;
};

struct ReportAudioTrack {
  std::string path;
  std::string source;
  std::optional<float> bpm;
  std::optional<std::string> initial_key;
  std::optional<bool> beat_grid_present;
  std::optional<std::uint32_t> hot_cue_count;
  std::optional<std::uint64_t> duration_ms;
  std::vector<graph::AudioTruthConflict> truth_conflict;
  bool operator==(const ReportAudioTrack&) const = default;
};

struct ReportAudioMetadata {
  ReportAudioSourceBreakdown source_breakdown;
  std::vector<ReportAudioCluster> clusters;
  std::vector<ReportAudioBpmCluster> bpm_clusters;
  std::vector<ReportAudioTrack> tracks;
  std::vector<std::string> unresolved;  // at most 100 paths
  std::uint64_t unresolved_count = 0;
  bool operator==(const ReportAudioMetadata&) const = default;
};

struct DorrikReportV1 {
  ReportMeta meta;  // JSON key "_meta"
  ReportScan scan;
  std::vector<ReportFinding> findings;
  ReportDuplicates duplicates;
  ReportCandidates candidate_duplicates;
  std::vector<ReportProject> projects;
  std::vector<ReportSacredPath> sacred_paths;
  ReportSacredSummary sacred_summary;
  ReportDecisionSources decision_sources;
  ReportTruthFlags truth_flags;
  ReportAudioMetadata audio_metadata;

  // The report contract: at most 10 findings ranked 1..n with headlines of at
  // most 120 and details of at most 300 bytes, at most 10 top clusters, and
  // decision-source percentages that add up to 100 unless every count is 0.
  // The first broken rule as ReportError::Contract.
  std::expected<void, ReportError> validate_contract() const;

  bool operator==(const DorrikReportV1&) const = default;
};

}  // namespace report
