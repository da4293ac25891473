// The plan filter: derives a narrower child plan from a sealed parent plan.
// It keeps the parent's actions that pass every dimension the operator set,
// orders them by source path, applies the byte and count caps and returns a
// new sealed plan that names its parent. It fails closed: a parent whose
// checksum does not match its actions, a filter without any dimension, a
// result without actions and a result that mixes action types are refused.
// Reads file metadata for sources without stored sizes; writes nothing.
// Called from one thread; cutting from a plan's text reads and writes the
// actions on helper threads of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/blake3.h"
#include "plan/action_plan.h"

namespace plan::plan_filter {

// Each dimension is inactive when its list is empty or its value absent.
struct PlanFilter {
  std::set<std::string> action_ids;
  std::vector<std::filesystem::path> path_prefixes;  // component-wise prefixes
  std::vector<std::string> categories;               // exact, case matters
  std::optional<std::uint64_t> min_allocated_bytes;
  std::optional<double> min_stale_score;  // must be finite
  std::optional<std::uint64_t> max_actions;
  std::optional<std::uint64_t> max_source_bytes;
  bool root_only = false;
  // The root for root_only; the parent's volume_root when absent. Not a
  // dimension by itself.
  std::optional<std::filesystem::path> volume_root;
};

inline constexpr std::string_view kNoDimensionText =
    "plan-filter requires at least one dimension (action-id, path-prefix, category, "
    "min-allocated-bytes, min-stale-score, max-actions, max-source-bytes, or root-only)";
inline constexpr std::string_view kZeroActionsText = "plan-filter matched zero actions (fail closed)";
inline constexpr std::string_view kMixedTypesText =
    "plan-filter would produce mixed action types; refuse";

// The bytes an action's source accounts for: its stored
// source_allocated_bytes, else the source's block count times 512 (following
// links), else 0.
std::uint64_t source_bytes(const PlannedAction& action);

// The sealed child plan, or a Validation error whose text is one of the
// refusals above, the missing-stale-score refusal naming the action, the
// parent-checksum refusal or the seal's error.
std::expected<ActionPlan, PlanError> filter_action_plan(const ActionPlan& parent,
                                                        const PlanFilter& filter);

// A child plan cut from a parent plan file, for writing with write_child:
// the child without its actions (sealed but for its checksum, which writing
// sets), and where each of its actions lies in the parent file, in the
// child's order, with the digest of the text that was judged. The parent
// is read a window of actions at a time and only what ordering, capping and
// the summary need is kept of those that pass, so a plan of a million
// actions is filtered in a fraction of the memory it takes loaded.
struct ChildCut {
  struct Action {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    kit::Blake3Digest digest{};
  };
  ActionPlan shell;
  std::vector<Action> actions;
  std::uint64_t parent_total_actions = 0;  // the parent's summary.total_actions
  int fd = -1;                             // the parent file, open for reading (not owned)
};

// The cut of `filter` from the parent plan file open at `fd`: the same
// child, with the same refusals, as filter_action_plan on the plan the file
// holds (only its id and creation time differ). Nothing when the file is not
// in the plain form the writer produces or cannot be read: the caller then
// loads the plan whole and calls filter_action_plan, whose reader says what
// is wrong.
std::expected<std::optional<ChildCut>, PlanError> cut_from_file(int fd, const PlanFilter& filter);

// Hands the child plan's file text to `sink` piece by piece, byte for byte
// what plan_to_json gives for the whole child, and sets the shell's
// checksum. False (the text handed over so far is to be dropped) when an
// action would not come back the same through its text: the whole-plan
// seal then decides. Errors: "the parent plan changed while it was
// filtered", the writer's, or kit::json::Writer::kSinkRefusedMessage when
// the sink refused a piece.
std::expected<bool, std::string> write_child(ChildCut& cut, const std::function<bool(std::string_view)>& sink);

// Hands each action of a child that write_child wrote whole to `each`, in
// the child's order, read again from the parent file one at a time (so
// that the actions are never all held). Errors: "the parent plan changed
// while it was filtered" when an action's text is not the one judged.
std::expected<void, std::string> for_each_child_action(const ChildCut& cut,
                                                       const std::function<void(const PlannedAction&)>& each);

}  // namespace plan::plan_filter
