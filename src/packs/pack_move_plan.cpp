#include "packs/pack_move_plan.h"

#include <fmt/format.h>

#include "kit/beneath.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/time.h"
#include "kit/try.h"
#include "plan/finish.h"
#include "plan/plan_targets.h"

namespace packs {
namespace {

plan::PlannedAction move_action(const PackPlanKind& kind, std::size_t position, const PackPlanItem& item,
                                const std::filesystem::path& target, std::string rationale) {
  plan::PlannedAction a;
  a.action_id = fmt::format("{}:{}:{}", kind.id_prefix, position, kit::utf8_lossy(item.source.native()));
  a.action_type = plan::ActionType::Move;
  a.source_path = item.source;
  a.target_path = target;
  a.inverse = plan::InverseAction{plan::ActionType::Move, target, item.source};
  a.confidence = kind.confidence;
  a.rationale = std::move(rationale);
  a.risk_level = item.action_risk;
  a.requires_approval = true;
  a.filesystem_compatible = true;
  a.preconditions = {"source_exists", "target_parent_writable"};
  a.category = kind.category;
  a.source_allocated_bytes = item.allocated_bytes;
  a.stale_score = item.stale_score;
  return a;
}

plan::PlanError invalid(std::string text) { return plan::PlanError::validation(std::move(text)); }

// What became of the items a plan has no action for.
struct LeftOut {
  std::uint64_t in_place = 0;    // already in the pack's folder, or at its target
  std::uint64_t not_taken = 0;   // the pack plans no action for them
  std::uint64_t not_plain = 0;   // a source that is not a plain absolute path
  std::uint64_t no_target = 0;   // no free name in the target folder
};

// The pack's nothing-to-move text and why nothing moves.
std::string nothing_to_move(const PackPlanKind& kind, std::size_t items, const LeftOut& left,
                            const PackPlanPlace& place) {
  if (items == 0) {
    if (place.protected_left_out == 0) return fmt::format("{}: the inventory is empty", kind.nothing_to_move);
    return fmt::format(
        "{}: the inventory is empty: {} protected file(s) left out (a Git working tree, a device export or another "
        "protected path)",
        kind.nothing_to_move, place.protected_left_out);
  }
  if (place.max_actions && *place.max_actions == 0) {
    return fmt::format("{}: --max-actions 0 allows none of the {} item(s)", kind.nothing_to_move, items);
  }
  std::string why = fmt::format("{}: {} item(s) in the inventory", kind.nothing_to_move, items);
  const std::pair<std::uint64_t, std::string_view> parts[] = {
      {left.in_place, "already in place"},
      {left.not_taken, kind.not_taken},
      {left.no_target, "without a free name in their target folder"},
      {left.not_plain, "with a path that is not plain and absolute"},
  };
  for (const auto& [count, what] : parts) {
    if (count != 0) why += fmt::format(", {} {}", count, what);
  }
  return why;
}

}  // namespace

std::expected<plan::ActionPlan, plan::PlanError> generate_pack_move_plan(const PackPlanKind& kind,
                                                                        const std::vector<PackPlanItem>& items,
                                                                        const PackPlanPlace& place) {
  const std::string& dest = place.destination_root.native();
  std::optional<std::string> settled;
  if (kind.settled_folder) settled = kit::path_join(dest, *kind.settled_folder);

  plan::ActionPlan out;
  plan::plan_targets::ClaimedSet claimed;
  LeftOut left;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PackPlanItem& item = items[i];
    if (place.max_actions && out.actions.size() >= *place.max_actions) break;
    if (!item.taken) {
      ++left.not_taken;
      continue;
    }
    const std::optional<std::string_view> name = kit::path_file_name(item.source.native());
    if (!name) return std::unexpected(invalid(kind.no_name_prefix + kit::utf8_lossy(item.source.native())));
    // Fixed folder names from the pack's tables; checked all the same, since
    // a folder leaving the destination root would move files anywhere.
    if (auto fault = kit::rel_path_fault(item.target_folder)) {
      return std::unexpected(invalid(fmt::format("target folder {} under {}: {}", kit::escape_control(item.target_folder),
                                                 kit::utf8_lossy(dest), kit::rel_path_reason(*fault))));
    }
    // A source that is not a plain absolute path (a damaged graph) could
    // name something other than the scanned file: never planned.
    if (!item.source.native().starts_with('/') || kit::has_dot_component(item.source.native())) {
      ++left.not_plain;
      continue;
    }
    const std::string folder = kit::path_join(dest, item.target_folder);
    if (settled && kit::path_starts_with(item.source.native(), *settled)) {
      ++left.in_place;
      continue;
    }
    const std::optional<std::filesystem::path> target =
        plan::plan_targets::unique_move_target(folder, std::string(*name), i, claimed);
    // No free name (or an unreadable folder): the item is left out.
    if (!target) {
      ++left.no_target;
      continue;
    }
    if (kit::compare_paths(target->native(), item.source.native()) == std::strong_ordering::equal) {
      ++left.in_place;
      continue;
    }
    std::string rationale = item.rationale;
    if (kind.collision_suffix && kit::path_file_name(target->native()) != name) rationale += kCollisionSuffix;
    out.actions.push_back(move_action(kind, i, item, *target, std::move(rationale)));
  }
  if (out.actions.empty()) return std::unexpected(invalid(nothing_to_move(kind, items.size(), left, place)));

  std::filesystem::path volume_root =
      place.volume_root ? *place.volume_root : volume_root_for(place.destination_root, out.actions);
  // Sealing writes the actions' canonical text and digests it (a text that
  // cannot be written is a validation error with the writer's message).
  return plan::finish_plan(std::move(out), {.run_id = kind.run_name,
                                            .bundle_id = kind.bundle_id,
                                            .volume_root = std::move(volume_root),
                                            .volume_id = place.volume_id,
                                            .action_type = plan::ActionType::Move,
                                            .risk = kind.plan_risk,
                                            .sacred_nodes_protected = place.sacred_nodes_protected});
}

std::filesystem::path volume_root_for(const std::filesystem::path& destination_root,
                                      const std::vector<plan::PlannedAction>& actions) {
  std::vector<std::string> folders = {destination_root.native()};
  for (const plan::PlannedAction& action : actions) {
    folders.push_back(kit::path_parent(action.source_path.native()).value_or(""));
  }
  return kit::common_folder(folders);
}

std::expected<std::filesystem::path, std::string> canonical_destination_root(const std::string& text) {
  VD_TRY_ASSIGN(auto root, resolve_folder_option(text, "--destination-root"));
  // One that does not exist yet is made by execution; one that is something
  // else than a folder never holds the files.
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(root, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    return std::unexpected(fmt::format("--destination-root {} is not a folder", kit::escape_control(text)));
  }
  return root;
}

std::expected<std::filesystem::path, std::string> resolve_folder_option(const std::string& text,
                                                                        std::string_view option) {
  if (text.empty()) return std::unexpected(fmt::format("{} must not be empty", option));
  if (text.find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("{} holds a NUL byte: {}", option, kit::escape_control(text)));
  }
  // Where the path leads as the system takes it (links followed, ".."
  // taken from the folder reached, the missing rest as the folders a writer
  // would make): the one resolution of a folder a user names. One the
  // system cannot resolve is refused, naming the part that fails.
  auto place = kit::resolved_place(text);
  if (!place) return std::unexpected(fmt::format("{} {}", option, place.error().text));
  return std::filesystem::path(std::move(*place));
}

std::string plan_volume_id(const std::vector<graph::FileNode>& nodes) {
  return nodes.empty() ? std::string("unknown") : nodes.front().volume_id;
}

}  // namespace packs
