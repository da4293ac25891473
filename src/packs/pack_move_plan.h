// The Move plan every domain pack makes from its census: each inventory
// item not already in place gets one Move into a folder under an operator's
// destination root, with a collision-free name, and the plan is sealed so
// that it is simulated, approved and executed like every other Move plan.
// A pack supplies its fixed values (`PackPlanKind`) and its items in census
// order; `generate_pack_move_plan` does the rest the same way for all packs.
//
// Planning changes no file; the only disk access is the existence test of
// each candidate target name. Thread rules: plain functions; one call runs
// on one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/records.h"
#include "plan/action_plan.h"

namespace packs {

// What one pack fixes for all its plans.
struct PackPlanKind {
  std::string run_name;    // source_run_id, e.g. "photos-pack"
  std::string bundle_id;   // e.g. "kvr.dorrik.photos.v1"
  std::string id_prefix;   // action ids read "{id_prefix}:{position}:{source}"
  double confidence = 0.0;
  plan::RiskLevel plan_risk = plan::RiskLevel::Medium;
  std::string category;    // e.g. "photos"
  // Items whose source already lies in this folder under the destination
  // root are left where they are; none: no such skip (models).
  std::optional<std::string> settled_folder;
  // " (target renamed — collision avoid)" is appended to the rationale of an
  // item whose target name differs from its source name.
  bool collision_suffix = true;
  std::string no_name_prefix;      // "no name: " or "no file name: ", then the path
  // The error text of a plan without actions, which is followed by why:
  // "{nothing_to_move}: the inventory is empty", or the number of items and
  // how many of them were already in place, not taken (`not_taken` says
  // why), without a free target name or without a plain path.
  std::string nothing_to_move;
  std::string not_taken = "not planned by this pack";
};

// One census item, in census order.
struct PackPlanItem {
  std::filesystem::path source;
  std::uint64_t allocated_bytes = 0;
  double stale_score = 0.0;
  // Folder below the destination root, "/"-separated fixed names, e.g.
  // "photos/raw/cold".
  std::string target_folder;
  std::string rationale;  // the reason; the collision suffix is added here
  plan::RiskLevel action_risk = plan::RiskLevel::Medium;
  // False for an item the pack does not plan (a DJ-device export path, a
  // models tier not asked for): it keeps its position but gets no action.
  bool taken = true;
};

// Where the plan acts and what it reports besides its actions.
struct PackPlanPlace {
  std::filesystem::path destination_root;  // absolute, canonical (see canonical_destination_root)
  // The execution's confinement root; none: the common folder of the
  // destination root and every planned source's folder (volume_root_for).
  std::optional<std::filesystem::path> volume_root;
  std::string volume_id;
  std::optional<std::uint64_t> max_actions;
  std::uint64_t sacred_nodes_protected = 0;
  // Files the census left out as protected, told when the inventory is
  // empty.
  std::uint64_t protected_left_out = 0;
};

// One plan item per census item, in census order, carrying the item's path,
// bytes, stale score and reason at `risk`; `place(census_item, plan_item)`
// then sets the target folder and whatever else the pack decides per item.
// A census item has `path`, `allocated_bytes`, `stale_score` and `reason`.
template <class CensusItem, class Place>
std::vector<PackPlanItem> plan_items(const std::vector<CensusItem>& census_items, plan::RiskLevel risk, Place place) {
  std::vector<PackPlanItem> items;
  items.reserve(census_items.size());
  for (const CensusItem& census_item : census_items) {
    PackPlanItem& item = items.emplace_back();
    item.source = census_item.path;
    item.allocated_bytes = census_item.allocated_bytes;
    item.stale_score = census_item.stale_score;
    item.rationale = census_item.reason;
    item.action_risk = risk;
    place(census_item, item);
  }
  return items;
}

inline constexpr std::string_view kCollisionSuffix = " (target renamed \u2014 collision avoid)";

// The sealed plan. An item whose source is not absolute or holds a "." or
// ".." component gets no action. Fails with PlanError::Validation and the
// item's no-name text, the pack's nothing-to-move text and why, a folder that would
// leave the destination root, or the serializer's message; a sealing error
// comes back unchanged.
std::expected<plan::ActionPlan, plan::PlanError> generate_pack_move_plan(const PackPlanKind& kind,
                                                                        const std::vector<PackPlanItem>& items,
                                                                        const PackPlanPlace& place);

// The deepest folder holding the destination root and the folder of every
// source: the destination root itself when every source lies below it.
std::filesystem::path volume_root_for(const std::filesystem::path& destination_root,
                                      const std::vector<plan::PlannedAction>& actions);

// The destination root made absolute against the working directory and
// resolved as the system resolves it (kit::resolved_place: links followed,
// "link/.." the folder above the link's target), so that
// targets and the confinement root name the same folders execution will
// see. Refused: what resolve_folder_option refuses, or a path that exists
// and is not a folder ("--destination-root {text} is not a folder").
std::expected<std::filesystem::path, std::string> canonical_destination_root(const std::string& text);

// The same resolution for any folder named by an option (`option` names it
// in the error texts, e.g. "--roots"). Refused: an empty text ("{option}
// must not be empty"), a text holding NUL, and a path the system cannot
// resolve: "{option} {text} cannot be resolved: {part} is a symbolic link
// that leads round in a loop, or through more than 40 links" (or "... is not
// a folder", "... does not exist, so the ".." after it leads nowhere";
// kit::resolved_place).
std::expected<std::filesystem::path, std::string> resolve_folder_option(const std::string& text,
                                                                        std::string_view option);

// The volume id of a pack plan: the first listed node's, "unknown" for none.
std::string plan_volume_id(const std::vector<graph::FileNode>& nodes);

}  // namespace packs
