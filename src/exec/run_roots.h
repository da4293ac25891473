// The folders a run of a plan reaches its files below, settled and opened
// as the run's setup does before anything moves: a move's root (the plan's
// volume root, its own path taken as written, since the checksum does not
// cover it), a quarantine's folder and the folder its sources' kept paths
// begin at (taken as written), and the folder holding both files of every
// hard link (taken as written). Execution's setup and the simulation both
// open them here, so that a plan the simulation passes is not refused by
// the setup of its run (a folder swapped for a link in between is). Nothing
// is created: the root's folders that do not exist yet are listed for the
// run to make, below the part of the root that exists (make_run_root).
//
// The folders a run writes into (a move's root, a quarantine's folder) are
// judged as they are opened (policy::protected_folder): a folder that is,
// or is a bind mount of, something protected is refused.
//
// Plain records and free functions; a RunRoots (its open walks) belongs to
// one thread at a time.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/approval.h"
#include "exec/execution_error.h"
#include "exec/journal_store.h"
#include "kit/beneath.h"
#include "plan/action_plan.h"
#include "policy/protected_paths.h"

namespace exec::executor {

struct RunRoots {
  RunKind kind = RunKind::Move;
  // Move: the plan's root, lexically normalised; Quarantine: the quarantine
  // folder; Hardlink: "" (the files are reached below `sources` alone).
  std::string root;
  // The root and the folders above it that do not exist yet, shallowest
  // first: what the run makes before it opens the root.
  std::vector<std::string> missing;
  // The root opened, when none of it is missing; it makes folders as
  // new_folder_access(kind) says.
  std::optional<kit::Beneath> root_walk;
  // When some of it is missing: the deepest folder of the root that exists,
  // opened as the root is, for the run to make the rest below.
  std::optional<kit::Beneath> base;
  // Quarantine: the folder the sources' kept paths begin at; Hardlink: the
  // folder holding both files of every link. Opened as written.
  std::optional<kit::Beneath> sources;
  // What the folders the run writes into are judged by.
  std::shared_ptr<policy::ProtectedPaths> protection;
};

// Settles the folders of a run of `plan` (of `kind`) and opens those that
// exist; changes nothing. Refusals are Io errors with fixed texts: "the plan
// names no root to confine its targets to", "the quarantine folder {root}
// holds {source}, a file the plan puts aside; give the quarantine a folder
// of its own", a quarantine folder that holds files that are not the
// program's, is the home folder or lies in the program's configuration
// folder (policy::quarantine_folder_refusal), one in or below a folder
// where another run holds files (policy::held_destination), "{path} is
// not an absolute path; a hard link's files are named from the root", and
// what opening a folder gives: fsops::open_root_as_written, every
// folder being taken as written (for a root that is missing, its deepest
// folder that exists), the root judged under `sacred` as
// policy::protected_folder judges a destination.
std::expected<RunRoots, ExecutionError> open_run_roots(const plan::ActionPlan& plan, PlanKind kind,
                                                       const policy::SacredPathConfig& sacred);

// How a run of `kind` makes folders: a quarantine's folder, the folders
// above it that the run makes and every folder below it are private (their
// files keep the modes they had, but nobody else reaches them there);
// a move's folders are made as any folder.
kit::FolderAccess new_folder_access(RunKind kind);

// Makes the missing folders of a move's or quarantine's root below `base`
// (through no link put on the way since it was opened) and opens the root
// as open_run_roots opens one that exists, into `root_walk`; every folder it
// makes is made as new_folder_access(kind) says. Nothing to do
// when the root exists. Error texts: "create dir {path}: {reason}", a
// folder on the way that cannot be reached (kit::Beneath::slot), and what
// opening the root gives.
std::expected<void, ExecutionError> make_run_root(RunRoots& roots);

}  // namespace exec::executor
