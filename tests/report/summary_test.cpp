/*
 * Renders the Markdown summary and the statistics JSON from scan results held in memory, with no
 * store involved. Two tests compare the fixture scan's output with golden files, which fixes the
 * whole text. The others start from a default result and check single phrases, for the cases the
 * fixture does not reach: an empty run, counts of one, and values that are absent.
 */
#include "report/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "report/display.h"
#include "report/stats_json.h"
#include "scan_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using report_test::fixture_result;

TEST(Summary, GoldenOfFixtureScan) {
  const std::string text = report::summary::render_summary(fixture_result(), graph::StoreStats{17, 3, 5, 9}, false);
  // Saved before the comparison, so the actual text is at hand when the golden check fails.
  report_test::save_actual("summary.actual.md", text);
  EXPECT_EQ(text, report_test::read_text(report_test::golden_path("summary.md")))
      << "VD_WRITE_ACTUAL=1 writes summary.actual.md beside the build";
}

// One result object is changed step by step and rendered three times, so each later check depends
// on the fields set before it.
TEST(Summary, EmptyRunAndSingularWords) {
  scan::pipeline::PipelineResult r;
  r.stats.scan_mode = "quick_inventory";
  r.stats.stage_profile = "scan";
  r.stats.is_partial = false;
  const std::string empty = report::summary::render_summary(r, graph::StoreStats{}, true);
  EXPECT_THAT(empty, HasSubstr("## Top Findings\n1. No major findings yet.\n\n## Scan\n"));
  EXPECT_THAT(empty, HasSubstr("- Sacred/protected: 0\n"));
  EXPECT_THAT(empty, HasSubstr("- Not verified in quick scan — run full scan to confirm duplicate status.\n"));
  EXPECT_THAT(empty, HasSubstr("- AI model classification was used"));
  for (const char* absent : {"Note:", "Sparse", "NOT entered", "Scan errors", "## Projects", "## Temporal"})
    EXPECT_THAT(empty, Not(HasSubstr(absent)));
  EXPECT_TRUE(empty.ends_with("breakdown)\n"));
  EXPECT_FALSE(empty.ends_with("\n\n"));
  EXPECT_EQ(empty.find('\r'), std::string::npos);

  r.verified = true;
  r.exact_groups = 1;
  r.exact_total_files = 2;
  r.space_recoverable_bytes = 2048;
  r.exact_sacred_clusters = 1;
  r.candidate_group_count = 1;
  r.confirmed_candidates = scan::duplicate::ConfirmedCandidateResult{};  // present, nothing confirmed
  const std::string one = report::summary::render_summary(r, graph::StoreStats{}, false);
  EXPECT_THAT(one, HasSubstr("1. 2.0 KB recoverable from 1 exact duplicate groups\n"));
  EXPECT_THAT(one, HasSubstr("2. 1 candidate duplicate group remains unverified\n"));
  EXPECT_THAT(one, HasSubstr("- 1 exact duplicate group found (2 files)\n"));
  EXPECT_THAT(one, HasSubstr("- 1 group contains sacred files (review required)\n"));
  // An engaged but empty confirmation result must add no line. The word is searched for in the
  // whole summary, so new wording that contains it would fail here too.
  EXPECT_THAT(one, Not(HasSubstr("confirmed")));

  // The file count is still 2, which shows that the sentence is chosen by the number of groups.
  r.exact_groups = 0;
  EXPECT_THAT(report::summary::render_summary(r, graph::StoreStats{}, false),
              HasSubstr("- No exact duplicates found.\n"));
}

TEST(Stats, GoldenOfFixtureScanWithSortedKeys) {
  auto text = report::summary::generate_stats_json(fixture_result());
  ASSERT_TRUE(text) << text.error().to_string();
  report_test::save_actual("stats.actual.json", *text);
  EXPECT_EQ(*text, report_test::read_text(report_test::golden_path("stats.json")))
      << "VD_WRITE_ACTUAL=1 writes stats.actual.json beside the build";
}

TEST(Stats, NoCandidatesAndNoConfirmationWriteZeros) {
  scan::pipeline::PipelineResult r;
  auto text = report::summary::generate_stats_json(r);
  ASSERT_TRUE(text);
  // Zeros and "none" are written out instead of leaving the keys away. The match includes
  // indentation and the sorted key order, so a change of either fails.
  EXPECT_THAT(*text, HasSubstr(R"("candidate_duplicates": {
    "basis": "none",
    "groups": 0,
    "potential_bytes": 0,
    "total_files": 0
  },
  "confirmed_candidates": {
    "confirmed_bytes": 0,
    "confirmed_files": 0,
    "confirmed_groups": 0,
    "hashed_candidate_groups": 0
  },)"));
  // The JSON ends without a line feed, whereas the summary ends with exactly one.
  EXPECT_FALSE(text->ends_with("\n"));
}

}  // namespace
