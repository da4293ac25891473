#include "plan/seal.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kit/blake3.h"
#include "kit/parallel.h"
#include "plan/plan_json.h"

namespace plan {
namespace {

// Actions written, read back and hashed together.
constexpr std::size_t kChunk = 1024;
// Runs of actions written (and read back) side by side before they are
// hashed in order.
constexpr std::size_t kWindow = 64;

// A run's canonical text and whether it reads back as exactly its actions.
struct RunText {
  std::expected<std::string, std::string> text = std::string();
  bool reads_back = false;
};

// The texts of the runs [first, first + count) of `all`, made side by side;
// with `check`, each is also read back and compared.
std::vector<RunText> run_texts(std::span<const PlannedAction> all, std::size_t first, std::size_t count, bool check) {
  std::vector<RunText> out(count);
  kit::parallel_ranges(count, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t lo = (first + k) * kChunk;
      const auto run = all.subspan(lo, std::min(kChunk, all.size() - lo));
      out[k].text = canonical_actions_text(run);
      if (check && out[k].text) out[k].reads_back = reads_back_as(*out[k].text, run);
    }
  });
  return out;
}

// The seal of ActionPlan::seal_checksum taken a run of actions at a time.
// The canonical actions text is the actions' own texts joined, a JSON array
// is read element by element, and the plan file differs from the compact
// text only in white space, which reading ignores: so passing each run of
// actions through its text, and the plan without its actions through the
// file text, gives the same plan and digests as passing the whole texts,
// without holding them. A run whose text reads back as exactly its actions
// is kept as it is and hashed once for both digests; any other action goes
// the whole way on its own. Nothing when any step fails: the whole-text
// seal then runs and says why in its own words.
std::optional<ActionPlan> seal_by_runs(ActionPlan& plan) {
  ActionsDigest first;
  ActionsDigest second;
  std::vector<std::pair<std::size_t, PlannedAction>> replaced;
  const std::span<const PlannedAction> all(plan.actions);
  const std::size_t runs = (all.size() + kChunk - 1) / kChunk;
  std::vector<RunText> window;
  for (std::size_t r = 0; r < runs; ++r) {
    if (r % kWindow == 0) window = run_texts(all, r, std::min(kWindow, runs - r), true);
    const std::size_t lo = r * kChunk;
    const auto run = all.subspan(lo, std::min(kChunk, all.size() - lo));
    RunText& wire = window[r % kWindow];
    if (!wire.text) return std::nullopt;
    if (wire.reads_back) {
      first.add(*wire.text, true);
      second.add(*wire.text, true);
      continue;
    }
    for (std::size_t i = 0; i < run.size(); ++i) {
      auto text = canonical_action_text(run[i]);
      if (!text) return std::nullopt;
      auto read = action_from_json(*text);
      if (!read) return std::nullopt;
      auto digested = canonical_action_text(*read);
      if (!digested) return std::nullopt;
      first.add(*digested);
      // What a reader of the plan file gets for this action.
      auto filed = action_from_json(*digested);
      if (!filed) return std::nullopt;
      auto again = canonical_action_text(*filed);
      if (!again) return std::nullopt;
      second.add(*again);
      if (!(*filed == run[i])) replaced.emplace_back(lo + i, std::move(*filed));
    }
  }

  // The plan without its actions, through its file text.
  std::vector<PlannedAction> actions = std::exchange(plan.actions, {});
  ActionPlan shell = plan;
  plan.actions = std::move(actions);
  shell.checksum = first.finish();
  auto pretty = plan_to_json(shell);
  if (!pretty) return std::nullopt;
  auto read_back = plan_from_json(*pretty);
  if (!read_back) return std::nullopt;
  for (auto& [index, action] : replaced) plan.actions[index] = std::move(action);
  read_back->actions = std::move(plan.actions);
  read_back->checksum = second.finish();
  return std::move(*read_back);
}

}  // namespace

ActionsDigest::ActionsDigest() { hasher_.update(std::string_view("[")); }

void ActionsDigest::add(std::string_view text, bool is_array) {
  if (is_array) {
    if (text.size() <= 2) return;  // "[]"
    text = text.substr(1, text.size() - 2);
  }
  if (count_++ > 0) hasher_.update(std::string_view(","));
  hasher_.update(text);
}

std::string ActionsDigest::finish() {
  hasher_.update(std::string_view("]"));
  return hasher_.finalize_hex();
}

std::expected<std::string, std::string> actions_checksum(const std::vector<PlannedAction>& actions) {
  ActionsDigest digest;
  const std::span<const PlannedAction> all(actions);
  const std::size_t runs = (all.size() + kChunk - 1) / kChunk;
  for (std::size_t r = 0; r < runs; r += kWindow) {
    for (auto& run : run_texts(all, r, std::min(kWindow, runs - r), false)) {
      if (!run.text) return std::unexpected(run.text.error());
      digest.add(*run.text, true);
    }
  }
  return digest.finish();
}

bool checksum_matches(const ActionPlan& plan) {
  auto checksum = actions_checksum(plan.actions);
  return checksum && *checksum == plan.checksum;
}

std::expected<void, PlanError> ActionPlan::seal_checksum() {
  if (auto sealed = seal_by_runs(*this)) {
    *this = std::move(*sealed);
    return {};
  }

  // 1. Action wire roundtrip: a non-finite float is written as null, so a
  // non-finite stale score reads back absent and a non-finite confidence
  // is refused.
  auto wire = canonical_actions_text(actions);
  if (!wire) return std::unexpected(PlanError::validation(wire.error()));
  auto read_actions = actions_from_json(*wire);
  if (!read_actions) {
    return std::unexpected(PlanError::validation("action wire roundtrip: " + read_actions.error()));
  }
  actions = std::move(*read_actions);

  // 2. First digest.
  auto first = actions_checksum(actions);
  if (!first) return std::unexpected(PlanError::validation(first.error()));
  checksum = *first;

  // 3. Plan pretty roundtrip.
  auto pretty = plan_to_json(*this);
  if (!pretty) return std::unexpected(PlanError::validation(pretty.error()));
  auto read_back = plan_from_json(*pretty);
  if (!read_back) {
    return std::unexpected(PlanError::validation("plan pretty roundtrip: " + read_back.error()));
  }

  // 4. Second digest, over what a reader of the plan file gets.
  auto second = actions_checksum(read_back->actions);
  if (!second) return std::unexpected(PlanError::validation(second.error()));
  read_back->checksum = *second;

  // 5. The read-back plan replaces this one.
  *this = std::move(*read_back);
  return {};
}

}  // namespace plan
