// Rollback: undoes an executed plan from its journal, newest entry first,
// holding the journal's lock. Every restored file is checked against the
// content hash the journal recorded; nothing is ever overwritten: anything
// at a moved file's old path, even the same bytes, is a collision, and the
// moved file stays where it is, named ("a file is already at {source}; the
// moved file stays at {target}"), unless it is that very file (one device
// and inode: its second name at the target goes). A move across file
// systems is restored by the same verified copy execution used (the file
// that loses its name kept from writers, fsops::LosingName), made under a
// mark beside the source (the temporary name tagged with the entry's
// op_id), linked from there to the source's name, and only then is the
// target removed and the mark with it: a rollback killed on the way leaves
// either no source (its copy is removed and made again) or a source that is
// one file with its mark, which the next rollback tells from a file someone
// else put there and finishes. Whatever a step cut short left at the
// names the run gives a file for a while (its copies and marks, and the
// files it set aside beside a source or target: temp_name_for(name,
// op_id)) is taken away, or given its name back, only while the journal
// says it is the run's own (runs_own_at: the file the run took or put at
// its target, or a whole copy of it); anything else there stays as it is,
// named (RollbackSummary::not_ours), and where the rollback needs that very
// name its file is not restored until that file is moved away. A rollback moves back only the file the run
// moved (the device and inode recorded at the target), or a file of its own
// whose names are all the run's (what a hard-link run's rollback made of
// it), or that file come back from another file system (another run moved
// its names there and that run's rollback copied them home as one new
// file: made since the move, holding the content moved, of the modification
// time recorded of it and of no more names than it had): a file another run linked to since (more names at the target than
// its file had when it moved), or a name of another file put in its place
// since (a hard-link run that replaced it by a link to its kept file), is
// left there, named, until that run is rolled back. So is a name another
// run moved away since: a hard link's duplicate gone from its place while
// the file it was linked to has more names than it had before the run and
// the run's links still in place, and a file moved across file systems
// whose far file has more names than those of the run still there (the
// names come back together); roll that run back first. Each such refusal
// says so, and to run this rollback again, naming this run's journal: no
// run leaves a record at the places it takes a file from, so which run that
// was, and its journal, is said to be unknown here. A move begun and never
// recorded done whose file is at neither place (taken from either since:
// whether the move was made the journal cannot tell) is told the same way
// (RollbackSummary::taken_since), its entry kept for that rollback. A hard-link
// replacement is undone by making the duplicate's path an independent copy
// again while it is still a name of the kept file, found by the kept
// file's name or by the device and inode recorded at link time (wherever
// that file lies now); "restored" only once the names are two files. The
// duplicate is kept from writers from before it is hashed until its copy
// has its name and what came out was looked at
// (fsops::LosingName::give_name_to_copy): a file another program saved at
// its name meanwhile stays there, and a process that opened it for writing
// by either name keeps the names one file; that entry fails, naming it.
// Names of one file come back as one file. Moves (the entries that
// recorded one device and inode of their source): the first is copied home
// (or linked to a name of the file that never left), and every other name
// whose target is still that very file on the far side (device and inode)
// is linked to it, each with its own mark, before that target goes; a name
// whose place is taken keeps the others on the far side with it; what the
// journal says alone links nothing. Hard links (the entries that recorded
// one device and inode of the duplicate): each replaced name becomes a
// name of what another of them is again (the file the run found, still
// under a name it left, or the copy this rollback made of one of them, or
// one a rollback cut short made, of the bits recorded). Restored entries are
// marked RolledBack in the journal's state log in batches, each flushed
// before its receipts are appended. Single-threaded.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "exec/journal.h"
#include "exec/journal_folder.h"
#include "exec/receipt_sink.h"
#include "policy/sacred_path.h"

namespace exec::executor {

struct RollbackSummary {
  std::uint64_t restored = 0;  // put back by this run
  std::uint64_t skipped = 0;
  std::uint64_t hash_verified = 0;
  // Found back in place (an earlier rollback put them back and could not
  // record it, or could not append their receipts): their record completed.
  std::uint64_t already_back = 0;
  // The folders the run made that are still there, holding what it did not
  // put there (another run's files, or the operator's), each a sentence
  // naming it and what to do: the deepest of them. A rollback that leaves
  // entries as they were adds a "  left: {sentence}" line for each to its
  // failure.
  std::vector<std::string> folders_left;
  // The files whose move this run began and never recorded done, at
  // neither its place nor its target since (another run or program took
  // them, from either: whether the move was made the journal cannot tell):
  // "{path}: this run began to move it to {target} ...", each saying to
  // roll that run back first and then this one again, counted among the
  // skipped, its entry kept as it was for that later rollback.
  std::vector<std::string> taken_since;
  // The files found at the names this run gives its files for a while
  // (temporary copies, marks and set-asides beside a source or target) that
  // are not its own by its journal (runs_own_at): each a sentence naming it,
  // left where it is (a failure adds a "  left: {sentence}" line for each).
  std::vector<std::string> not_ours;
};

// Before anything moves, the journal must be bound to its run (see
// exec/journal_store.h) and every entry to act on must carry an execute
// receipt with its content hash, stay inside the run's root and out of
// protected paths; otherwise nothing is done. A quarantined file's place is
// reached below the folder its kept path begins at (exec/quarantine_roots.h)
// without passing through a link: one found on the way leaves that file in
// the quarantine, named in the error. The folders files are put back into
// are judged as execution judged the folders it wrote into
// (policy::protected_folder, as a destination): a move's root and the
// folder a quarantine's sources lie below as opened, every folder below
// them the rollback enters or makes that lies on another mount than the
// folder above it (kit/beneath.h), and every folder put back into below it,
// before anything is made in it, from that folder down
// (policy::protected_folder_below: a Git working tree made there since the
// run, a bind mount put there); one that lies in something protected takes
// nothing back, and its entries are named as not restored. A hard link's two files are reached
// the same way below the deepest folder holding every entry's files: a
// link put where a folder was leaves that entry as it is, named in the
// error, and the others are restored. An entry whose target is gone
// and whose source holds the recorded content is already restored (an
// interrupted rollback): it is marked so and the rollback goes on. An entry
// whose quarantined copy was purged cannot come back: it keeps its state and
// is named, and the others are restored. A quarantined copy a purge wrote
// back beside its name, which another file took as the purge removed it
// (written_back_path, exec/purge.h), is not purged: it comes back from
// there, and the file at its name is left as it is. A quarantined copy that is not
// where the journal says is named with where it was looked for (the
// folder, or the quarantine itself when it was moved away); it is said to
// be purged only when the journal records its purge, or when a purge marked
// it "about to purge" and the copy is gone from its folder, a record the
// rollback then completes (exec/purge.h), as it appends the purge receipt
// a purged entry lacks and the rollback receipt of an entry marked
// RolledBack without one. At the end the folders execution
// created are removed when empty, deepest first, each in its folder as
// written (never through a link), and those left because they hold what
// the run did not put there are named (folders_left); a rollback that left any
// entry as it was then fails with NotRestored ("{restored} restored, {n} not
// restored…" and one "not restored:" line per entry). A rollback that fails
// after it put files back says how many are back, how many of them the
// journal records, and that running it again completes the record there.
std::expected<RollbackSummary, RollbackError> rollback_journal(const std::string& journal_path, ReceiptSink& receipts,
                                                               const policy::SacredPathConfig& sacred = {});
// The same for the journal whose folder the command opened once for
// writing (exec/journal_folder.h): the journal, its lock, seal and state
// log are read and written through it (the path form opens it, judged
// under `sacred`; a folder that cannot be opened is an Io error).
std::expected<RollbackSummary, RollbackError> rollback_journal(const JournalFolder& journal, ReceiptSink& receipts,
                                                               const policy::SacredPathConfig& sacred);

// The failure of a rollback that left some entries as they were: "{restored}
// restored, {n} not restored; {remedy} and run the rollback again:" and one
// "  not restored: {line}" line per entry. Plan and offload rollbacks alike.
std::string not_restored_text(std::uint64_t restored, const std::vector<std::string>& lines, std::string_view remedy);

}  // namespace exec::executor
