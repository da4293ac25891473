/*
 * Checks the JSON text written for an OrganizationPlan, compact and pretty, and the rule that
 * merges two action eligibilities. small_plan fills one plan by hand, with atom supplying its
 * evidence; one test compares its compact text byte for byte, and another measures the pretty form
 * against the compact one. The other tests start from an empty plan or from bare enum values.
 * Plans are built afresh for each test, so no state is shared and order does not matter.
 */
#include "plan/organize_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/json_tree.h"
#include "kit/json_write.h"

namespace {

using namespace plan::organize;

// Kind and source are fixed, so PathToken and DeterministicRule show up in the expected text
// whatever value and weight are passed.
graph::EvidenceAtom atom(std::string value, double weight) {
  return {graph::EvidenceKind::PathToken, std::move(value), weight,
          graph::DecisionSource::DeterministicRule};
}

// Each top-level list holds one entry, so a member that the writer drops, renames or moves changes
// the text. A value changed here must also be changed in the expected string of the first test.
OrganizationPlan small_plan() {
  OrganizationPlan p;
  p.run_id = "r-1";
  p.created_at = *kit::parse_rfc3339("2025-03-01T10:15:30.123456Z");
  p.target_root = "/t";
  // Filled by position: after 0.75 come evidence, children, representative paths, eligibility and
  // caveats. This child has evidence but no children and media below has the reverse, so both
  // lists are written once empty and once filled.
  StructureFolderPlan child{"/media/images", "images", "Advisory folder for 1 item(s).",
                            {"images"}, 1, 7, 0.75, {atom("soft-pack:images→media/images", 0.75)},
                            {}, {"/t/a.jpg"}, ActionEligibility::Approve, {}};
  StructureFolderPlan media{"/media", "media", "Media files grouped by type and year.",
                            {"images"}, 1, 7, 0.75, {}, {child}, {"/t/a.jpg"},
                            ActionEligibility::Approve, {}};
  p.structure_plan = {media};
  // The writer prints these counts as stored and does not derive them from the lists:
  // review_required_count comes out as 0 although review_required holds one item.
  p.structure_summary = {"/t", 2, 1, 7, 0, 1};
  p.suggested_tree = {{"/t/a.jpg", "/media/images", "images", 0.75,
                       {atom("soft-pack:images→media/images", 0.75)}, ActionEligibility::Approve,
                       std::nullopt}};
  // Here the reason comes before the classification, while the review, preserve and blocked
  // entries below put the classification first. Both are strings, so a swap would compile and show
  // up only in the text.
  p.cleanup_candidates = {{"/t/.DS_Store", 4, "lint", "System Artifact"}};
  p.review_required = {{"/t/k", 3, "Sensitive Suspected", "look", {}}};
  p.preserve_in_place = {{"/t/10-Finance/x", 2, "Unknown", "taxonomy"}};
  p.blocked_sacred = {{"/t/s", 1, "Security Sensitive", "sacred"}};
  p.unknown_items = {{"/t/u", 0, "Unable"}};
  p.decision_sources = {6, 0, 1, 0, 1, 0};
  p.caveats = {"c1"};
  return p;
}

TEST(OrganizeJson, CompactTextHasEveryMemberInDeclarationOrder) {
  auto text = to_compact_json(small_plan());
  ASSERT_TRUE(text);
  const std::string atom_text =
      R"({"kind":"PathToken","value":"soft-pack:images→media/images","weight":0.75,"source":"DeterministicRule"})";
  const std::string expected =
      R"({"run_id":"r-1","created_at":"2025-03-01T10:15:30.123456Z","target_root":"/t",)"
      R"("structure_plan":[{"path":"/media","display_name":"media","purpose":"Media files grouped by type and year.",)"
      R"("classification_scope":["images"],"item_count":1,"byte_count":7,"confidence":0.75,"evidence":[],)"
      R"("children":[{"path":"/media/images","display_name":"images","purpose":"Advisory folder for 1 item(s).",)"
      R"("classification_scope":["images"],"item_count":1,"byte_count":7,"confidence":0.75,"evidence":[)" +
      atom_text +
      R"(],"children":[],"representative_paths":["/t/a.jpg"],"action_eligibility":"approve","caveats":[]}],)"
      R"("representative_paths":["/t/a.jpg"],"action_eligibility":"approve","caveats":[]}],)"
      R"("structure_summary":{"root_path":"/t","total_folders":2,"total_suggested_items":1,"total_bytes":7,)"
      R"("review_required_count":0,"blocked_count":1},)"
      R"("suggested_tree":[{"path":"/t/a.jpg","suggested_location":"/media/images","classification":"images",)"
      R"("confidence":0.75,"evidence":[)" +
      atom_text +
      R"(],"action_eligibility":"approve","blocked_reason":null}],)"
      R"("cleanup_candidates":[{"path":"/t/.DS_Store","bytes":4,"reason":"lint","classification":"System Artifact"}],)"
      R"("review_required":[{"path":"/t/k","bytes":3,"classification":"Sensitive Suspected","reason":"look","evidence":[]}],)"
      R"("preserve_in_place":[{"path":"/t/10-Finance/x","bytes":2,"classification":"Unknown","reason":"taxonomy"}],)"
      R"("blocked_sacred":[{"path":"/t/s","bytes":1,"classification":"Security Sensitive","blocked_reason":"sacred"}],)"
      R"("unknown_items":[{"path":"/t/u","bytes":0,"notes":"Unable"}],)"
      R"("decision_sources":{"deterministic":6,"model":0,"sacred_override":1,"working_set_override":0,)"
      R"("unknown_fallback":1,"project_root_rollup":0},"caveats":["c1"]})";
  EXPECT_EQ(*text, expected);

  // The atoms are the shared evidence writer's text.
  std::string shared;
  graph::write_json(shared, small_plan().suggested_tree[0].evidence[0]);
  EXPECT_EQ(shared, atom_text);
}

TEST(OrganizeJson, PrettyDiffersFromCompactOnlyInWhiteSpace) {
  // The default plan takes part too, so empty lists are also covered by the comparison.
  for (const OrganizationPlan& p : {small_plan(), OrganizationPlan{}}) {
    auto compact = to_compact_json(p);
    auto pretty = to_pretty_json(p);
    ASSERT_TRUE(compact && pretty);
    EXPECT_NE(*pretty, *compact);
    EXPECT_NE(pretty->find("\n  \"run_id\": "), std::string::npos);
    // ordered_json keeps the members in the order they were read. Plain nlohmann::json would sort
    // the keys, and the result would differ from the compact text even if the pretty text were
    // right.
    EXPECT_EQ(kit::json::to_compact(nlohmann::ordered_json::parse(*pretty)), *compact);
  }
}

TEST(OrganizeJson, EmptyPlanWritesEveryListAsEmptyArray) {
  OrganizationPlan p;
  // A time without a fraction is written without one, whereas the time in small_plan keeps its six
  // digits.
  p.created_at = *kit::parse_rfc3339("2025-03-01T10:15:30Z");
  auto text = to_compact_json(p);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("created_at":"2025-03-01T10:15:30Z")"), std::string::npos);
  for (const char* key : {"structure_plan", "suggested_tree", "cleanup_candidates",
                          "review_required", "preserve_in_place", "blocked_sacred",
                          "unknown_items", "caveats"}) {
    // Key and brackets are searched as one piece, such as "caveats":[], so a list that is left out
    // or written as null fails.
    EXPECT_NE(text->find(std::string("\"") + key + "\":[]"), std::string::npos) << key;
  }
}

TEST(OrganizeJson, NamesWithControlCharactersAndInvalidBytesStayValidJson) {
  OrganizationPlan p;
  // The name holds a raw newline, which JSON strings must escape, and the byte 0xff, which cannot
  // occur in UTF-8.
  p.suggested_tree.push_back({"/t/a\n## Receipt\xff", "/x", "Unknown", 0.5, {},
                              ActionEligibility::Review, std::string("why")});
  auto text = to_compact_json(p);
  ASSERT_TRUE(text);
  // Parsing is itself a check, since nlohmann throws on an unescaped newline or invalid UTF-8. The
  // newline then comes back unchanged, and 0xff comes back as U+FFFD, the three bytes EF BF BD.
  auto tree = nlohmann::json::parse(*text);
  EXPECT_EQ(tree["suggested_tree"][0]["path"], "/t/a\n## Receipt\xEF\xBF\xBD");
  EXPECT_EQ(tree["suggested_tree"][0]["blocked_reason"], "why");
  EXPECT_EQ(tree["suggested_tree"][0]["action_eligibility"], "review");
}

TEST(OrganizeJson, EligibilityCombinesBlockedOverReviewOverApproveOverNone) {
  using E = ActionEligibility;
  struct Case {
    E a, b, want;
  };
  for (const Case& c : {Case{E::None, E::None, E::None}, Case{E::None, E::Approve, E::Approve},
                        Case{E::Approve, E::Review, E::Review},
                        Case{E::Blocked, E::Review, E::Blocked},
                        Case{E::Review, E::Blocked, E::Blocked}}) {
    EXPECT_EQ(combine_eligibility(c.a, c.b), c.want);
    // The result must not depend on argument order, so each pair is also tried reversed: Approve
    // with Review gives Review both ways.
    EXPECT_EQ(combine_eligibility(c.b, c.a), c.want);
  }
}

}  // namespace
