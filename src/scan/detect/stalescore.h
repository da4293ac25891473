// Staleness of a file node: how long it has gone unused, as a score from 0
// (in use) to 1 (stale), a bucket, a confidence and the bytes the score makes
// reclaimable. A pure function; any thread may call it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "graph/assessment.h"
#include "graph/records.h"
#include "kit/time.h"

namespace scan::stalescore {

enum class StaleBucket { Hot, Warm, Cold, Frozen, Protected };

// "Hot", "Warm", "Cold", "Frozen", "Protected".
std::string_view bucket_name(StaleBucket bucket);

struct StaleAssessment {
  std::vector<graph::EvidenceAtom> evidence;
  double score = 0.0;
  double confidence = 0.0;
  std::int64_t age_days = 0;
  double reclaimable_bytes = 0.0;
  StaleBucket bucket = StaleBucket::Hot;
};

StaleAssessment assess_stale(const graph::FileNode& node, kit::Timestamp now);
// The same figures without the evidence (left empty), for a reader that
// reports only the figures.
StaleAssessment assess_stale_figures(const graph::FileNode& node, kit::Timestamp now);

}  // namespace scan::stalescore
