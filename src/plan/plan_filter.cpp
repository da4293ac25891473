#include "plan/plan_filter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/time.h"
#include "kit/try.h"
#include "kit/uuid.h"
#include "plan/seal.h"

namespace plan::plan_filter {
namespace {

bool has_dimension(const PlanFilter& f) {
  return !f.action_ids.empty() || !f.path_prefixes.empty() || !f.categories.empty() ||
         f.min_allocated_bytes || f.min_stale_score || f.max_actions || f.max_source_bytes ||
         f.root_only;
}

bool under_any_prefix(const PlannedAction& a, const PlanFilter& f) {
  return std::any_of(f.path_prefixes.begin(), f.path_prefixes.end(), [&](const auto& prefix) {
    return kit::path_starts_with(a.source_path.native(), prefix.native());
  });
}

bool in_categories(const PlannedAction& a, const PlanFilter& f) {
  return a.category &&
         std::find(f.categories.begin(), f.categories.end(), *a.category) != f.categories.end();
}

// Applies the selection dimensions in their fixed order; an action without a
// stale score that reaches the score test refuses the whole call.
std::expected<std::vector<PlannedAction>, PlanError> select(const ActionPlan& parent,
                                                           const PlanFilter& f) {
  const std::filesystem::path& root = f.volume_root ? *f.volume_root : parent.volume_root;
  std::vector<PlannedAction> kept;
  for (const PlannedAction& a : parent.actions) {
    if (!f.action_ids.empty() && !f.action_ids.contains(a.action_id)) continue;
    if (!f.path_prefixes.empty() && !under_any_prefix(a, f)) continue;
    if (!f.categories.empty() && !in_categories(a, f)) continue;
    if (f.root_only && !kit::path_is_directly_in(a.source_path.native(), root.native())) continue;
    if (f.min_allocated_bytes && source_bytes(a) < *f.min_allocated_bytes) continue;
    if (f.min_stale_score) {
      if (!a.stale_score) {
        return std::unexpected(PlanError::validation(fmt::format(
            "min-stale-score set but action {} has no stale_score (run Phase B attach first)",
            a.action_id)));
      }
      if (*a.stale_score < *f.min_stale_score) continue;
    }
    kept.push_back(a);
  }
  return kept;
}

void order_by_source(std::vector<PlannedAction>& actions) {
  std::stable_sort(actions.begin(), actions.end(), [](const auto& x, const auto& y) {
    auto by_path = kit::compare_paths(x.source_path.native(), y.source_path.native());
    if (by_path != 0) return by_path < 0;
    return x.action_id < y.action_id;
  });
}

// Keeps actions while their source bytes add up to at most `cap`; an action
// that would exceed it is dropped and later, smaller ones may still fit.
void apply_byte_cap(std::vector<PlannedAction>& actions, std::uint64_t cap) {
  std::vector<PlannedAction> kept;
  std::uint64_t total = 0;
  for (PlannedAction& a : actions) {
    std::uint64_t bytes = source_bytes(a);
    std::uint64_t sum = bytes > std::numeric_limits<std::uint64_t>::max() - total
                            ? std::numeric_limits<std::uint64_t>::max()
                            : total + bytes;
    if (sum > cap) continue;
    total = sum;
    kept.push_back(std::move(a));
  }
  actions = std::move(kept);
}

ActionPlan make_child(const ActionPlan& parent, std::vector<PlannedAction> actions) {
  ActionPlan child;
  child.plan_id = kit::new_uuid_v4();
  child.schema_version = parent.schema_version;
  child.created_at = kit::now_utc();
  child.source_run_id = parent.source_run_id;
  child.engine_version = parent.engine_version;
  child.bundle_id = parent.bundle_id;
  child.bundle_version = parent.bundle_version;
  child.model_id = parent.model_id;
  child.model_version = parent.model_version;
  child.volume_root = parent.volume_root;
  child.volume_id = parent.volume_id;
  child.filesystem_type = parent.filesystem_type;
  child.review_items = parent.review_items;

  ActionType type = actions.front().action_type;
  PlanSummary& summary = child.summary;
  summary.total_actions = actions.size();
  summary.by_type[type] = actions.size();
  for (const PlannedAction& a : actions) {
    if (type == ActionType::Quarantine) {
      std::uint64_t bytes = source_bytes(a);
      summary.total_space_recoverable =
          bytes > std::numeric_limits<std::uint64_t>::max() - summary.total_space_recoverable
              ? std::numeric_limits<std::uint64_t>::max()
              : summary.total_space_recoverable + bytes;
    }
    child.risk_level = std::max(child.risk_level, a.risk_level);
  }
  summary.review_items_count = parent.summary.review_items_count;
  summary.sacred_nodes_protected = parent.summary.sacred_nodes_protected;
  summary.abstentions = parent.summary.total_actions > actions.size()
                            ? parent.summary.total_actions - actions.size()
                            : 0;
  child.actions = std::move(actions);
  child.requires_human_approval = true;
  child.parent_plan_id = parent.plan_id;
  child.parent_checksum = parent.checksum;
  return child;
}

}  // namespace

std::uint64_t source_bytes(const PlannedAction& action) {
  if (action.source_allocated_bytes) return *action.source_allocated_bytes;
  struct stat info {};
  if (::stat(action.source_path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

std::expected<ActionPlan, PlanError> filter_action_plan(const ActionPlan& parent,
                                                        const PlanFilter& filter) {
  if (!checksum_matches(parent)) {
    return std::unexpected(PlanError::validation(fmt::format(
        "parent plan {} checksum does not match its actions (fail closed)", parent.plan_id)));
  }
  if (!has_dimension(filter)) {
    return std::unexpected(PlanError::validation(std::string(kNoDimensionText)));
  }
  if (filter.min_stale_score && !std::isfinite(*filter.min_stale_score)) {
    return std::unexpected(PlanError::validation(
        fmt::format("min-stale-score must be a finite number, got {}", *filter.min_stale_score)));
  }

  VD_TRY_ASSIGN(auto selected, select(parent, filter));
  std::vector<PlannedAction> actions = std::move(selected);
  order_by_source(actions);
  if (filter.max_source_bytes) apply_byte_cap(actions, *filter.max_source_bytes);
  if (filter.max_actions && actions.size() > *filter.max_actions) {
    actions.resize(static_cast<std::size_t>(*filter.max_actions));
  }
  if (actions.empty()) return std::unexpected(PlanError::validation(std::string(kZeroActionsText)));
  ActionType type = actions.front().action_type;
  if (std::any_of(actions.begin(), actions.end(),
                  [type](const auto& a) { return a.action_type != type; })) {
    return std::unexpected(PlanError::validation(std::string(kMixedTypesText)));
  }

  ActionPlan child = make_child(parent, std::move(actions));
  // A provisional digest, which the seal replaces.
  auto provisional = actions_checksum(child.actions);
  if (!provisional) return std::unexpected(PlanError::validation(provisional.error()));
  child.checksum = *provisional;
  VD_TRY(child.seal_checksum());
  return child;
}

}  // namespace plan::plan_filter
