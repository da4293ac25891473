/*
 * Pins down how a plan's checksum is made: the action list is written as one canonical JSON array,
 * and the BLAKE3 digest of those bytes, in hex, becomes `checksum`. Sealing can also change the
 * plan, because it keeps the actions as they read back from that text. The tests seal plans built
 * from the fixture's worked action, alter copies of it and compare the digests. Later ones also
 * send a sealed plan through its JSON file form, where it must still verify.
 */
#include "plan/seal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/blake3.h"
#include "plan/plan_fixture.h"
#include "plan/plan_json.h"

using plan::ActionPlan;
using plan::PlannedAction;
using plan_test::plan_with;
using plan_test::worked_action;

namespace {

// Canonical form of one action, without the array brackets. Member order and the absence of spaces
// matter because the digest covers the bytes. An unset `stale_score` has no member here at all,
// unlike an unset target or inverse, which are written as null.
const std::string kWorkedText =
    R"({"action_id":"a-1","action_type":"Move","source_path":"/data/inbox/a.jpg",)"
    R"("target_path":"/data/photos/a.jpg","inverse":{"action_type":"Move",)"
    R"("source":"/data/photos/a.jpg","target":"/data/inbox/a.jpg"},"confidence":0.75,)"
    R"("evidence_refs":["n-1"],"rationale":"by type","risk_level":"Low",)"
    R"("requires_approval":true,"filesystem_compatible":true,)"
    R"("preconditions":["source_exists","target_parent_writable"],"category":"images",)"
    R"("source_allocated_bytes":4096})";

// EXPECT is needed here because the ASSERT macros cannot return from a function with a non-void
// result. After a failed seal the caller still receives the plan.
ActionPlan sealed(std::vector<PlannedAction> actions) {
  ActionPlan p = plan_with(std::move(actions));
  auto result = p.seal_checksum();
  EXPECT_TRUE(result) << result.error().display();
  return p;
}

}  // namespace

TEST(Seal, WorkedExampleGivesTheKnownTextsAndDigests) {
  PlannedAction action = worked_action();
  auto one = plan::canonical_actions_text({action});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "[" + kWorkedText + "]");
  EXPECT_EQ(kWorkedText.size(), 447u);
  EXPECT_EQ(one->size(), 449u);

  // The target shrinks from 20 bytes to the 4 of null and the inverse object from 81 to 4, so 447
  // - 16 - 77 = 354.
  PlannedAction bare = action;
  bare.target_path.reset();
  bare.inverse.reset();
  auto without = plan::canonical_actions_text({bare});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->size(), 354u + 2);
  EXPECT_NE(without->find(R"("target_path":null,"inverse":null,)"), std::string::npos);

  // Digests as b3sum prints them for these exact bytes.
  EXPECT_EQ(kit::blake3_hex(kWorkedText),
            "15870f100bd48105b38a664260d213264922184d27891292e49ad3f46dc6bf6d");
  // `substr(1, 354)` cuts off the array brackets. This digest is of the bare action, whereas
  // `checksum` below covers the brackets too.
  EXPECT_EQ(kit::blake3_hex(without->substr(1, 354)),
            "16396b527c86e7a7344db66ca9201067c26492347ec87a8aecaa183e9a5f5891");
  EXPECT_EQ(sealed({action}).checksum,
            "79d653e5f9d5f58aeb62fe30902d0dc0d265b70ef594c7fb2ce9ae59ddb1059a");
  EXPECT_EQ(sealed({}).checksum, "d53d18c23212ea7b6300594bb89bce60218f6eff2b9d628b8cc42d3e79bbd5ab");
}

// Any change to number formatting or string escaping changes every digest. A whole number keeps
// its ".0", and an exponent has a plus sign when positive and no padding zeros.
TEST(Seal, WritesTokensExactly) {
  PlannedAction a = worked_action();
  a.rationale = "q\" b\\ t\t u\x01 \xc3\xa9 /";
  a.source_allocated_bytes = 0;
  struct Case {
    double confidence;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{1.0, "1.0"}, {0.5, "0.5"}, {1e-6, "1e-6"}, {1e16, "1e+16"}}) {
    a.confidence = c.confidence;
    std::string text = *plan::canonical_actions_text({a});
    EXPECT_NE(text.find("\"confidence\":" + c.text + ","), std::string::npos) << text;
    // The raw parts hold the escapes as they appear in the output. The two bytes of the accented
    // letter need an ordinary literal in between, since a raw string would keep the backslashes;
    // they and the slash go out unescaped.
    EXPECT_NE(text.find(R"("rationale":"q\" b\\ t\t u\u0001 )" "\xc3\xa9" R"( /")"), std::string::npos);
    // Zero is a value and is written, unlike an unset optional. The closing brace in the pattern
    // also shows that this member comes last.
    EXPECT_NE(text.find("\"source_allocated_bytes\":0}"), std::string::npos);
  }
}

TEST(Seal, BindsTheActionsAndNothingElse) {
  PlannedAction first = worked_action();
  PlannedAction second = worked_action();
  second.action_id = "a-2";
  const std::string base = sealed({first, second}).checksum;

  ActionPlan other = plan_with({first, second});
  other.plan_id = "another";
  other.volume_root = "/elsewhere";
  other.summary.abstentions = 9;
  other.parent_plan_id = "p";
  other.created_at = {};
  ASSERT_TRUE(other.seal_checksum());
  EXPECT_EQ(other.checksum, base);

  // The array keeps the order of the actions, so swapping two of them gives another digest.
  EXPECT_NE(sealed({second, first}).checksum, base);
  std::vector<void (*)(PlannedAction&)> edits = {
      [](PlannedAction& a) { a.rationale += "."; },
      [](PlannedAction& a) { a.evidence_refs[0] = "n-2"; },
      [](PlannedAction& a) { a.preconditions.pop_back(); },
      [](PlannedAction& a) { a.inverse->target.reset(); },
      [](PlannedAction& a) { a.stale_score = 0.5; },
      [](PlannedAction& a) { a.requires_approval = false; },
  };
  for (auto edit : edits) {
    // Each edit starts from a fresh copy. If edits piled up, one that the checksum ignored would
    // be hidden by an earlier one.
    PlannedAction changed = second;
    edit(changed);
    EXPECT_NE(sealed({first, changed}).checksum, base);
  }
}

TEST(Seal, NormalisesNonFiniteScoresAndRefusesWhatCannotBeRead) {
  PlannedAction scored = worked_action();
  // A NaN score cannot be written as a JSON number. Sealing clears it in the plan itself, so the
  // digest equals that of an action that never had a score.
  scored.stale_score = std::numeric_limits<double>::quiet_NaN();
  ActionPlan p = sealed({scored});
  EXPECT_FALSE(p.actions[0].stale_score);
  EXPECT_EQ(p.checksum, sealed({worked_action()}).checksum);

  struct Case {
    void (*edit)(ActionPlan&);
    std::string display;
  };
  // `confidence` is required, so the null that stands for infinity cannot be read back and sealing
  // fails instead of dropping it. The root is checked for UTF-8 even though the checksum does not
  // cover it.
  const std::vector<Case> cases = {
      {[](ActionPlan& q) { q.actions[0].confidence = INFINITY; },
       "plan validation failed: action wire roundtrip: invalid type: null, expected f64"},
      {[](ActionPlan& q) { q.actions[0].source_path = "/data/\xff.jpg"; },
       "plan validation failed: path contains invalid UTF-8 characters"},
      {[](ActionPlan& q) { q.volume_root = "/\xfe"; },
       "plan validation failed: path contains invalid UTF-8 characters"},
  };
  for (const Case& c : cases) {
    ActionPlan q = plan_with({worked_action()});
    c.edit(q);
    auto result = q.seal_checksum();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with(c.display)) << result.error().display();
  }
}

TEST(Seal, AReshapedPlanFileStillVerifiesAndAnEditedOneDoesNot) {
  PlannedAction second = worked_action();
  second.action_id = "a-2";
  // The sum is 0.30000000000000004. Printed with fewer digits it would read back as 0.3, and the
  // digest would no longer match.
  second.stale_score = 0.1 + 0.2;  // a float that needs all its digits
  ActionPlan p = sealed({worked_action(), second});
  ActionPlan again = p;
  ASSERT_TRUE(again.seal_checksum());
  EXPECT_EQ(again.checksum, p.checksum);

  std::string file = *plan::plan_to_json(p);
  // Keys sorted, four-space indentation, an unknown member in an action.
  nlohmann::json tree = nlohmann::json::parse(file);
  tree["actions"][0]["note"] = {{"anything", 1}};
  auto reshaped = plan::plan_from_json(tree.dump(4));
  ASSERT_TRUE(reshaped) << reshaped.error();
  EXPECT_TRUE(plan::checksum_matches(*reshaped));

  tree["actions"][1]["rationale"] = "by type!";
  EXPECT_FALSE(plan::checksum_matches(*plan::plan_from_json(tree.dump(4))));
  // The rationale is restored so that the altered checksum is the only difference left in the next
  // check.
  tree["actions"][1]["rationale"] = "by type";
  // Digests are lowercase hex, so an uppercase F differs whatever the last digit was, even if it
  // was "f".
  tree["checksum"] = nlohmann::json(p.checksum.substr(0, 63) + "F");
  EXPECT_FALSE(plan::checksum_matches(*plan::plan_from_json(tree.dump())));
}

// Actions whose values change on their way through the text (a non-finite
// score, a rationale that is not UTF-8) among many that do not: the seal
// keeps what reads back, and the checksum is the digest of the whole
// canonical text of what it kept.
TEST(Seal, ManyActionsWithSomeNormalisedDigestTheWholeText) {
  std::vector<PlannedAction> actions;
  // With 2500 actions the NaN falls on 999 and 1999, and every third action, starting at 0, loses
  // its category.
  for (int i = 0; i < 2500; ++i) {
    PlannedAction a = worked_action();
    a.action_id = "a-" + std::to_string(i);
    if (i % 1000 == 999) a.stale_score = std::numeric_limits<double>::quiet_NaN();
    if (i == 1500) a.rationale = "by \xff type";
    if (i % 3 == 0) a.category.reset();
    actions.push_back(std::move(a));
  }
  ActionPlan p = sealed(actions);
  ASSERT_EQ(p.actions.size(), actions.size());
  EXPECT_FALSE(p.actions[999].stale_score);
  EXPECT_FALSE(p.actions[1999].stale_score);
  // The invalid byte becomes U+FFFD, three bytes in UTF-8. Free text is repaired this way, while
  // an invalid path makes sealing fail.
  EXPECT_EQ(p.actions[1500].rationale, "by \xef\xbf\xbd type");
  EXPECT_FALSE(p.actions[3].category);
  EXPECT_EQ(p.actions[4].category, "images");
  EXPECT_EQ(p.checksum, kit::blake3_hex(*plan::canonical_actions_text(p.actions)));
  EXPECT_EQ(*plan::actions_checksum(p.actions), p.checksum);
  // Sealing what was kept changes nothing further. Without this a plan could fail its own check
  // after being read and resealed.
  EXPECT_EQ(sealed(p.actions).checksum, p.checksum);
  EXPECT_EQ(*plan::plan_from_json(*plan::plan_to_json(p)), p);
}
