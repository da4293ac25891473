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
// identifiers. A file answered keep in any review stays in place, whatever
// another review's answer says, and so does a file whose content cannot be
// bound to the decision (decided_content); each is told in a review item
// opening with kKeptNotePrefix ("kept: {path} stays in place (review
// {id}): answered keep in review {id}"). Each action records the content
// its file was decided on ("source_blake3:{digest}"), and of a duplicate
// its kept copy and how the two were found alike (exec/kept_copy.h). A
// relative quarantine folder is made absolute against the current folder
// when the plan is made.
//
// Thread rules: one call at a time per store; the call reads the store, and
// reads (never changes) the decided files the scan did not hash, a few
// threads side by side.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/store.h"
#include "kit/time.h"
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
// Opens the review items that say a file stays in place whatever it was
// decided: answered keep in another review, or its content not bound.
inline constexpr std::string_view kKeptNotePrefix = "kept: ";
// Opens the review item that says how many files were hashed as the plan
// was made.
inline constexpr std::string_view kContentNotePrefix = "content: ";
// Whether a review item is one of those notes (plan prints them).
bool is_plan_note(std::string_view item);

// What the scan recorded of a file a Quarantine action would put aside.
struct ScannedFile {
  std::string path;
  std::uint64_t size = 0;
  kit::Timestamp modified_at{};
  // The whole-content digest the scan stored; none when it stored a
  // sampled one or none (a quick or metadata scan).
  std::optional<std::string> digest;
};

// The content a Quarantine action on the file is decided on, which the
// action records ("source_blake3:{digest}") and execution, simulation and
// purge hold the file to: the digest the scan stored, else the file hashed
// now (`hashed_now`), read without following a link at its name and only
// while it is a regular file with the size and modification time the scan
// recorded, unchanged while it is read. The error says why there is none,
// worded to follow "stays in place (review {id}): ". Reads the file only
// when the scan stored no digest; reentrant.
struct DecidedContent {
  std::string digest;
  bool hashed_now = false;
};
std::expected<DecidedContent, std::string> decided_content(const ScannedFile& file);
// The review item that says `count` files were hashed as the plan was made.
std::string hashed_now_note(std::size_t count);

std::expected<ActionPlan, PlanError> generate_plan(const graph::GraphStore& store,
                                                   const std::filesystem::path& quarantine,
                                                   const PendingReviewIds& pending_review_ids);

}  // namespace plan::planner
