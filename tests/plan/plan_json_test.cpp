/*
 * Tests writing an ActionPlan to pretty JSON and reading it back, along with the two questions
 * about what kind of plan it is. golden_plan and kGoldenText are the same plan as a value and as
 * text; golden_with swaps one piece of that text to make variants the reader must accept or
 * refuse. The refusal cases check exact lines and columns, so plan, text and positions have to be
 * changed together.
 */
#include "plan/plan_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "plan/plan_fixture.h"

using plan::ActionPlan;
using plan::ActionType;
using plan::PlannedAction;
using plan_test::plan_with;
using plan_test::worked_action;

namespace {

// The worked action as the second action with neither target nor inverse
// nor any of the left-out members.
ActionPlan golden_plan() {
  // Starts as a copy of the first action and loses its optional members, so the text shows both
  // treatments: target_path and inverse are written as null, while category and
  // source_allocated_bytes are left out.
  PlannedAction bare = worked_action();
  bare.action_id = "a-2";
  bare.target_path.reset();
  bare.inverse.reset();
  bare.category.reset();
  bare.source_allocated_bytes.reset();
  bare.evidence_refs.clear();
  // A whole number must still be written as 1.0, which marks it as floating point.
  bare.confidence = 1.0;
  ActionPlan p = plan_with({worked_action(), bare});
  // The checksum can be arbitrary text here, since the writer copies it and the reader hands it
  // back without comparing it to the actions.
  p.checksum = "00";
  return p;
}

// The text has 73 lines, two-space indentation and no newline at the end. Adding or moving a line
// shifts the positions expected in RefusesWithLineAndColumn.
const char* const kGoldenText = R"({
  "plan_id": "5b8e2f44-8f0e-4c1a-9d3e-2a6f1c0b7d11",
  "schema_version": "1.0.0",
  "created_at": "2025-03-01T09:15:02.123456Z",
  "source_run_id": "run-1",
  "engine_version": "0.5.0",
  "bundle_id": "kvr.dorrik.structure.v1",
  "bundle_version": "1.0.0",
  "model_id": null,
  "model_version": null,
  "volume_root": "/data",
  "volume_id": "vol-1",
  "filesystem_type": "native",
  "actions": [
    {
      "action_id": "a-1",
      "action_type": "Move",
      "source_path": "/data/inbox/a.jpg",
      "target_path": "/data/photos/a.jpg",
      "inverse": {
        "action_type": "Move",
        "source": "/data/photos/a.jpg",
        "target": "/data/inbox/a.jpg"
      },
      "confidence": 0.75,
      "evidence_refs": [
        "n-1"
      ],
      "rationale": "by type",
      "risk_level": "Low",
      "requires_approval": true,
      "filesystem_compatible": true,
      "preconditions": [
        "source_exists",
        "target_parent_writable"
      ],
      "category": "images",
      "source_allocated_bytes": 4096
    },
    {
      "action_id": "a-2",
      "action_type": "Move",
      "source_path": "/data/inbox/a.jpg",
      "target_path": null,
      "inverse": null,
      "confidence": 1.0,
      "evidence_refs": [],
      "rationale": "by type",
      "risk_level": "Low",
      "requires_approval": true,
      "filesystem_compatible": true,
      "preconditions": [
        "source_exists",
        "target_parent_writable"
      ]
    }
  ],
  "review_items": [],
  "summary": {
    "total_actions": 2,
    "by_type": {
      "Move": 2
    },
    "total_space_recoverable": 0,
    "review_items_count": 0,
    "sacred_nodes_protected": 0,
    "abstentions": 0
  },
  "requires_human_approval": true,
  "risk_level": "Low",
  "checksum": "00",
  "signature": null
})";

// The golden text with one piece replaced.
std::string golden_with(const std::string& from, const std::string& to) {
  // Replaces the first match only. The action members repeat, so a case that means the second
  // action or the plan itself must include neighbouring text, as the risk_level cases do by
  // running on into "checksum". A missing piece fails the test and returns the text unchanged.
  std::string text = kGoldenText;
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

}  // namespace

TEST(PlanFile, WritesTheGoldenPrettyText) {
  auto text = plan::plan_to_json(golden_plan());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, kGoldenText);
}

TEST(PlanFile, OptionalPlanMembersAndEmptyContainers) {
  ActionPlan p = plan_with({});
  p.checksum = "c";
  p.review_sampling = plan::ReviewSampling{3, 40};
  p.parent_plan_id = "parent";
  p.parent_checksum = "pc";
  auto text = plan::plan_to_json(p);
  ASSERT_TRUE(text);
  // Empty containers stay on one line with nothing between the brackets.
  EXPECT_NE(text->find("\"actions\": [],"), std::string::npos);
  EXPECT_NE(text->find("\"by_type\": {},"), std::string::npos);
  EXPECT_NE(text->find("\"review_sampling\": {\n    \"sampled\": 3,\n    \"review_total\": 40\n  },"),
            std::string::npos);
  // The parent members come after the signature and, as the golden text shows, are left out when
  // unset.
  EXPECT_TRUE(text->ends_with("\"signature\": null,\n  \"parent_plan_id\": \"parent\",\n"
                              "  \"parent_checksum\": \"pc\"\n}"));
  auto back = plan::plan_from_json(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  // A plan without actions is of neither kind, although a plain "all actions are of this type"
  // test would hold for an empty list.
  EXPECT_FALSE(p.is_hardlink_plan());
  EXPECT_FALSE(p.is_structure_apply_plan());
}

TEST(PlanFile, ReadsBackWhatItWrote) {
  ActionPlan p = golden_plan();
  // Covers what the golden text lacks: a stale score, an inverse without a target inside an action
  // that has no target either, and a model identifier without a version.
  p.actions[1].stale_score = 0.25;
  p.actions[1].inverse = plan::InverseAction{ActionType::Move, "/x", std::nullopt};
  p.model_id = "m";
  auto back = plan::plan_from_json(*plan::plan_to_json(p));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(PlanFile, ReadsLenientlyWhereTheFormatAllows) {
  auto expected = plan::plan_from_json(kGoldenText);
  ASSERT_TRUE(expected) << expected.error();
  // Accepted differences: a nullable member left out, unknown members in the plan, in an action
  // and in the summary, an integer where a float is due, a repeated by_type key whose last value
  // wins, and a newline at the end. Each must read as the same plan as the golden text.
  const std::vector<std::string> variants = {
      golden_with("  \"model_id\": null,\n", ""),
      golden_with("\"plan_id\"", "\"note\": [1, {\"x\": null}],\n  \"plan_id\""),
      golden_with("\"action_id\": \"a-2\"", "\"note\": \"extra\", \"action_id\": \"a-2\""),
      golden_with("\"abstentions\": 0", "\"abstentions\": 0, \"note\": true"),
      golden_with("\"confidence\": 1.0", "\"confidence\": 1"),
      golden_with("\"Move\": 2", "\"Move\": 7, \"Move\": 2"),
      std::string(kGoldenText) + "\n",
  };
  for (const std::string& text : variants) {
    auto read = plan::plan_from_json(text);
    ASSERT_TRUE(read) << read.error() << "\n" << text;
    EXPECT_EQ(*read, *expected);
  }
  // The offset is applied and not kept: 09:15:02 at +01:00 is 08:15:02 in UTC.
  auto shifted = plan::plan_from_json(golden_with("09:15:02.123456Z", "09:15:02+01:00"));
  ASSERT_TRUE(shifted);
  EXPECT_EQ(kit::format_rfc3339(shifted->created_at), "2025-03-01T08:15:02Z");
}

TEST(PlanFile, RefusesWithLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {golden_with("  \"checksum\": \"00\",\n", ""), "missing field `checksum` at line 72 column 1"},
      {golden_with("\"plan_id\"", "\"id\"").replace(golden_with("\"plan_id\"", "\"id\"").find("\"checksum\""), 10, "\"sum\""),
       "missing field `plan_id` at line 73 column 1"},
      {golden_with("\"action_id\": \"a-2\"", "\"id\": \"a-2\""),
       "missing field `action_id` at line 56 column 5"},
      {golden_with("\"abstentions\": 0", "\"x\": 0"), "missing field `abstentions` at line 68 column 3"},
      {golden_with("\"volume_id\": \"vol-1\"", "\"volume_id\": \"vol-1\", \"volume_id\": \"vol-1\""),
       "duplicate field `volume_id` at line 12 column 35"},
      {golden_with("\"risk_level\": \"Low\",\n  \"checksum\"", "\"risk_level\": \"low\",\n  \"checksum\""),
       "unknown variant `low`, expected one of `Low`, `Medium`, `High`, `Critical` at line 70 column 21"},
      {golden_with("\"action_type\": \"Move\",\n      \"source_path\": \"/data/inbox/a.jpg\",\n      \"target_path\": null",
                   "\"action_type\": \"Delete\",\n      \"source_path\": \"/data/inbox/a.jpg\",\n      \"target_path\": null"),
       "unknown variant `Delete`, expected one of `Move`, `Rename`, `Mkdir`, `Hardlink`, `Copy`, "
       "`Quarantine`, `MarkDelete` at line 42 column 29"},
      {golden_with("\"Move\": 2", "\"Moves\": 2"),
       "unknown variant `Moves`, expected one of `Move`"},
      {golden_with("\"source_allocated_bytes\": 4096", "\"source_allocated_bytes\": -1"),
       "invalid value: integer `-1`, expected u64 at line 38 column 34"},
      {golden_with("\"source_allocated_bytes\": 4096", "\"source_allocated_bytes\": 1.5"),
       "invalid type: floating point `1.5`, expected u64 at line 38 column 35"},
      {golden_with("\"source_allocated_bytes\": 4096", "\"source_allocated_bytes\": 18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 38 column 52"},
      {golden_with("\"confidence\": 0.75", "\"confidence\": \"high\""),
       "invalid type: string \"high\", expected f64 at line 25 column 26"},
      {golden_with("\"confidence\": 0.75", "\"confidence\": null"),
       "invalid type: null, expected f64 at line 25 column 24"},
      {golden_with("\"total_actions\": 2,", "\"total_actions\": \"2\","),
       "invalid type: string \"2\", expected u64 at line 60 column 24"},
      {golden_with("\"review_items\": []", "\"review_items\": {}"),
       "invalid type: map, expected a sequence at line 58 column 18"},
      {golden_with("\"risk_level\": \"Low\",\n  \"checksum\"", "\"risk_level\": 3,\n  \"checksum\""),
       "expected value at line 70 column 17"},
      {golden_with("\"created_at\": \"2025-03-01T09:15:02.123456Z\"", "\"created_at\": \"yesterday\""),
       "input contains invalid characters at line 4 column 27"},
      {std::string(kGoldenText) + " {}", "trailing characters at line 73 column 3"},
      {std::string(kGoldenText).substr(0, 200), "EOF while parsing a string at line 7 column 12"},
      {golden_with("\"volume_id\": \"vol-1\",", "\"volume_id\" \"vol-1\","), "expected `:` at line 12 column 15"},
      {golden_with("\"review_items\": []", "\"review_items\": [\"a\",]"), "trailing comma at line 58 column 24"},
      {golden_with("vol-1", "vol\xff"), "invalid unicode code point at line 12 column 20"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"note\": " + std::string(5000, '['), "recursion limit exceeded at line 1 column 137"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
      {"[]", "invalid length 0, expected struct ActionPlan with 22 elements"},
  };
  // The expected text is searched for within the message, because some cases give no position.
  for (const Case& c : cases) {
    auto read = plan::plan_from_json(c.text);
    ASSERT_FALSE(read) << c.error;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << "got: " << read.error();
  }
}

// A path that is not UTF-8 makes the whole write fail, and its bytes are not replaced, so a plan
// file cannot name a path other than the one planned.
TEST(PlanFile, RefusesPathsThatAreNotUtf8) {
  ActionPlan p = golden_plan();
  p.volume_root = "/data/\xff";
  EXPECT_EQ(plan::plan_to_json(p).error(), "path contains invalid UTF-8 characters");
  // Starts again from a good plan, so the second error can come only from the inverse's target. C0
  // AF is an overlong encoding of '/', which UTF-8 forbids.
  p = golden_plan();
  p.actions[0].inverse->target = "/x\xc0\xaf";
  EXPECT_EQ(plan::plan_to_json(p).error(), "path contains invalid UTF-8 characters");
}

TEST(PlanKind, NamesPlansMadeOfOneType) {
  auto plan_of = [](std::vector<ActionType> types) {
    std::vector<PlannedAction> actions;
    for (ActionType type : types) {
      PlannedAction a = worked_action();
      a.action_type = type;
      actions.push_back(a);
    }
    return plan_with(actions);
  };
  struct Case {
    std::vector<ActionType> types;
    bool hardlink;
    bool structure_apply;
  };
  // A kind requires that the plan has actions and that they share one type. A Move mixed with a
  // Hardlink is neither kind, and neither is a plan made only of Quarantine.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{ActionType::Hardlink, ActionType::Hardlink}, true, false},
      {{ActionType::Move}, false, true},
      {{ActionType::Move, ActionType::Hardlink}, false, false},
      {{ActionType::Quarantine}, false, false},
  };
  for (const Case& c : cases) {
    ActionPlan p = plan_of(c.types);
    EXPECT_EQ(p.is_hardlink_plan(), c.hardlink);
    EXPECT_EQ(p.is_structure_apply_plan(), c.structure_apply);
  }
}

// Numbers at the edges of what the reader takes: each text reads to the
// value the whole-document reader gives, or is refused with its words, in
// the pretty layout and in the compact one.
TEST(PlanFile, NumbersAtTheEdgesReadTheSameInEveryLayout) {
  struct Case {
    std::string key;
    std::string old_value;
    std::string new_value;
    std::string error;  // empty: read, and the confidence is `confidence`
    double confidence = 0.75;
  };
  // 1e-400 is too small for a double and reads as zero with its sign kept, yet the same sort of
  // tiny value spelled out with 400 zeros after the point is refused, as is the overflowing 1e400.
  // For a u64, the spelling decides: -0 and 1e3 count as floating point and are refused although
  // their values are whole.
  const std::vector<Case> cases = {
      {"confidence", "0.75", "1e-400", "", 0.0},
      {"confidence", "0.75", "-1e-400", "", -0.0},
      {"confidence", "0.75", "-0", "", -0.0},
      {"confidence", "0.75", "1", "", 1.0},
      {"confidence", "0.75", "0." + std::string(400, '0') + "1", "number out of range"},
      {"confidence", "0.75", "1e400", "number out of range"},
      {"source_allocated_bytes", "4096", "-0", "invalid type: floating point `-0.0`, expected u64"},
      {"source_allocated_bytes", "4096", "1e3", "invalid type: floating point `1000.0`, expected u64"},
  };
  // nlohmann::json sorts the keys, so this layout differs in member order as well as in white
  // space, and the reader has to accept both.
  const std::string compact = nlohmann::json::parse(kGoldenText).dump();
  for (const Case& c : cases) {
    std::string flat = compact;
    const std::string from = "\"" + c.key + "\":" + c.old_value;
    ASSERT_NE(flat.find(from), std::string::npos) << from;
    // The first match belongs to a-1 in both layouts, since arrays keep their order; that is why
    // actions[0] is checked below.
    flat.replace(flat.find(from), from.size(), "\"" + c.key + "\":" + c.new_value);
    for (const std::string& text :
         {golden_with("\"" + c.key + "\": " + c.old_value, "\"" + c.key + "\": " + c.new_value), flat}) {
      auto read = plan::plan_from_json(text);
      if (!c.error.empty()) {
        ASSERT_FALSE(read) << c.new_value;
        EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
        continue;
      }
      ASSERT_TRUE(read) << read.error();
      // -0.0 and 0.0 compare equal, so the sign needs its own check; the value comparison below
      // would miss a lost minus.
      EXPECT_EQ(std::signbit(read->actions[0].confidence), std::signbit(c.confidence)) << c.new_value;
      EXPECT_EQ(read->actions[0].confidence, c.confidence) << c.new_value;
    }
  }
}
