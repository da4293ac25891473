// The organisation plan generator: places every scanned file and directory
// of a tree into exactly one list of an OrganizationPlan by a fixed
// precedence (protection, operator taxonomy, OS metadata lint, then the
// node's classification), rolls nested project directories up to their
// outermost project root, lets the structure profile's soft type pack give
// a folder to files left without one, and builds the advisory folder tree,
// the decision-source counts and the caveats.
//
// Deterministic apart from the plan identifier and the clock; reads no
// files and never fails. Runs on the caller's thread and keeps nothing
// between calls.
#pragma once

#include <span>
#include <string_view>

#include "graph/records.h"
#include "kit/time.h"
#include "plan/organize.h"
#include "plan/organize_files.h"
#include "policy/structure_profile.h"

namespace plan::organize {

// The plan of the given files (in the order given) and directories under
// `target_root` (kept as given), at the current time.
OrganizationPlan generate_organization_plan_with_profile(
    std::span<const OrganizeFile> files, std::span<const graph::DirectoryNode> directories,
    std::string_view target_root, const policy::StructureProfile& profile);

// The same with the clock reading given: the 30-day cut-off and
// `created_at` both come from `now`.
OrganizationPlan generate_organization_plan_at(std::span<const OrganizeFile> files,
                                               std::span<const graph::DirectoryNode> directories,
                                               std::string_view target_root,
                                               const policy::StructureProfile& profile,
                                               kit::Timestamp now);

// The part of the plan the structure planner reads, made without the rest:
// `suggested_tree`, `blocked_sacred`, `run_id`, `created_at` and
// `target_root` as the two above make them (the soft type pack still
// leaves alone what the other lists hold); the other lists, counts,
// caveats, folder tree and summary stay empty. A large tree's preserved,
// cleanup, review and unknown items are so never made.
OrganizationPlan generate_organization_suggestions(std::span<const OrganizeFile> files,
                                                   std::span<const graph::DirectoryNode> directories,
                                                   std::string_view target_root,
                                                   const policy::StructureProfile& profile);
OrganizationPlan generate_organization_suggestions_at(std::span<const OrganizeFile> files,
                                                      std::span<const graph::DirectoryNode> directories,
                                                      std::string_view target_root,
                                                      const policy::StructureProfile& profile, kit::Timestamp now);

// The two first above over whole file nodes (each taken as its
// OrganizeFile).
OrganizationPlan generate_organization_plan_with_profile(
    std::span<const graph::FileNode> files, std::span<const graph::DirectoryNode> directories,
    std::string_view target_root, const policy::StructureProfile& profile);

OrganizationPlan generate_organization_plan_at(std::span<const graph::FileNode> files,
                                               std::span<const graph::DirectoryNode> directories,
                                               std::string_view target_root,
                                               const policy::StructureProfile& profile,
                                               kit::Timestamp now);

}  // namespace plan::organize
