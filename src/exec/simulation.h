// Plan simulation: the dry run of an action plan. It inspects the file
// system and the protected-path policy for every action and lists every
// problem that would make execution fail or break a safety rule, without
// changing anything. Reentrant; reads the file system only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "plan/action_plan.h"
#include "policy/sacred_path.h"

namespace exec::executor {

enum class IssueKind {
  SourceMissing,
  MissingTarget,
  PathCollision,
  CaseConflict,
  MissingParent,
  ParentNotWritable,
  UnsupportedOperation,
  InsufficientSpace,
  SacredPathViolation,
  NameTooLong,
  SourceNotFile,
};

// One problem. Only the fields of its kind are meaningful:
// SourceMissing, PathCollision, MissingParent, ParentNotWritable,
// SacredPathViolation, SourceNotFile: action_id, path. MissingTarget:
// action_id. NameTooLong: action_id, path (the target), filesystem (which
// limit it passes).
// CaseConflict: action_id, path_a, path_b. UnsupportedOperation: action_id,
// operation, filesystem. InsufficientSpace: needed_bytes, available_bytes.
struct SimulationIssue {
  IssueKind kind = IssueKind::SourceMissing;
  std::string action_id;
  std::string path;
  std::string path_a;
  std::string path_b;
  plan::ActionType operation = plan::ActionType::Move;
  std::string filesystem;
  std::uint64_t needed_bytes = 0;
  std::uint64_t available_bytes = 0;

  bool operator==(const SimulationIssue&) const = default;
};

struct SimulationResult {
  std::string plan_id;
  std::vector<SimulationIssue> issues;
  bool would_succeed = true;
};

std::string_view issue_kind_name(IssueKind kind);

// Checks first what execution refuses before its first action, with
// execution's own functions and texts, as an UnsupportedOperation whose
// `filesystem` says why: a target outside the plan's root
// (check_destination_confinement), on the action naming it, and a folder
// the run's setup refuses to open (exec/run_roots.h: a root that passes
// through a symbolic link, one that is gone or is no folder, a hard link's
// relative path), on the first action. Then every action in plan order,
// its files reached below the folders the run opens, then the free space
// once. A source or target in or below a protected path
// (policy::ProtectedPaths with the bundle's sacred paths) is a
// SacredPathViolation. A Quarantine action has its source (and the kept
// copy its plan names) compared as execution compares them
// (exec/kept_copy.h): a source that no longer holds the content it was
// decided on, a kept copy edited or gone, is an UnsupportedOperation whose
// text says why ("quarantine refused: ..."); execution fails that action
// alone and carries out the others. A plan whose Quarantine actions record
// no content their files were decided on (made by an earlier build) is
// refused whole, on the first of them, by execution's own simulation too
// ("quarantine refused: {n} of the plan's {m} actions record no content
// ...; make the plan again"). The names of one file go one way or none
// goes (exec/file_names.h): compared as execution compares them, a file
// some of whose names the plan moves across file systems and others within
// one, or to two other mounts, or across with names the plan leaves
// behind, and a duplicate whose file has names the plan does not replace,
// are UnsupportedOperations with execution's texts. A file the plan moves
// or replaces (a hard link's two files) that a process holds open for
// writing now, as /proc shows it (fsops::OpenWriters; no lease is taken,
// so no writer is disturbed), is an UnsupportedOperation: "{path} is open
// for writing by process {pid} ({name}) now; execute leaves it in place
// while it is". Never fails and changes nothing.
// With `space`, the free-space check made is handed back, so that
// execution acts on the same figures rather than adding the sources up again.
// Execution's own simulation leaves the contents to the run
// (kLeftToExecution), which compares each at its action's turn, and so
// are the files that are no longer regular files (a link, folder or special
// file put where a planned file was): execution fails each such action
// alone (SourceNotFile, and a hard link's "not regular files" refusal, are
// reported by the simulation an operator reads, not by execution's own).
struct SpaceCheck;
enum class Contents { kCompared, kLeftToExecution };
SimulationResult simulate_plan(const plan::ActionPlan& plan, const policy::SacredPathConfig& sacred,
                               SpaceCheck* space = nullptr, Contents contents = Contents::kCompared);

// The result as pretty JSON (two-space indentation, no final line break):
// each issue is an object whose only key is its variant name.
std::string simulation_to_json(const SimulationResult& result);

// One line a person can read for an issue: the action's source and target
// (as they appear in `plan`), the problem and the issue's name in
// parentheses, control characters escaped; a plan-wide issue (free space)
// names no action.
std::string simulation_issue_line(const SimulationIssue& issue, const plan::ActionPlan& plan);

// Every issue's line, each on its own line after two spaces of indentation,
// with no final line break.
std::string simulation_issue_lines(const SimulationResult& result, const plan::ActionPlan& plan);

// The diagnostic rendering of the whole structure:
// SimulationResult { plan_id: "p", issues: [SourceMissing { action_id: "a",
// path: "/x" }], would_succeed: false }
std::string simulation_debug_text(const SimulationResult& result);

// The plan's space need and where it is measured, shared by simulation and
// execution: the room copies of all sources take as they are now
// (kit::CopyRoom: each file once however many of its names the plan moves,
// since the later names are linked to the first one's copy; a sparse file
// by its blocks, since a copy keeps its holes; any other by its length;
// missing ones count 0), and the nearest existing ancestor of the first
// target's parent.
// `needed` is 0 when there is no target, every action is Hardlink, or the
// sources add up to nothing; then no check is made.
struct SpaceNeed {
  std::uint64_t needed = 0;
  std::string measure_at;
};
SpaceNeed plan_space_need(const std::vector<plan::PlannedAction>& actions);

// The free-space check of a simulation: the need, and what the file system
// said is available where it was measured (its errno when it could not
// say); nothing was asked when the need is 0 or has no place to measure.
struct SpaceCheck {
  SpaceNeed need;
  std::optional<std::expected<std::uint64_t, int>> available;
};

// The nearest existing ancestor of `start` (the path itself included);
// empty when none exists (a relative path whose first folder is missing).
std::string nearest_existing_ancestor(const std::string& start);

}  // namespace exec::executor
