/*
 * Tests cutting a smaller child plan out of a sealed parent plan by a PlanFilter. Parents come
 * from action and sealed_parent; cut then runs each filter through two routes, the loaded plan and
 * the plan's file text, and checks that both agree before it hands back the first result. ids and
 * refusal reduce that result to identifiers or an error message. The actions must be final before
 * sealed_parent seals them, since both routes refuse a parent whose checksum no longer matches.
 */
#include "plan/plan_filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <expected>
#include <string>
#include <vector>

#include "plan/plan_fixture.h"
#include "plan/plan_json.h"
#include "plan/seal.h"
#include "kit/unique_fd.h"
#include "support/temp_dir.h"

using plan::ActionPlan;
using plan::ActionType;
using plan::PlannedAction;
using plan::RiskLevel;
using plan::plan_filter::filter_action_plan;
using plan::plan_filter::PlanFilter;

namespace {

// The category is cleared, so a category filter matches nothing unless a test sets one. Without
// bytes the action records no size, and the filter has to take it from the source on disk.
PlannedAction action(std::string id, std::string source,
                     std::optional<std::uint64_t> bytes = std::nullopt) {
  PlannedAction a = plan_test::worked_action();
  a.action_id = std::move(id);
  a.source_path = std::move(source);
  a.source_allocated_bytes = bytes;
  a.category.reset();
  return a;
}

// The two counts are set to values other than zero so that a test can see them carried into the
// child. Sealing comes last, after the actions are in place.
ActionPlan sealed_parent(std::vector<PlannedAction> actions) {
  ActionPlan p = plan_test::plan_with(std::move(actions));
  p.summary.review_items_count = 4;
  p.summary.sacred_nodes_protected = 2;
  EXPECT_TRUE(p.seal_checksum());
  return p;
}

std::vector<std::string> ids(const ActionPlan& p) {
  std::vector<std::string> out;
  for (const auto& a : p.actions) out.push_back(a.action_id);
  return out;
}

// The child cut both ways: from the loaded plan, and from the plan's file
// text (written piece by piece). They must agree on every refusal and, but
// for the child's id and time, on every byte of the child's file.
std::expected<ActionPlan, std::string> cut(const ActionPlan& parent, const PlanFilter& filter) {
  auto whole = filter_action_plan(parent, filter);
  vd_test::TempDir dir;
  const std::string path = dir.write("parent.json", *plan::plan_to_json(parent)).string();
  // The descriptor must stay open until write_child has run, because the actions are read from the
  // file again at that point. It is declared after dir, so it closes before the directory is
  // removed.
  kit::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto from_text = plan::plan_filter::cut_from_file(fd.get(), filter);
  // Where the loaded plan is refused, the text route must refuse in the same words. A text merely
  // left to the whole plan counts as accepted here and fails the comparison.
  if (!whole) {
    EXPECT_EQ(from_text ? std::string("<accepted>") : from_text.error().display(), whole.error().display());
    return std::unexpected(whole.error().display());
  }
  // The text route has three outcomes: an error, an empty optional when the text is not in the
  // form it handles, and a cut. For text made by plan_to_json, an empty optional is a failure.
  EXPECT_TRUE(from_text && *from_text) << (from_text ? "left to the whole plan" : from_text.error().display());
  if (!from_text || !*from_text) return std::unexpected(std::string("<not cut from the text>"));
  std::string written;
  auto ok = plan::plan_filter::write_child(**from_text, [&](std::string_view piece) {
    written += piece;
    return true;
  });
  EXPECT_TRUE(ok && *ok);
  // Each route gives its child its own identifier and time, so those two are borrowed from the
  // text route before comparing. The rest, checksum included, must match byte for byte.
  ActionPlan expected = *whole;
  expected.plan_id = (*from_text)->shell.plan_id;
  expected.created_at = (*from_text)->shell.created_at;
  EXPECT_EQ(written, *plan::plan_to_json(expected));
  EXPECT_EQ((*from_text)->parent_total_actions, parent.summary.total_actions);
  return std::move(*whole);
}

// The "<accepted>" marker matches none of the expected messages, so an unexpected success shows up
// as a readable mismatch.
std::string refusal(const ActionPlan& parent, const PlanFilter& filter) {
  auto child = cut(parent, filter);
  return child ? "<accepted>" : child.error();
}

}  // namespace

TEST(PlanFilter, RefusesWhatItCannotCutSafely) {
  PlannedAction quarantine = action("q-1", "/data/q", 10);
  quarantine.action_type = ActionType::Quarantine;
  PlannedAction scored = action("s-1", "/data/s", 10);
  scored.stale_score = 0.9;
  // The parent holds three Moves and one Quarantine of 10 bytes each, and only s-1 has a stale
  // score. The cases below pick different slices of these four.
  ActionPlan parent = sealed_parent(
      {action("m-1", "/data/x/m1", 10), quarantine, scored, action("m-2", "/data/x/m2", 10)});

  const std::string prefix = "plan validation failed: ";
  PlanFilter none;
  PlanFilter root_alone;
  // A volume root is no filter dimension by itself, so this is refused with the same text as an
  // empty filter.
  root_alone.volume_root = "/data/x";
  PlanFilter zero;
  // A cap of zero does count as a dimension; it is refused later, because nothing is left.
  zero.max_actions = 0;
  PlanFilter tiny_cap;
  // Each source is 10 bytes, so a cap of 9 lets none through.
  tiny_cap.max_source_bytes = 9;
  PlanFilter category;
  category.categories = {"images"};
  PlanFilter mixed;
  // /data covers all four sources, which brings the Quarantine together with the Moves.
  mixed.path_prefixes = {"/data"};
  PlanFilter score;
  // These prefixes leave out q-1, so the slice passes the mixed-type check and reaches the score
  // check, where m-1 has no score.
  score.path_prefixes = {"/data/s", "/data/x"};
  score.min_stale_score = 0.5;
  PlanFilter nan_score;
  nan_score.min_stale_score = NAN;

  struct Case {
    const PlanFilter* filter;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&none, std::string(plan::plan_filter::kNoDimensionText)},
      {&root_alone, std::string(plan::plan_filter::kNoDimensionText)},
      {&zero, "plan-filter matched zero actions (fail closed)"},
      {&tiny_cap, "plan-filter matched zero actions (fail closed)"},
      {&category, "plan-filter matched zero actions (fail closed)"},
      {&mixed, "plan-filter would produce mixed action types; refuse"},
      {&score, "min-stale-score set but action m-1 has no stale_score (run Phase B attach first)"},
      {&nan_score, "min-stale-score must be a finite number, got nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(parent, *c.filter), prefix + c.message);

  // One kind only succeeds; the score test only sees actions that got there.
  PlanFilter only_quarantine;
  // An identifier that matches no action is ignored as long as another one matches.
  only_quarantine.action_ids = {"q-1", "nope"};
  EXPECT_EQ(ids(*cut(parent, only_quarantine)), std::vector<std::string>{"q-1"});
  // Now s-1 is the sole candidate, and its 0.9 meets the minimum of 0.5. The unscored Moves no
  // longer matter, as the prefix drops them first.
  score.path_prefixes = {"/data/s"};
  EXPECT_EQ(ids(*cut(parent, score)), std::vector<std::string>{"s-1"});

  ActionPlan tampered = parent;
  // The target changes after sealing and the checksum stays the same, so the parent is refused
  // although the filter asks for a different action.
  tampered.actions[0].target_path = "/elsewhere";
  EXPECT_EQ(refusal(tampered, only_quarantine),
            prefix + "parent plan " + parent.plan_id +
                " checksum does not match its actions (fail closed)");
}

TEST(PlanFilter, CountCapKeepsTheFirstInPathOrderAndNamesTheParent) {
  std::vector<PlannedAction> actions;
  // Counting down puts the list in reverse path order, so the cut has to sort. The three-digit
  // padding makes path order follow the number: /data/f000 to /data/f004 are m-0 to m-4.
  for (int i = 99; i >= 0; --i) {
    actions.push_back(action(fmt::format("m-{}", i), fmt::format("/data/f{:03}", i), 1));
  }
  ActionPlan parent = sealed_parent(actions);
  // Set after sealing, yet the cut is still accepted, so the checksum does not cover the sampling.
  // The child does not inherit it.
  parent.review_sampling = plan::ReviewSampling{1, 2};
  PlanFilter filter;
  filter.max_actions = 5;
  auto child = cut(parent, filter);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(ids(*child), (std::vector<std::string>{"m-0", "m-1", "m-2", "m-3", "m-4"}));
  EXPECT_EQ(child->summary.total_actions, 5u);
  // The 95 actions left out of the 100 are counted as abstentions.
  EXPECT_EQ(child->summary.abstentions, 95u);
  EXPECT_EQ(child->summary.review_items_count, 4u);
  EXPECT_EQ(child->summary.sacred_nodes_protected, 2u);
  EXPECT_EQ(child->summary.by_type, (std::map<ActionType, std::uint64_t>{{ActionType::Move, 5}}));
  // Moves free no space, so this stays 0 although each action records one byte.
  EXPECT_EQ(child->summary.total_space_recoverable, 0u);
  EXPECT_EQ(child->parent_plan_id, parent.plan_id);
  EXPECT_EQ(child->parent_checksum, parent.checksum);
  EXPECT_NE(child->plan_id, parent.plan_id);
  EXPECT_EQ(child->plan_id.size(), 36u);
  EXPECT_FALSE(child->review_sampling);
  EXPECT_TRUE(child->requires_human_approval);
  EXPECT_TRUE(plan::checksum_matches(*child));
  // m-0 was pushed last, hence index 99 in the parent.
  EXPECT_EQ(child->actions[0], parent.actions[99]);  // copied unchanged
}

// As plain strings /a-b would sort before /a/b, because '-' is less than '/'. By components, "a"
// comes before "a-b", so z is last. Repeated and trailing slashes do not count, which makes b, c
// and y equal in path and leaves their order to the identifier.
TEST(PlanFilter, OrdersComponentWiseThenByIdentifier) {
  ActionPlan parent = sealed_parent({action("z", "/a-b", 1), action("y", "/a/b", 1),
                                     action("b", "/a/b/", 1), action("a", "/a", 1),
                                     action("c", "/a//b", 1)});
  PlanFilter filter;
  // The cap exceeds the five actions and drops nothing; it is there because a filter without a
  // dimension is refused.
  filter.max_actions = 10;
  EXPECT_EQ(ids(*cut(parent, filter)),
            (std::vector<std::string>{"a", "b", "c", "y", "z"}));
}

TEST(PlanFilter, ByteCapAndSizesFromDisk) {
  vd_test::TempDir dir;
  std::string big = dir.write("d/big", std::string(64 * 1024, 'x')).string();
  ActionPlan parent = sealed_parent({action("1", "/a/1", 600), action("2", "/a/2", 500),
                                     action("3", "/a/3", 300), action("4", big),
                                     action("5", (dir.path() / "d/missing").string())});
  PlanFilter cap;
  cap.max_source_bytes = 1000;
  cap.path_prefixes = {"/a"};
  // An action that does not fit is skipped and the cut goes on: 600 is taken, 500 would make 1100,
  // and 300 brings the total to 900.
  EXPECT_EQ(ids(*cut(parent, cap)), (std::vector<std::string>{"1", "3"}));

  std::uint64_t on_disk = plan::plan_filter::source_bytes(parent.actions[3]);
  EXPECT_GE(on_disk, 64u * 1024);
  // A missing source counts as 0 bytes and is not an error.
  EXPECT_EQ(plan::plan_filter::source_bytes(parent.actions[4]), 0u);
  PlanFilter at_least;
  // 600 and the big file reach 550; 500, 300 and the missing file do not.
  at_least.min_allocated_bytes = 550;
  EXPECT_EQ(ids(*cut(parent, at_least)), (std::vector<std::string>{"1", "4"}));
  // A minimum of 0 is still a set dimension, and even the missing source meets it, so all five
  // stay.
  at_least.min_allocated_bytes = 0;
  EXPECT_EQ(cut(parent, at_least)->actions.size(), 5u);
}

TEST(PlanFilter, PrefixesAndRootOnlyWorkOnComponents) {
  ActionPlan parent = sealed_parent({action("1", "/Users/a", 1), action("2", "/Users/a/b", 1),
                                     action("3", "/Users/ab", 1), action("4", "/data/top", 1),
                                     action("5", "/data/sub/deep", 1),
                                     action("6", "/data/sub/../x", 1), action("7", "/data", 1)});
  PlanFilter prefix;
  // The trailing slash makes no difference: /Users/a itself and /Users/a/b match, while /Users/ab
  // is a different component.
  prefix.path_prefixes = {"/Users/a/"};
  EXPECT_EQ(ids(*cut(parent, prefix)), (std::vector<std::string>{"1", "2"}));

  PlanFilter root_only;
  // Without a root in the filter, the plan's own /data is used, and only sources directly below it
  // are kept. /data/sub/../x is not resolved to /data/x, and /data is not its own child.
  root_only.root_only = true;
  EXPECT_EQ(ids(*cut(parent, root_only)), std::vector<std::string>{"4"});
  root_only.volume_root = "/data/sub";
  auto child = cut(parent, root_only);
  EXPECT_EQ(ids(*child), std::vector<std::string>{"5"});
  // The filter's root decides which sources are kept; the child keeps the parent's volume root.
  EXPECT_EQ(child->volume_root, "/data");
  root_only.volume_root = "/data/sub/deep";
  EXPECT_EQ(refusal(parent, root_only),
            "plan validation failed: plan-filter matched zero actions (fail closed)");
}

TEST(PlanFilter, SummaryOfAQuarantineSlice) {
  std::vector<PlannedAction> actions;
  for (int i = 0; i < 3; ++i) {
    PlannedAction a = action(fmt::format("q-{}", i), fmt::format("/q/{}", i), 100 * (i + 1));
    a.action_type = ActionType::Quarantine;
    // Category matching is case-sensitive, so q-1 with "Images" falls out of the slice.
    a.category = i == 1 ? "Images" : "images";
    a.risk_level = i == 2 ? RiskLevel::High : RiskLevel::Medium;
    actions.push_back(a);
  }
  ActionPlan parent = sealed_parent(actions);
  PlanFilter filter;
  filter.categories = {"images"};
  auto child = cut(parent, filter);
  ASSERT_TRUE(child);
  EXPECT_EQ(ids(*child), (std::vector<std::string>{"q-0", "q-2"}));
  // A Quarantine does free space: q-0 with 100 bytes and q-2 with 300 give 400.
  EXPECT_EQ(child->summary.total_space_recoverable, 400u);
  // The parent plan is marked Low, so the child's risk comes from its riskiest kept action, q-2.
  EXPECT_EQ(child->risk_level, RiskLevel::High);
  EXPECT_EQ(child->summary.abstentions, 1u);
}

TEST(PlanFilter, CutsFromTheTextAcrossManyRuns) {
  // More actions than one run reads at a time, in no path order, a few
  // sharing a source; the cut keeps path order, ties in id order.
  std::vector<PlannedAction> actions;
  std::size_t under = 0;
  for (int i = 0; i < 2600; ++i) {
    // Counts the expected matches without using path code. 2600 is 70 rounds of 37 plus 10, so
    // remainders 1 and 3 occur 71 times each, 142 in all. Directories such as /data/10 or /data/30
    // must not match.
    if (i % 37 == 1 || i % 37 == 3) ++under;
    // 7919 and 2600 have no common factor, so the multiplication shuffles the identifiers without
    // repeating one.
    PlannedAction a = action(fmt::format("m-{:04}", (i * 7919) % 2600), fmt::format("/data/{}/f{}", i % 37, i % 1300),
                             (i % 5 + 1) * 100);
    // 2001 leaves remainder 3 when divided by 37, so the one High action lies under /data/3 and
    // must raise the child's risk.
    a.risk_level = i == 2001 ? RiskLevel::High : RiskLevel::Low;
    actions.push_back(a);
  }
  ActionPlan parent = sealed_parent(actions);
  PlanFilter filter;
  filter.path_prefixes = {"/data/1", "/data/3"};
  auto child = cut(parent, filter);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->actions.size(), under);
  EXPECT_EQ(child->risk_level, RiskLevel::High);
  filter.max_source_bytes = 20000;
  // The 71 sources under /data/1 come first, and no fifty of them total more than 18400 bytes, so
  // the count cap ends the cut before the byte cap does.
  filter.max_actions = 50;
  child = cut(parent, filter);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->actions.size(), 50u);
}

TEST(PlanFilter, TextOutsideThePlainFormOrChangedIsNotCut) {
  ActionPlan parent = sealed_parent({action("1", "/a/1", 1), action("2", "/a/2", 1)});
  PlanFilter filter;
  filter.max_actions = 1;
  const std::string text = *plan::plan_to_json(parent);

  vd_test::TempDir dir;
  // The descriptor closes when this returns, so its results are inspected here and not passed to
  // write_child.
  const auto cut_file = [&](std::string_view content) {
    const std::string path = dir.write("parent.json", content).string();
    kit::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return plan::plan_filter::cut_from_file(fd.get(), filter);
  };

  // Texts outside the plain form are left to the plan read whole: an
  // unknown member (which that reader skips), a key written with an escape,
  // an actions array given twice, an empty element, a text cut short.
  std::string unknown = text;
  unknown.insert(unknown.find("\"action_id\""), "\"note\": 1, ");
  std::string escaped = text;
  // The escape spells the letter i, so a JSON parser sees the same key; only the raw text differs.
  // The 9 is the length of the key with its quotes.
  escaped.replace(escaped.find("\"actions\""), 9, "\"act\\u0069ons\"");
  std::string twice = text;
  twice.insert(twice.find("\"review_items\""), "\"actions\": [],\n  ");
  std::string empty_element = text;
  empty_element.insert(empty_element.find("[\n    {") + 1, ",");
  for (const std::string& odd : {unknown, escaped, twice, empty_element, text.substr(0, text.size() / 2)}) {
    auto left = cut_file(odd);
    // Being left to the whole plan is a success holding an empty optional, not an error, even for
    // the text cut in half.
    ASSERT_TRUE(left) << left.error().display();
    EXPECT_FALSE(*left) << odd;
  }
  ASSERT_TRUE(cut_file(text));
  EXPECT_TRUE(*cut_file(text));

  // A source changed in the file no longer matches the parent's checksum.
  std::string forged = text;
  // The replacement has the same length, so the layout stays plain and only the checksum can
  // reveal the change.
  forged.replace(forged.find("/a/2"), 4, "/a/0");
  auto refused = cut_file(forged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "plan validation failed: parent plan " + parent.plan_id +
                                           " checksum does not match its actions (fail closed)");

  // An action changed in the file after it was judged is not written.
  const std::string path = dir.write("parent.json", text).string();
  kit::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto cut = plan::plan_filter::cut_from_file(fd.get(), filter);
  ASSERT_TRUE(cut && *cut);
  std::string changed = text;
  changed.replace(changed.find("/a/1"), 4, "/b/1");
  // Opened without truncation and written in place, so the first descriptor sees the new bytes of
  // the same file. /a/1 is the source of the action the cap of 1 keeps, and write_child must
  // notice when it reads that action again.
  kit::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::pwrite(writer.get(), changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
  auto written = plan::plan_filter::write_child(**cut, [](std::string_view) { return true; });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "the parent plan changed while it was filtered");
}
