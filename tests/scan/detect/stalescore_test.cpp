/*
 * Checks how the age of a file, its class and its path turn into a staleness score, a bucket, a
 * confidence and reclaimable bytes. Nodes are built in memory and judged against one fixed time,
 * so ages are exact and do not depend on the clock. Protected files are settled first; for others,
 * age in days over 365 is adjusted by class and path and kept within limits. A separate test holds
 * the variant without evidence to the same figures as the full assessment.
 */
#include "scan/detect/stalescore.h"

#include <gtest/gtest.h>

namespace {

using graph::Classification;
using scan::stalescore::StaleBucket;

const kit::Timestamp kNow{1'700'000'000, 500};

// Keeps the nanoseconds of kNow, so the difference is a whole number of days and no age falls one
// short through rounding down.
kit::Timestamp days_before(std::int64_t days) { return {kNow.seconds - days * 86'400, kNow.nanos}; }

graph::FileNode node(const char* path, kit::Timestamp modified, std::optional<Classification> c = std::nullopt) {
  graph::FileNode n;
  n.path = path;
  n.modified_at = modified;
  n.allocated_size = 4096;
  // Without a class the node has no assessment at all, which is a different input from one
  // classified as unknown.
  if (c) {
    graph::NodeAssessment a;
    a.classification = *c;
    n.assessment = a;
  }
  return n;
}

TEST(Stalescore, ProtectedCases) {
  // Qualifies for protection twice over; the sacred mark is reported first, with confidence 1.0
  // instead of the 0.9 for suspected sensitive content.
  auto sacred = node("/a", days_before(900), Classification::SecuritySensitive);
  sacred.is_sacred = true;
  auto s = scan::stalescore::assess_stale(sacred, kNow);
  EXPECT_EQ(s.bucket, StaleBucket::Protected);
  EXPECT_EQ(s.confidence, 1.0);
  EXPECT_EQ(s.evidence.at(0).value, "sacred");
  EXPECT_EQ(s.reclaimable_bytes, 0.0);
  auto secret = scan::stalescore::assess_stale(node("/a", days_before(900), Classification::SensitiveSuspected), kNow);
  EXPECT_EQ(secret.bucket, StaleBucket::Protected);
  EXPECT_EQ(secret.confidence, 0.9);
  EXPECT_EQ(secret.evidence.at(0).value, "security_sensitive");
}

TEST(Stalescore, AgeBiasAndPathRules) {
  // 730 / 365 would be 2, so the score is capped at 1.0 and the full 4096 allocated bytes count as
  // reclaimable.
  auto old = scan::stalescore::assess_stale(node("/a", days_before(730)), kNow);
  EXPECT_EQ(old.age_days, 730);
  EXPECT_EQ(old.score, 1.0);
  EXPECT_EQ(old.bucket, StaleBucket::Frozen);
  EXPECT_EQ(old.confidence, 0.65);
  ASSERT_EQ(old.evidence.size(), 1u);
  EXPECT_EQ(old.evidence[0].value, "mtime_age_days=730");
  EXPECT_EQ(old.evidence[0].weight, 0.65);
  EXPECT_EQ(old.reclaimable_bytes, 4096.0);

  auto used = node("/a", days_before(2), Classification::WorkingSet);
  // The last use takes precedence although the modification is more recent: 73 / 365 = 0.2, less
  // 0.15 for a working set, leaves 0.05.
  used.last_used_at = days_before(73);
  used.last_used_source = graph::LastUsedSource::Spotlight;
  auto hot = scan::stalescore::assess_stale(used, kNow);
  EXPECT_NEAR(hot.score, 0.05, 1e-12);
  EXPECT_EQ(hot.bucket, StaleBucket::Hot);
  EXPECT_EQ(hot.confidence, 1.0);
  ASSERT_EQ(hot.evidence.size(), 2u);
  EXPECT_EQ(hot.evidence[0].value, "last_used_age_days=73");
  EXPECT_EQ(hot.evidence[1].value, "class_hot_bias");
  // Only the source of the date changes, and the confidence falls from 1.0 to 0.85.
  used.last_used_source = graph::LastUsedSource::Unknown;
  EXPECT_EQ(scan::stalescore::assess_stale(used, kNow).confidence, 0.85);

  auto cache = scan::stalescore::assess_stale(node("/Users/x/.cache/f", days_before(100), Classification::Cache), kNow);
  // The 0.25 is 0.15 for the cache class plus 0.10 for the .cache folder in the path, which makes
  // about 0.52.
  EXPECT_NEAR(cache.score, 100.0 / 365 + 0.25, 1e-12);
  EXPECT_EQ(cache.bucket, StaleBucket::Cold);
  // With age 0 and no class, the path bonus is all that remains of the score; the folder name
  // matches in any case.
  auto modules = scan::stalescore::assess_stale(node("/Users/x/Node_Modules/pkg/f", days_before(0)), kNow);
  EXPECT_NEAR(modules.score, 0.10, 1e-12);

  // A modification time in the future counts as age 0 and does not produce a negative score.
  auto future = scan::stalescore::assess_stale(node("/a", {kNow.seconds + 86'400 * 5, 0}), kNow);
  EXPECT_EQ(future.age_days, 0);
  EXPECT_EQ(future.score, 0.0);
}

TEST(Stalescore, FiguresWithoutEvidenceAgreeWithTheFullAssessment) {
  auto sacred = node("/a", days_before(900));
  sacred.is_sacred = true;
  auto used = node("/a", days_before(2), Classification::ArchiveProject);
  used.last_used_at = days_before(200);
  // The checks after the loop refer to these entries by index, so new cases belong at the end.
  const graph::FileNode cases[] = {
      sacred,
      node("/a", days_before(900), Classification::SensitiveSuspected),
      used,
      node("/x/TARGET/Release/f", days_before(40)),
      node("/x/target/releases/f", days_before(40)),
      node("/x/.cache", days_before(40)),
      // Beyond ASCII the path is lower-cased as Unicode text.
      node("/x/\u00c4/NODE_MODULES/f", days_before(40)),
      node("/x/\u00c4/node_module/f", days_before(40)),
  };
  for (const graph::FileNode& n : cases) {
    scan::stalescore::StaleAssessment full = scan::stalescore::assess_stale(n, kNow);
    const scan::stalescore::StaleAssessment figures = scan::stalescore::assess_stale_figures(n, kNow);
    EXPECT_FALSE(full.evidence.empty()) << n.path;
    EXPECT_TRUE(figures.evidence.empty()) << n.path;
    full.evidence.clear();
    // Compared exactly and not within a tolerance: both functions have to reach the same
    // floating-point result.
    EXPECT_EQ(figures.score, full.score) << n.path;
    EXPECT_EQ(figures.bucket, full.bucket) << n.path;
    EXPECT_EQ(figures.confidence, full.confidence) << n.path;
    EXPECT_EQ(figures.age_days, full.age_days) << n.path;
    EXPECT_EQ(figures.reclaimable_bytes, full.reclaimable_bytes) << n.path;
  }
  // The path rule, matched in place for ASCII and through lower-casing
  // beyond it.
  EXPECT_NEAR(scan::stalescore::assess_stale_figures(cases[3], kNow).score, 40.0 / 365 + 0.10, 1e-12);
  // "releases" only begins like "release", and folder names must match as a whole, so there is no
  // bonus. Likewise a .cache that ends the path has nothing inside it to match, and "node_module"
  // lacks its last letter.
  EXPECT_NEAR(scan::stalescore::assess_stale_figures(cases[4], kNow).score, 40.0 / 365, 1e-12);
  EXPECT_NEAR(scan::stalescore::assess_stale_figures(cases[5], kNow).score, 40.0 / 365, 1e-12);
  EXPECT_NEAR(scan::stalescore::assess_stale_figures(cases[6], kNow).score, 40.0 / 365 + 0.10, 1e-12);
  EXPECT_NEAR(scan::stalescore::assess_stale_figures(cases[7], kNow).score, 40.0 / 365, 1e-12);
}

TEST(Stalescore, ScoreOnTheHotBoundaryIsWarm) {
  // A fresh cache file: age 0 plus the cold bias gives exactly 0.15.
  auto s = scan::stalescore::assess_stale(node("/a", kNow, Classification::Cache), kNow);
  EXPECT_EQ(s.score, 0.15);
  // The lower limit belongs to the warmer-named bucket's neighbour: 0.15 itself is no longer Hot,
  // so the comparison for Hot has to be strict.
  EXPECT_EQ(s.bucket, StaleBucket::Warm);
  EXPECT_EQ(scan::stalescore::bucket_name(s.bucket), "Warm");
}

}  // namespace
