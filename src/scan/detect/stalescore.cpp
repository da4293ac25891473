/*
 * Turns a file node's timestamps, classification and path into staleness figures. Both public
 * entry points run the same assess template, whose flag decides at compile time whether evidence
 * is built, so their figures cannot drift apart. Protected nodes return early; for the rest, age
 * sets the base score, classification and path shift it, and the clamped result yields the bucket
 * and the reclaimable bytes. No state is kept between calls, and the caller supplies the current
 * time.
 */
#include "scan/detect/stalescore.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "kit/scanned_root.h"
#include "kit/text.h"

namespace scan::stalescore {
namespace {

graph::EvidenceAtom atom(std::string value, double weight) {
  return {graph::EvidenceKind::PathToken, std::move(value), weight, graph::DecisionSource::DeterministicRule};
}

// Score, age and reclaimable bytes keep their zero defaults, so a protected file never offers
// bytes to reclaim however old it is.
template <bool Evidence>
StaleAssessment protected_result(const char* reason, double confidence) {
  StaleAssessment a;
  if constexpr (Evidence) a.evidence.push_back(atom(reason, 1.0));
  a.confidence = confidence;
  a.bucket = StaleBucket::Protected;
  return a;
}

// Whole days from `reference` to `now`, truncated toward zero, never negative.
std::int64_t whole_days(kit::Timestamp reference, kit::Timestamp now) {
  std::int64_t seconds = now.seconds - reference.seconds;
  // With 86,400 seconds between the two but a smaller nanosecond part in `now`, a full day has not
  // passed: 86,399 seconds give 0 days. A reference in the future ends as 0 through the max below.
  if (now.nanos < reference.nanos && seconds > 0) --seconds;  // truncate the fraction toward zero
  std::int64_t days = seconds / 86'400;
  return std::max<std::int64_t>(days, 0);
}

// The closing slash makes a marker match a folder on the path, not a file whose name merely ends
// that way.
constexpr std::string_view kBuildOrCacheMarkers[] = {"/.cache/", "/node_modules/", "/target/debug/",
                                                     "/target/release/"};

// Whether `marker` (lower-case ASCII) stands at `at` in `text` read with its
// ASCII capitals made small.
bool marker_at(std::string_view text, std::size_t at, std::string_view marker) {
  // Needs `at` <= text.size(), since the unsigned subtraction would otherwise wrap; the caller
  // passes positions returned by find.
  if (text.size() - at < marker.size()) return false;
  for (std::size_t k = 0; k < marker.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != marker[k]) return false;
  }
  return true;
}

bool is_build_or_cache_path(const graph::FileNode& node) {
  // A folder above the scanned one says nothing of the files in it.
  const std::string_view native = kit::path_below_scanned_root(node.path.native(), node.relative_path);
  if (kit::ascii_prefix_length(native) == native.size()) {
    // ASCII alone: lower-casing only makes its capitals small, so the
    // markers (each beginning with "/") are matched in place.
    for (std::size_t at = native.find('/'); at != std::string::npos; at = native.find('/', at + 1)) {
      for (std::string_view marker : kBuildOrCacheMarkers) {
        if (marker_at(native, at, marker)) return true;
      }
    }
    return false;
  }
  // Lower-casing beyond ASCII can change byte lengths, so the search runs on a converted copy.
  std::string lower = kit::unicode_lower(kit::utf8_lossy(native));
  for (std::string_view marker : kBuildOrCacheMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

template <bool Evidence>
StaleAssessment assess(const graph::FileNode& node, kit::Timestamp now);

}  // namespace

std::string_view bucket_name(StaleBucket bucket) {
  switch (bucket) {
    case StaleBucket::Hot: return "Hot";
    case StaleBucket::Warm: return "Warm";
    case StaleBucket::Cold: return "Cold";
    case StaleBucket::Frozen: return "Frozen";
    case StaleBucket::Protected: return "Protected";
  }
  // Reached only by a value outside the enumerators.
  return "Hot";
}

StaleAssessment assess_stale(const graph::FileNode& node, kit::Timestamp now) { return assess<true>(node, now); }

StaleAssessment assess_stale_figures(const graph::FileNode& node, kit::Timestamp now) {
  return assess<false>(node, now);
}

namespace {

template <bool Evidence>
StaleAssessment assess(const graph::FileNode& node, kit::Timestamp now) {
  using graph::Classification;
  // Tested before the classification, so a sacred file that is also sensitive reports "sacred"
  // with confidence 1.0.
  if (node.is_sacred) return protected_result<Evidence>("sacred", 1.0);
  if (node.assessment && (node.assessment->classification == Classification::SecuritySensitive ||
                          node.assessment->classification == Classification::SensitiveSuspected)) {
    return protected_result<Evidence>("security_sensitive", 0.9);
  }

  StaleAssessment a;
  kit::Timestamp reference = node.last_used_at.value_or(node.modified_at);
  a.age_days = whole_days(reference, now);
  // Age counts linearly up to one year: 73 days give 0.2, and anything from 365 days on gives 1.0.
  double age = std::min(static_cast<double>(a.age_days) / 365.0, 1.0);
  if (node.last_used_at) {
    a.confidence = node.last_used_source == graph::LastUsedSource::Spotlight ? 1.0 : 0.85;
    if constexpr (Evidence) a.evidence.push_back(atom(fmt::format("last_used_age_days={}", a.age_days), a.confidence));
  } else {
    a.confidence = 0.65;
    if constexpr (Evidence) a.evidence.push_back(atom(fmt::format("mtime_age_days={}", a.age_days), a.confidence));
  }

  double bias = 0.0;
  if (node.assessment) {
    switch (node.assessment->classification) {
      case Classification::ArchiveProject:
      case Classification::BackupSnapshot:
      case Classification::SnapshotMirror:
      case Classification::DerivedOutput:
      case Classification::Cache:
        if constexpr (Evidence) a.evidence.push_back(atom("class_cold_bias", 0.15));
        bias = 0.15;
        break;
      case Classification::ActiveProject:
      case Classification::WorkingSet:
        if constexpr (Evidence) a.evidence.push_back(atom("class_hot_bias", 0.15));
        bias = -0.15;
        break;
      default:
        break;
    }
  }
  // A cache file unused for 200 days under /node_modules/ scores 0.548 + 0.15 + 0.10 = 0.798,
  // Frozen; on age alone it would be Cold.
  double score = age + bias;
  if (is_build_or_cache_path(node)) score += 0.10;
  a.score = std::clamp(score, 0.0, 1.0);
  // Each limit belongs to the colder bucket: a cache file used today scores exactly 0.15 and is
  // Warm, not Hot.
  a.bucket = a.score < 0.15 ? StaleBucket::Hot
             : a.score < 0.45 ? StaleBucket::Warm
             : a.score < 0.75 ? StaleBucket::Cold
                              : StaleBucket::Frozen;
  a.reclaimable_bytes = a.score * static_cast<double>(node.allocated_size);
  return a;
}

}  // namespace

}  // namespace scan::stalescore
