// The quarantine plan: turns the operator's recorded Delete decisions into a
// sealed plan of Quarantine actions, each moving a file into the quarantine
// folder under the path it had (/a/x.txt under Q becomes Q/a/x.txt) and
// undone by the opposite move. Nothing on disk is touched; the plan only
// proposes.
//
// Safety rules: a protected file (sacred, or in or below an application
// bundle or a Git tree) named by any Delete decision fails the whole plan; a decided path that is relative or has "." or ".."
// components is refused, so every target stays inside the quarantine
// folder; a path named by several decisions is planned once; of a decision
// on a look-alike (perceptual duplicate) group, only the members whose
// stored perceptual hash lies within the group's threshold of the kept
// copy's are planned (graph::perceptually_within), the rest stay. No file
// the plan puts aside is the kept copy of another action: a path named by
// several decisions goes behind the first of their kept copies that stays
// in place and is not another name of the same file (a hard link), and
// stays in place itself when none is; each such choice is
// told in a review item opening with kKeeperNotePrefix, after the review
// identifiers. Each action records its kept copy, how the two were found
// alike and, for a look-alike, the file's own content (exec/kept_copy.h).
// A relative quarantine folder is made absolute against the current folder
// when the plan is made.
//
// Thread rules: one call at a time per store; the call reads the store only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph/store.h"
#include "plan/action_plan.h"

namespace plan::planner {

// Supplies the review identifiers of the pending review findings, in the
// order the findings come. A failure ends the plan with its error.
using PendingReviewIds = std::function<std::expected<std::vector<std::string>, PlanError>()>;

// Where a file quarantined under `quarantine` lives: the folder joined with
// the file's whole path below "/" (/a/x.txt under Q is Q/a/x.txt). Every
// planner that puts files aside and purge, which deletes only what lies in
// its place, go through this one function. Nothing for a source that is not
// an absolute path free of "." and ".." components.
std::optional<std::filesystem::path> quarantine_place(const std::filesystem::path& quarantine,
                                                      const std::filesystem::path& source);

inline constexpr std::string_view kUserReviewBundleId = "kvr.dorrik.base.v1";
// Opens the review items that say where a file was kept behind another
// kept copy than its decision's, or left in place.
inline constexpr std::string_view kKeeperNotePrefix = "kept copy: ";

std::expected<ActionPlan, PlanError> generate_plan(const graph::GraphStore& store,
                                                   const std::filesystem::path& quarantine,
                                                   const PendingReviewIds& pending_review_ids);

}  // namespace plan::planner
