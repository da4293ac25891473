// The folders a quarantine, hard-link or offload run is confined to, read
// from its plan (or its journal) alone: the quarantine folder every target
// lies in, the folder every source lies in, the folder holding both files
// of every hard link, and the folder holding an offload's local sources.
// All come from the actions' paths, which the plan's checksum and the
// journal's seal cover, so none can be widened or moved without breaking
// them. Pure functions; any thread may call them. A CommonFolder (the one
// fold of the folder holding them all) belongs to one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "exec/journal.h"
#include "plan/action_plan.h"

namespace exec::executor {

// The quarantine folder of a quarantine plan: every target is the folder
// joined with a tail of its source's path (the whole path below "/", or the
// part below the scanned root, as the packs write it). The folder is the
// shortest one that every action agrees on; none when they agree on none, or
// only on "/".
std::optional<std::string> quarantine_root_of(const plan::ActionPlan& plan);

// Where a quarantined file's kept path begins: `source` with the names its
// `target` has below `quarantine_root` taken off its end ("/" for a file
// kept under its whole path, the scanned root for one kept under the part
// below it). "/" when the target does not lie below the folder, when the
// source does not end in those names, or when either holds "." or "..".
std::string quarantine_source_base(std::string_view quarantine_root, std::string_view source, std::string_view target);

// The folder a quarantine run's sources are confined to: the deepest one
// holding the base of every action (of every entry that moved or was about
// to, for a journal), "/" when there is none. The sources are reached below
// it without passing through a symbolic link, as the targets are below the
// quarantine folder: a folder swapped for a link after the plan was sealed
// is refused, never followed.
std::string quarantine_sources_root(const plan::ActionPlan& plan, std::string_view quarantine_root);
std::string quarantine_sources_root(const std::vector<JournalEntry>& entries, std::string_view quarantine_root);

// The deepest folder holding the kept file and the duplicate of every
// hard-link action (of every entry that linked or was about to, for a
// journal), "/" when there is none: both are reached below it without
// passing through a symbolic link.
std::string hardlink_files_root(const plan::ActionPlan& plan);
std::string hardlink_files_root(const std::vector<JournalEntry>& entries);

// The deepest folder holding every folder added, folded as they come: the
// result kit::common_folder gives for all of them at once, without a list
// of them ever being gathered (a plan of a million actions names a million
// folders). "/" when none was added or they have none in common. An
// offload's local sources, named in its sealed plan and journal, are
// reached below the folder holding them all without passing through a link.
class CommonFolder {
 public:
  void add(std::string_view folder);
  // Adds the folder `file` lies in (fsops::parent_dir).
  void add_folder_of(std::string_view file);
  std::string result() const { return common_.value_or("/"); }

 private:
  std::optional<std::string> common_;  // as kit::common_folder writes it
};

}  // namespace exec::executor
