/*
 * Checks the gate between a sealed plan and its execution: the plan yields the phrase an operator
 * must repeat, and an approval carrying that phrase becomes an ApprovedActionPlan or is refused
 * with a fixed message. The phrase names the kind of action and ends in the first 16 bytes of the
 * plan's checksum, which ties it to the plan's content. The validation tests therefore seal the
 * plan first, derive the phrase from it, build the approval, and only then spoil one or the other.
 */
#include "exec/approval.h"

#include <functional>

#include <gtest/gtest.h>

#include "exec_fixture.h"

namespace {

using exec::executor::ApprovedActionPlan;
using exec::executor::ExecutionApproval;
using exec::executor::required_acknowledgement_for_plan;
using exec_test::action;
using exec_test::sealed_plan;
using plan::ActionType;

constexpr std::string_view kMixed =
    "approval invalid: plan must be pure Quarantine, pure Move (structure-apply), or pure Hardlink; mixed plans are "
    "rejected";
constexpr std::string_view kEmpty = "approval invalid: the plan has no actions: there is nothing to execute";

TEST(Acknowledgement, PhraseByKindBoundToChecksum) {
  struct Case {
    std::vector<ActionType> types;
    std::string phrase;  // empty: refused as mixed
  };
  // A lone Rename is refused as mixed too: a plan passes by being purely one of the three named
  // kinds, not merely by being uniform.
  const std::vector<Case> cases = {
      {{ActionType::Quarantine, ActionType::Quarantine}, "I understand this moves files to quarantine"},
      {{ActionType::Move}, "I understand this applies a structure plan by moving files"},
      {{ActionType::Hardlink}, "I understand this replaces duplicate files with hardlinks to the canonical copy"},
      {{}, ""},
      {{ActionType::Quarantine, ActionType::Move}, ""},
      {{ActionType::Rename}, ""},
  };
  for (const auto& c : cases) {
    std::vector<plan::PlannedAction> actions;
    for (auto t : c.types) actions.push_back(action(t, "/a/x", "/b/x"));
    auto p = sealed_plan(actions);
    auto ack = required_acknowledgement_for_plan(p);
    if (c.phrase.empty()) {
      ASSERT_FALSE(ack.has_value());
      // Both refusals have an empty phrase in the table, so the action list decides which text is
      // due.
      EXPECT_EQ(ack.error().display(), c.types.empty() ? kEmpty : kMixed);
    } else {
      ASSERT_TRUE(ack.has_value());
      EXPECT_EQ(*ack, c.phrase + " [plan:" + p.checksum.substr(0, 16) + "]");
    }
  }
}

TEST(Acknowledgement, ChecksumOfSixteenBindsFifteenIsRefused) {
  auto p = sealed_plan({action(ActionType::Move, "/a/x", "/b/x")});
  // The checksum is overwritten without sealing again: the phrase is built from the field as it
  // stands, not from a recomputed value.
  p.checksum = "0123456789abcdef";
  EXPECT_EQ(*required_acknowledgement_for_plan(p), std::string(exec::executor::kStructureApplyPhrase) + " [plan:0123456789abcdef]");
  p.checksum = "0123456789abcde";
  EXPECT_EQ(required_acknowledgement_for_plan(p).error().display(),
            "approval invalid: plan checksum too short/malformed to bind acknowledgement");
  p.checksum = "0123456789abcde\xC3\xA9xx";  // the 17th byte continues a character
  EXPECT_FALSE(required_acknowledgement_for_plan(p).has_value());
}

// Every plan-bound acknowledgement binds by one rule: the offload phases'
// and the file actions' refuse the same checksums.
TEST(Acknowledgement, OneBindingRuleForEveryPlan) {
  using exec::executor::plan_bound_acknowledgement;
  EXPECT_EQ(plan_bound_acknowledgement("P", "0123456789abcdef0"), "P [plan:0123456789abcdef]");
  // Here 14 ASCII bytes and a two-byte character make exactly 16, so the cut falls after a whole
  // character and is accepted.
  EXPECT_EQ(plan_bound_acknowledgement("P", "0123456789abcd\xC3\xA9"), "P [plan:0123456789abcd\xC3\xA9]");
  // The whole checksum must be UTF-8, not just the 16 bytes used. The last literal is written in
  // two pieces because a hex escape takes every hex digit that follows it, so the 3 would
  // otherwise join \xFF.
  for (std::string_view refused : {std::string_view("0123456789abcde"),
                                   std::string_view("0123456789abcde\xC3\xA9"),       // the cut inside a character
                                   std::string_view("0123456789abcdef\x80"),           // a stray byte after the cut
                                   std::string_view("01\xFF" "3456789abcdef012")}) {  // not UTF-8 before it
    EXPECT_FALSE(plan_bound_acknowledgement("P", refused)) << refused;
  }
}

TEST(Validation, ChecksInOrderFirstFailureWins) {
  auto actions = std::vector{action(ActionType::Move, "/a/x", "/b/x", "m1"), action(ActionType::Move, "/a/y", "/b/y", "m2")};
  // Cleared before sealing, so the checksum covers it; m1 is then the one id an approval has to
  // list.
  actions[1].requires_approval = false;
  const auto plan = sealed_plan(actions);
  const std::string ack = *required_acknowledgement_for_plan(plan);
  using Edit = std::function<void(plan::ActionPlan&, ExecutionApproval&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;  // empty: passes
  };
  // Ids are compared as a set, so m1 given twice still matches. The action edited after sealing
  // also spoils the acknowledgement, yet the checksum error is expected, which fixes that check as
  // the earlier one. The blank operator ends in a no-break space, so blankness is not judged by
  // ASCII spaces alone.
  const std::vector<Case> cases = {
      {"as built", [](auto&, auto&) {}, ""},
      {"ids reordered and repeated", [](auto&, auto& a) { a.approved_action_ids = {"m1", "m1"}; }, ""},
      {"approved at plan creation", [](auto& p, auto& a) { a.approved_at = p.created_at; }, ""},
      {"action edited after sealing", [](auto& p, auto& a) { p.actions[0].target_path = "/etc/x"; a.acknowledgement = "x"; },
       "checksum mismatch: expected " + plan.checksum + ", got "},
      {"schema", [](auto&, auto& a) { a.schema_version = "1.0.1"; }, "approval invalid: schema_version must be 1.0.0"},
      {"blank id", [](auto&, auto& a) { a.approval_id = " \t"; }, "approval invalid: approval_id is required"},
      {"blank operator", [](auto&, auto& a) { a.approved_by = " \t\u00a0"; }, "approval invalid: approved_by is required"},
      {"other plan", [](auto&, auto& a) { a.plan_id = "p2"; },
       "approval invalid: plan_id mismatch: approval=p2 plan=" + plan.plan_id},
      {"other checksum", [](auto&, auto& a) { a.plan_checksum = "c"; },
       "approval invalid: plan_checksum mismatch: approval=c plan=" + plan.checksum},
      {"approved before creation", [](auto& p, auto& a) { a.approved_at = *kit::checked_add(p.created_at, -1); },
       "approval invalid: approved_at cannot precede plan created_at"},
      {"trailing space", [&](auto&, auto& a) { a.acknowledgement = ack + " "; },
       "approval invalid: acknowledgement must equal the plan-bound value for this plan"},
      {"letter case", [&](auto&, auto& a) { a.acknowledgement = "i" + ack.substr(1); },
       "approval invalid: acknowledgement must equal the plan-bound value for this plan"},
      {"id not requiring approval", [](auto&, auto& a) { a.approved_action_ids = {"m1", "m2"}; },
       "approval invalid: approved_action_ids must exactly match approval-required actions"},
      {"missing id", [](auto&, auto& a) { a.approved_action_ids.clear(); },
       "approval invalid: approved_action_ids must exactly match approval-required actions"},
  };
  for (const auto& c : cases) {
    plan::ActionPlan p = plan;
    ExecutionApproval a = ExecutionApproval::for_plan(p, "operator", ack);
    // The edit comes after the approval has copied its values from the plan, and nothing is sealed
    // again, so the two really disagree.
    c.edit(p, a);
    auto approved = ApprovedActionPlan::create(p, a);
    if (c.error.empty()) {
      EXPECT_TRUE(approved.has_value()) << c.name << ": " << approved.error().display();
    } else {
      ASSERT_FALSE(approved.has_value()) << c.name;
      // Only the beginning is compared, because the checksum mismatch text goes on with the
      // recomputed checksum, which the table leaves out.
      EXPECT_TRUE(approved.error().display().starts_with(c.error)) << c.name << ": " << approved.error().display();
    }
  }
}

TEST(Validation, EmptyPlanCannotBeApproved) {
  auto p = sealed_plan({});
  // The acknowledgement is wrong as well, but the empty plan is what gets reported.
  auto approved = ApprovedActionPlan::create(p, ExecutionApproval::for_plan(p, "op", "anything"));
  ASSERT_FALSE(approved.has_value());
  EXPECT_EQ(approved.error().display(), kEmpty);
}

}  // namespace
