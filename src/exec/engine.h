// The execution engine: carries out an approved plan one action at a time,
// in plan order. Before the first change it validates the approval again,
// confines the targets, simulates the plan again, checks the free space,
// takes the journal's lock and refuses a journal path that already exists.
// For every action it hashes the source, appends a Pending receipt and
// records the action InProgress in the journal before touching any file,
// then records the outcome in the journal and in a second receipt. Both go
// in groups: a few hundred actions are hashed and recorded in progress with
// one flush, and their outcomes are settled (every touched folder flushed,
// then the journal, then the receipts) after tens of thousands of actions or
// a few seconds, whichever comes first, and always before the run returns.
//
// Moves rename without replacing; across file systems they copy to a
// temporary name, verify the copy by BLAKE3, put it in place without
// replacing and only then remove the source, reading it from and removing
// it through the folder reached below the root (never by its path again).
// The copy writes the file's data and leaves its holes. Another name of a
// file the run copied already is linked to that copy instead, once the
// copy is shown to hold all the name holds (fsops::move_by_link_at), so
// the names stay one file; the journal records the device and inode every
// name of such a file had, for rollback to bring them back as one file. Hard-link replacement links a
// temporary name to the kept file and exchanges it with the duplicate, so
// the duplicate's path is never missing; the duplicate's content is compared
// once it is kept from writers, and it and the kept file must both be as
// they were then (fsops::LosingName, the one routine of every file that
// loses its name). The names of one file go one way or none goes
// (exec/file_names.h): a move across file systems of a file whose names
// the plan does not all move fails alone ("{path} has N other names this
// plan does not move; moving it to another file system would split them"),
// and so does every move of a file some of whose names the plan moves
// across file systems and others within one, or to two other mounts ("{path}
// is one file with {names}, and this plan moves ..."); a duplicate whose
// file has names the plan does not replace is not replaced ("hardlink
// refused: {path} has N other names this plan does not replace; ..."), and
// the later names of a duplicate whose earlier name was replaced are
// expected to have lost that name. Right before a source moves it is looked
// at once more, however long the run paused since its batch was checked: a
// name that names another file than the one hashed (another run, a
// hard-link run, put another file there), or a quarantined file that is by
// now one file with its kept copy, fails alone and stays in place. The
// journal records, of every move done, the device and inode of the file at
// its target and its modification time (what a rollback moves back), and of
// every replaced duplicate the device and inode it had (what a rollback
// makes its names one file again by).
//
// Sources and targets are reached without passing through a symbolic link:
// below the plan's root for moves (a root whose own path passes through a
// link is refused, since the checksum does not cover it), below the
// quarantine folder and the folder the sources' kept paths begin at for
// quarantine, below the deepest folder holding both files of every link
// for hard links (exec/quarantine_roots.h). A quarantine run names every
// file it is about to put in its quarantine folder in the folder's mark
// (kit/hold_mark.h) before the first one goes there: they are then the
// program's own, left out of every later scan and plan while the run keeps
// them there; a file at the mark's name that is not a mark stops the run
// before anything moves. Single-threaded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/approval.h"
#include "exec/execution_error.h"
#include "exec/journal.h"
#include "exec/journal_folder.h"
#include "exec/receipt_sink.h"
#include "policy/sacred_path.h"

namespace exec::executor {

struct ExecutionResult {
  std::string plan_id;
  std::vector<JournalEntry> entries;
  std::uint64_t succeeded = 0;     // actions this run carried out
  std::uint64_t already_done = 0;  // actions found done already: journalled AlreadyDone, left alone by rollback
  std::uint64_t failed = 0;
  std::vector<FailedItem> failed_items;
};

// Pretty JSON (two-space indentation) with the keys plan_id, entries,
// succeeded, failed, failed_items.
std::expected<std::string, std::string> execution_result_to_json(const ExecutionResult& result);

// Root and names kept, "." dropped, ".." removing a preceding name; none
// when ".." would climb above the start or a component holds a NUL byte.
std::optional<std::string> lexical_normalize(const std::string& path);

// The room the plan's sources take now (plan_space_need, exec/simulation.h);
// 0 when there are no actions or all are Hardlink.
std::uint64_t estimate_plan_bytes(const std::vector<plan::PlannedAction>& actions);

// quarantined_at = completed_at (or now), ttl_days, purge_eligible_at =
// quarantined_at + days; nothing without days. When the sum leaves the
// representable range, purge_eligible_at stays absent (never due).
void stamp_quarantine_ttl(JournalEntry& entry, std::optional<std::uint32_t> days);

// Refuses a target outside the plan's destination root (structure-apply
// plans) or containing ".." (every plan): DestinationOutsideRoot.
std::expected<void, ExecutionError> check_destination_confinement(const plan::ActionPlan& plan);

// Runs the plan into the journal whose folder was opened once for the
// command (exec/journal_folder.h): its lock, the journal, its seal and its
// state log are all written through that folder.
std::expected<ExecutionResult, ExecutionError> execute_approved_plan(const ApprovedActionPlan& approved,
                                                                     const JournalFolder& journal,
                                                                     const policy::SacredPathConfig& sacred,
                                                                     ReceiptSink& receipts,
                                                                     std::optional<std::uint32_t> retention_days);
// The same after opening the folder of `journal_path` for writing (judged
// under `sacred`, made when missing); an error there is a Journal error.
std::expected<ExecutionResult, ExecutionError> execute_approved_plan(const ApprovedActionPlan& approved,
                                                                     const std::string& journal_path,
                                                                     const policy::SacredPathConfig& sacred,
                                                                     ReceiptSink& receipts,
                                                                     std::optional<std::uint32_t> retention_days);

}  // namespace exec::executor
