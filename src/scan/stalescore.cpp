/*
 * Rates how stale a file is on a scale from 0 to 1 and sorts it into a bucket. assess_stale first
 * turns away protected nodes, then builds the score from age, a bias for the node's classification
 * and a bonus for build or cache paths. The clamped score decides both the bucket and the share of
 * disk space counted as reclaimable. Evidence atoms gathered on the way record the age and the
 * class bias.
 */
#include "scan/stalescore.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "kit/text.h"

namespace stalescore {
namespace {

graph::EvidenceAtom atom(std::string value, double weight) {
  return {graph::EvidenceKind::PathToken, std::move(value), weight, graph::DecisionSource::DeterministicRule};
}

// Score, age and reclaimable bytes keep their defaults, since no age is worked out for a protected
// node.
StaleAssessment protected_result(const char* reason, double confidence) {
  StaleAssessment a;
  a.evidence.push_back(atom(reason, 1.0));
  a.confidence = confidence;
  a.bucket = StaleBucket::Protected;
  return a;
}

// Whole days from `reference` to `now`, truncated toward zero, never negative.
std::int64_t whole_days(kit::Timestamp reference, kit::Timestamp now) {
  std::int64_t seconds = now.seconds - reference.seconds;
  // From 10.9 s to 86410.1 s the seconds differ by 86400, but the real gap is 86399.2 s, so one is
  // taken off and the result is 0 days.
  if (now.nanos < reference.nanos && seconds > 0) --seconds;  // truncate the fraction toward zero
  std::int64_t days = seconds / 86'400;
  return std::max<std::int64_t>(days, 0);
}

bool is_build_or_cache_path(const graph::FileNode& node) {
  std::string lower = kit::unicode_lower(kit::utf8_lossy(node.path.native()));
  // The slashes on both sides make a marker match whole folder names only, and only for something
  // beneath that folder.
  for (std::string_view marker : {"/.cache/", "/node_modules/", "/target/debug/", "/target/release/"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view bucket_name(StaleBucket bucket) {
  switch (bucket) {
    case StaleBucket::Hot: return "Hot";
    case StaleBucket::Warm: return "Warm";
    case StaleBucket::Cold: return "Cold";
    case StaleBucket::Frozen: return "Frozen";
    case StaleBucket::Protected: return "Protected";
  }
  return "Hot";
}

StaleAssessment assess_stale(const graph::FileNode& node, kit::Timestamp now) {
  using graph::Classification;
  // Tested before the security classes, so a node that is both reports "sacred" with confidence
  // 1.0.
  if (node.is_sacred) return protected_result("sacred", 1.0);
  if (node.assessment && (node.assessment->classification == Classification::SecuritySensitive ||
                          node.assessment->classification == Classification::SensitiveSuspected)) {
    return protected_result("security_sensitive", 0.9);
  }

  StaleAssessment a;
  // A last-use time wins even when the modification time is newer.
  kit::Timestamp reference = node.last_used_at.value_or(node.modified_at);
  a.age_days = whole_days(reference, now);
  // Age stops counting after 365 days, so older files all get 1.0 here.
  double age = std::min(static_cast<double>(a.age_days) / 365.0, 1.0);
  if (node.last_used_at) {
    a.confidence = node.last_used_source == graph::LastUsedSource::Spotlight ? 1.0 : 0.85;
    a.evidence.push_back(atom(fmt::format("last_used_age_days={}", a.age_days), a.confidence));
  } else {
    a.confidence = 0.65;
    a.evidence.push_back(atom(fmt::format("mtime_age_days={}", a.age_days), a.confidence));
  }

  double bias = 0.0;
  if (node.assessment) {
    switch (node.assessment->classification) {
      case Classification::ArchiveProject:
      case Classification::BackupSnapshot:
      case Classification::SnapshotMirror:
      case Classification::DerivedOutput:
      case Classification::Cache:
        // The atom's weight is the size of the bias; its direction lies in the label and in the
        // sign of `bias`.
        a.evidence.push_back(atom("class_cold_bias", 0.15));
        bias = 0.15;
        break;
      case Classification::ActiveProject:
      case Classification::WorkingSet:
        a.evidence.push_back(atom("class_hot_bias", 0.15));
        bias = -0.15;
        break;
      default:
        break;
    }
  }
  double score = age + bias;
  if (is_build_or_cache_path(node)) score += 0.10;
  // The sum can leave the range: a brand-new active project gives -0.15, a year-old cache under
  // "/.cache/" gives 1.25.
  a.score = std::clamp(score, 0.0, 1.0);
  // A bound belongs to the higher bucket. With no bias or bonus, Warm starts at 55 days, Cold at
  // 165 and Frozen at 274.
  a.bucket = a.score < 0.15 ? StaleBucket::Hot
             : a.score < 0.45 ? StaleBucket::Warm
             : a.score < 0.75 ? StaleBucket::Cold
                              : StaleBucket::Frozen;
  a.reclaimable_bytes = a.score * static_cast<double>(node.allocated_size);
  return a;
}

}  // namespace stalescore
