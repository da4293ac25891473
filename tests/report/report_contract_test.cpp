/*
 * Checks the limits a report must keep before it counts as valid, on a small set of facts instead
 * of a whole report. The tests build facts by hand, spoil one or more of them and compare the
 * exact error text, which also fixes which rule speaks first when several are broken. The last
 * test takes the facts from parsed JSON and checks what that step itself refuses.
 */
#include "report/report_contract.h"

#include <gtest/gtest.h>

namespace report {
namespace {

// The ranks are stored as given, in order, with short texts that pass the length rules, so only
// the count or the ranks can fail.
ContractFacts facts_with_ranks(std::vector<std::uint64_t> ranks) {
  ContractFacts facts;
  for (std::uint64_t rank : ranks) facts.findings.push_back({rank, "headline", "detail"});
  return facts;
}

std::string outcome(const ContractFacts& facts) {
  auto r = validate_contract(facts);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(ReportContract, RulesInOrder) {
  const std::string prefix = "contract validation error: ";
  EXPECT_EQ(outcome(facts_with_ranks({})), "ok");
  EXPECT_EQ(outcome(facts_with_ranks({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})), "ok");

  // Both counts are over the limit here, and the findings are reported first.
  ContractFacts eleven = facts_with_ranks({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  eleven.top_cluster_count = 11;
  EXPECT_EQ(outcome(eleven), prefix + "findings exceeds 10 ranked items");
  ContractFacts clusters;
  clusters.top_cluster_count = 11;
  EXPECT_EQ(outcome(clusters), prefix + "top_clusters exceeds 10 items");

  // A rank must equal its place counted from 1: the third place expects 3 and finds 4, so a gap
  // fails as a repeat does.
  EXPECT_EQ(outcome(facts_with_ranks({1, 2, 4, 5})), prefix + "finding rank 4 is out of sequence");
  EXPECT_EQ(outcome(facts_with_ranks({1, 1})), prefix + "finding rank 1 is out of sequence");

  // Findings are checked one after another: rank 1 sits exactly at both limits and passes, and
  // rank 2 fails by one byte before the wrong rank and long headline of the third are reached.
  ContractFacts lengths = facts_with_ranks({1, 2, 7});
  lengths.findings[0].headline = std::string(120, 'h');
  lengths.findings[0].detail = std::string(300, 'd');
  lengths.findings[1].detail = std::string(301, 'd');
  lengths.findings[2].headline = std::string(121, 'h');
  EXPECT_EQ(outcome(lengths), prefix + "detail too long at rank 2");
  // Within one finding the rank is checked before the lengths.
  ContractFacts rank_first = facts_with_ranks({5});
  rank_first.findings[0].headline = std::string(121, 'h');
  EXPECT_EQ(outcome(rank_first), prefix + "finding rank 5 is out of sequence");
  ContractFacts two_byte = facts_with_ranks({1});
  two_byte.findings[0].headline.clear();
  for (int i = 0; i < 61; ++i) two_byte.findings[0].headline += "\xc3\xa9";  // 61 characters, 122 bytes
  EXPECT_EQ(outcome(two_byte), prefix + "headline too long at rank 1");
}

TEST(ReportContract, DecisionSourcePercentages) {
  ContractFacts facts;
  EXPECT_EQ(outcome(facts), "ok");  // all counts zero: percentages not looked at
  facts.decision_pcts = {33, 33, 33, 0};
  EXPECT_EQ(outcome(facts), "ok");
  // Once a count is not zero the sum must be exactly 100; 33 + 33 + 33 + 0 gives 99.
  facts.decision_counts = {1, 1, 1, 0};
  EXPECT_EQ(outcome(facts), "contract validation error: decision source percentages sum to 99, expected 100");
  facts.decision_pcts = {34, 33, 33, 0};
  EXPECT_EQ(outcome(facts), "ok");
  // Only the sum matters: the percentages need not match the counts they stand beside.
  facts.decision_counts = {0, 0, 0, 5};
  EXPECT_EQ(outcome(facts), "ok");
}

TEST(ReportContract, FactsFromJson) {
  // The undeclared key "tag" does not stop the facts from being taken.
  auto tree = kit::json::parse(R"({"findings": [{"rank": 1, "headline": "a", "detail": "b", "tag": "x"}],
    "duplicates": {"top_clusters": [{}, {}]},
    "decision_sources": {"deterministic_rule_count": 1, "deterministic_rule_pct": 100,
      "deterministic_graph_count": 0, "deterministic_graph_pct": 0, "model_count": 0, "model_pct": 0,
      "unresolved_count": 0, "unresolved_pct": 0}})");
  ASSERT_TRUE(tree);
  auto facts = contract_facts_from_json(*tree);
  ASSERT_TRUE(facts) << facts.error().to_string();
  EXPECT_EQ(facts->findings.size(), 1u);
  EXPECT_EQ(facts->top_cluster_count, 2u);
  EXPECT_EQ(facts->decision_pcts[0], 100u);

  auto bad = kit::json::parse(R"({"findings": [{"rank": -1, "headline": "a", "detail": "b"}]})");
  ASSERT_TRUE(bad);
  auto refused = contract_facts_from_json(*bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReportErrorKind::Schema);
  auto missing = kit::json::parse(R"({"findings": []})");
  auto no_duplicates = contract_facts_from_json(*missing);
  ASSERT_FALSE(no_duplicates);
  EXPECT_NE(no_duplicates.error().message.find("missing field `duplicates`"), std::string::npos);
}

}  // namespace
}  // namespace report
