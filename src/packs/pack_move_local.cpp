/*
 * Builds a sealed plan of moves from a list of items, and resolves the folders such a plan is
 * anchored to. generate_move_plan picks a target for each item it keeps, records an action with
 * its inverse, then digests the action list and seals the plan once the other fields are set. It
 * only plans: no file is moved here.
 */
#include "packs/pack_move_local.h"

#include <fmt/format.h>

#include "kit/blake3.h"
#include "kit/path_text.h"
#include "kit/uuid.h"
#include "plan/plan_json.h"
#include "plan/plan_targets.h"

namespace packs::local {

std::expected<plan::ActionPlan, plan::PlanError> generate_move_plan(const std::vector<MoveItem>& items,
                                                                    const MoveSpec& spec,
                                                                    const std::filesystem::path& volume_root,
                                                                    const std::string& volume_id,
                                                                    std::optional<std::uint64_t> max_actions) {
  plan::ActionPlan out;
  // Shared by the whole loop, so that a later item's target is chosen knowing the names given to
  // earlier ones.
  plan::plan_targets::ClaimedSet claimed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MoveItem& item = items[i];
    // The cap counts planned actions, not items looked at: with a cap of 2 and items taken, not
    // taken, taken, taken, the loop stops at index 3. A cap of 0 stops at once and ends in the
    // nothing_to_move error.
    if (max_actions && out.actions.size() >= *max_actions) break;
    if (!item.taken) continue;
    const std::string& source = item.path.native();
    const auto name = kit::path_file_name(source);
    // A taken item without a file name fails the whole plan, while the other checks merely drop
    // the item.
    if (!name) return std::unexpected(plan::PlanError::validation(fmt::format("no name: {}", source)));
    if (kit::path_starts_with(source, spec.skip_under.native())) continue;
    auto target = plan::plan_targets::unique_move_target(item.target_folder, std::string(*name), i, claimed);
    if (!target) continue;
    if (kit::compare_paths(target->native(), source) == std::strong_ordering::equal) continue;
    plan::PlannedAction a;
    // The number is the position in items, not in the actions, so skipped items leave gaps:
    // planning items 0 and 2 gives "dj-move:0:..." and "dj-move:2:...".
    a.action_id = fmt::format("{}:{}:{}", spec.id_prefix, i, source);
    a.action_type = plan::ActionType::Move;
    a.source_path = item.path;
    a.target_path = *target;
    a.inverse = plan::InverseAction{plan::ActionType::Move, *target, item.path};
    a.confidence = spec.confidence;
    a.rationale = item.reason;
    if (spec.collision_suffix && kit::path_file_name(target->native()) != name) {
      a.rationale = fmt::format("{} (target renamed \u2014 collision avoid)", item.reason);
    }
    a.risk_level = spec.action_risk;
    a.requires_approval = true;
    a.filesystem_compatible = true;
    a.preconditions = {"source_exists", "target_parent_writable"};
    a.category = std::string(spec.category);
    a.source_allocated_bytes = item.allocated_bytes;
    a.stale_score = item.stale_score;
    out.actions.push_back(std::move(a));
  }
  if (out.actions.empty()) return std::unexpected(plan::PlanError::validation(std::string(spec.nothing_to_move)));
  auto actions_text = plan::canonical_actions_text(out.actions);
  if (!actions_text) return std::unexpected(plan::PlanError::validation(actions_text.error()));
  out.checksum = kit::blake3_hex(*actions_text);
  out.plan_id = kit::new_uuid_v4();
  out.schema_version = "1.0.0";
  out.created_at = kit::now_utc();
  out.source_run_id = std::string(spec.run_name);
  out.engine_version = "0.5.0";
  out.bundle_id = std::string(spec.bundle_id);
  out.bundle_version = "1.0.0";
  out.volume_root = volume_root;
  out.volume_id = volume_id;
  out.filesystem_type = "native";
  out.summary.total_actions = out.actions.size();
  out.summary.by_type[plan::ActionType::Move] = out.actions.size();
  out.summary.sacred_nodes_protected = spec.sacred_nodes_protected;
  out.requires_human_approval = true;
  out.risk_level = spec.plan_risk;
  if (auto sealed = out.seal_checksum(); !sealed) return std::unexpected(sealed.error());
  return out;
}

std::filesystem::path resolved_root(const std::string& text) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(text, ec);
  if (ec) absolute = text;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  // This fallback works on the text alone, so links stay unresolved.
  if (ec) resolved = absolute.lexically_normal();
  std::string native = resolved.native();
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return native;
}

// Climbs from root until each source fits, and never descends, so earlier sources stay covered.
// From /a/b/dest, source /a/b/x/f shortens it to /a/b, then /a/c/f to /a. Without sources, root
// comes back unchanged.
std::filesystem::path common_root(const std::filesystem::path& root, const std::vector<std::filesystem::path>& sources) {
  std::string common = root.native();
  for (const auto& source : sources) {
    while (!kit::path_starts_with(source.native(), common)) {
      auto parent = kit::path_parent(common);
      if (!parent || parent->empty()) return "/";
      common = *parent;
    }
  }
  return common;
}

}  // namespace packs::local
