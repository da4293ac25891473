// The structure plan: turns the organisation plan of a run into a sealed
// plan of Move actions that put files into the folders of a structure style
// under a destination root. Three modes, chosen by what the inputs offer:
//  - structure apply: eligible suggestions move to their suggested folders;
//  - soft type pack, when no suggestion qualified: loose files directly in
//    the plan root move to the style's folder for their file category;
//  - review sample, when still nothing qualified and review items were not
//    asked for: a bounded, spread-out sample of the review suggestions
//    (at most 30, at most 3 per destination folder, one top-level group of
//    the plan root at a time).
//
// Safety rules: a protected source fails the whole plan; a relative source,
// a destination folder that fails the folder-path checks of structure
// templates, a target that would leave the destination root or lie inside
// its own source, and a directory whose tree holds a protected path are
// abstained from, never planned. A relative destination root is made
// absolute first, so the plan does not depend on where it is executed.
//
// Reads file metadata of sources and candidate targets; writes nothing.
// Single-threaded; keeps nothing between calls.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "graph/records.h"
#include "plan/action_plan.h"
#include "plan/organize.h"
#include "plan/organize_files.h"
#include "plan/path_set.h"
#include "policy/structure_profile.h"

namespace plan::planner {

inline constexpr std::string_view kStructureApplyLabel = "Structure apply";
inline constexpr std::string_view kSoftTypePackLabel = "Soft type pack";
inline constexpr std::string_view kReviewSampleLabel = "Review sample";

inline constexpr std::string_view kStructureBundleId = "kvr.dorrik.structure.v1";
inline constexpr std::string_view kStructureEmptyBundleId = "kvr.dorrik.structure.empty.v1";
inline constexpr std::string_view kStructureSoftPackBundleId = "kvr.dorrik.structure.soft-pack.v1";
inline constexpr std::string_view kStructureReviewSampleBundleId =
    "kvr.dorrik.structure.review-sample.v1";

// The review sample's bounds.
inline constexpr std::size_t kReviewSampleLimit = 30;
inline constexpr std::size_t kReviewSamplePerDestination = 3;

// One planned move before its target is chosen.
struct StructureMoveSeed {
  std::string source;
  std::string destination;  // folder under the destination root, "/" at either end optional
  std::string category;
  std::string_view label;
  double confidence = 0.0;
};

// `files`: every file node of the graph in store listing order (or sorted
// by path, as the commands hand them).
// `destination_root`: where targets are built (made absolute when relative).
// `plan_root`: the canonical destination root; recorded as volume_root and
// used for the loose-file test and the review-sample groups.
// `sacred_paths`: protected paths, or null; `profile`: the structure style,
// or null for the built-in media-archive style.
std::expected<ActionPlan, PlanError> generate_structure_plan_with_nodes(
    const organize::OrganizationPlan& organisation, std::span<const organize::OrganizeFile> files,
    const std::filesystem::path& destination_root, const std::filesystem::path& plan_root,
    std::string volume_id, bool include_review, const PathTextSet* sacred_paths,
    const policy::StructureProfile* profile);

// The same over whole file nodes (each taken as its OrganizeFile).
std::expected<ActionPlan, PlanError> generate_structure_plan_with_nodes(
    const organize::OrganizationPlan& organisation, std::span<const graph::FileNode> files,
    const std::filesystem::path& destination_root, const std::filesystem::path& plan_root,
    std::string volume_id, bool include_review, const PathTextSet* sacred_paths,
    const policy::StructureProfile* profile);

}  // namespace plan::planner
