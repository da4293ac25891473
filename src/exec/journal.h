// The execution journal: one entry per attempted action, in execution
// order, with its inverse, status, times and the content hash of the file
// that was moved or linked. The file is a pretty JSON array (two-space
// indentation) ending with a line feed, as a text editor saves a file, so
// that opening it in one and saving it changes nothing (journals written
// before end without one; exec/journal_store.h reads both). It is always
// replaced whole through a temporary file that is flushed before it is
// renamed into place.
// Plain values; the functions are reentrant (one writer per journal: see
// exec/journal_lock.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/journal_folder.h"
#include "kit/hold_mark.h"
#include "kit/json_read.h"
#include "kit/json_write.h"
#include "kit/time.h"
#include "plan/action_plan.h"

namespace exec::executor {

// AlreadyDone: the action's end state held before this run came to it (a
// hard link already one file with its kept copy); the run changed nothing
// for it, so a rollback leaves it alone.
enum class JournalStatus { Pending, InProgress, Complete, Failed, RolledBack, AlreadyDone };

std::string_view journal_status_name(JournalStatus status);

struct JournalEntry {
  std::string op_id;
  std::string plan_id;
  plan::ActionType action = plan::ActionType::Move;
  std::string source;
  std::optional<std::string> target;
  std::optional<plan::ActionType> inverse_action;
  std::optional<std::string> inverse_source;
  std::optional<std::string> inverse_target;
  std::vector<std::string> preconditions;
  JournalStatus status = JournalStatus::Pending;
  double confidence = 0.0;
  std::optional<std::string> evidence_ref;
  std::string rationale;
  std::optional<kit::Timestamp> started_at;
  std::optional<kit::Timestamp> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> content_hash;
  std::optional<kit::Timestamp> quarantined_at;
  std::optional<std::uint32_t> ttl_days;
  std::optional<kit::Timestamp> purge_eligible_at;
  std::optional<kit::Timestamp> purged_at;
  // Quarantine: set, in the state log and flushed, right before a purge may
  // delete the entry's copy ("about to purge"), and dropped when the purge
  // records what it did. One still set names a purge that stopped between
  // the two: the next purge or rollback stamps purged_at only where the copy
  // is in fact gone from its folder in the quarantine (exec/purge.h); what
  // it says alone deletes nothing and hides nothing. Absent in other entries
  // and in journals written before it was recorded.
  std::optional<kit::Timestamp> purge_started_at;
  // Hardlink: the duplicate's permission bits and times as they were before
  // a link replaced it, which a rollback gives back. Absent in other
  // entries and in journals written before they were recorded.
  std::optional<std::uint32_t> replaced_mode;
  std::optional<kit::Timestamp> replaced_accessed_at;
  std::optional<kit::Timestamp> replaced_modified_at;
  // Move and Quarantine: the device and inode of the source as the run
  // found it, for a file that had several names then. The entries that
  // share them moved names of one file: across file systems the later
  // names were linked to the first one's copy, so they stayed one file, and
  // rollback brings them back as one file again once it has checked what
  // they name now (exec/rollback.h). Absent for a file of one name.
  // Hardlink: the device and inode of the kept file (the source) that the
  // duplicate's name became a name of; its rollback makes that name a file
  // of its own again while it is still a name of that file, wherever the
  // kept file lies then. Absent in journals written before they were
  // recorded.
  std::optional<std::uint64_t> source_device;
  std::optional<std::uint64_t> source_inode;
  // Move and Quarantine: how many names the source's file had when the run
  // found it. A rollback that finds more at the target (another run linked
  // a file to it since) leaves it there and says so. Hardlink: how many
  // names the kept file had when the entry was prepared (the least of its
  // entries' counts is what it had before the run). A rollback that finds
  // a duplicate's name gone while that file has more names than that and
  // the links of the run still there (another run moved the name since)
  // leaves it gone and says so. Absent in journals written before it was
  // recorded.
  std::optional<std::uint64_t> source_links;
  // Move and Quarantine: the device and inode of the file at the target
  // once the run moved it there (the source's own after a rename, its
  // verified copy's across file systems). A rollback moves back only that
  // file, or a file of its own the names of which are all this run's (what
  // a hard-link run's rollback made of it); a name of another file there is
  // left, named. Absent in entries not done and in journals written before
  // it was recorded.
  std::optional<std::uint64_t> moved_device;
  std::optional<std::uint64_t> moved_inode;
  // Move and Quarantine: the size and modification time of that file, taken
  // with its device and inode right after it was placed: with them, the
  // very file the run put there, told apart from a new file given the same
  // inode once it was deleted, and from the file written to since
  // (kit/hold_mark.h). Absent where moved_device is, and in journals written
  // before they were recorded. A file there that is another by its device
  // and inode, made since the move, holding the content moved, of this very
  // modification time and of no more names than the moved file had, is the
  // moved file come back from another file system (another run's rollback
  // copied it home, the times kept): a rollback moves it back as the moved
  // file.
  std::optional<std::uint64_t> moved_size;
  std::optional<kit::Timestamp> moved_modified_at;
  // Quarantine and Move: the source as the run found it right before it
  // hashed it (into content_hash): its device, inode, size and modification
  // time. An entry recorded in progress and never settled (the run was
  // killed or stopped) still tells whether a file at its target is the one
  // it took (exec/hold_judge.h), and whether the file at the name its source
  // is set aside under as it leaves another file system is that file
  // (runs_own_at). Absent in other entries and in journals written before
  // they were recorded (Move entries: before the set-aside was judged).
  std::optional<std::uint64_t> found_device;
  std::optional<std::uint64_t> found_inode;
  std::optional<std::uint64_t> found_size;
  std::optional<kit::Timestamp> found_modified_at;
  // Hardlink: the device and inode of the duplicate's file before a link
  // took its name. The entries that share them replaced names of one file:
  // their rollback makes those names one file again, a name of the file
  // where it still lies under a name the run left, else of the first copy
  // the rollback makes. Absent in journals written before it was recorded.
  std::optional<std::uint64_t> replaced_device;
  std::optional<std::uint64_t> replaced_inode;
  // Hardlink: the duplicate's size before a link took its name: with its
  // device, inode and modification time (replaced_modified_at), the very
  // file an exchange sets aside under the link's temporary name, and what a
  // copy of it is (runs_own_at). Absent in journals written before it was
  // recorded.
  std::optional<std::uint64_t> replaced_size;

  bool operator==(const JournalEntry&) const = default;
};

// The very file entry `e` records its run put at its target
// (moved_device, moved_inode, moved_size, moved_modified_at; the first two
// alone in journals of an earlier build); none when it records none.
std::optional<kit::PlacedFile> placed_by(const JournalEntry& e);
// The source as entry `e` records the run found it (found_*), all four;
// none when it records them not.
std::optional<kit::PlacedFile> found_by(const JournalEntry& e);
// Records the file whose status is `st` as what the run put at the entry's
// target (moved_*).
void record_placed(JournalEntry& e, const struct stat& st);

// Whether the regular file `name` of the open folder `dir_fd` (not
// followed), at one of the names entry `e`'s steps give a file for a while
// (temp_name_for(name, op_id) beside its source or its target, and a
// rollback's copy on its way to its mark there), is the run's own, as its
// journal records it: the file the run took (found_by; a hard link's
// duplicate as it was, replaced_*), the file it put at the target
// (placed_by; a hard link's link, a name of the kept file, source_*), or a
// whole copy of either (execution's copy before it takes its name, a
// rollback's copy home and its mark: the size, modification time and
// content recorded; kit::file_or_copy_at). The file as it was looked at, or
// none: anything else there (a file that took the source's name as the run
// set it aside, one put there since) came otherwise, is not the run's, and
// stays where it is. Rollback and purge (and purge's dry run) judge those
// names by it alone.
std::optional<kit::PlacedFile> runs_own_at(const JournalEntry& e, int dir_fd, const std::string& name);

// The error of reading a journal and of rolling one back.
enum class RollbackErrorKind { Io, Journal, RestoreCollision, HashMismatch, Receipt, RollbackWindowExpired, NotRestored };

struct RollbackError {
  RollbackErrorKind kind = RollbackErrorKind::Io;
  std::string message;    // Io, Journal, Receipt, NotRestored (the count and one "not restored" line per entry)
  std::string path;       // RestoreCollision (source), HashMismatch (target)
  std::string expected;   // HashMismatch
  std::string found;      // HashMismatch
  std::string op_id;      // RollbackWindowExpired
  kit::Timestamp purged_at{};

  static RollbackError with_message(RollbackErrorKind kind, std::string message);
  // "io: {}", "journal: {}", "restore collision at source: {}", ...
  std::string display() const;
};

// Writes one entry as a JSON object, keys in record order.
void write_journal_entry(kit::json::Writer& w, const JournalEntry& entry);
// Reads one entry from a parsed JSON object; the error names the field.
std::expected<JournalEntry, std::string> journal_entry_from_value(const kit::json::Value& value);

// The journal text, ending with a line feed: "[]\n" for no entries.
std::expected<std::string, std::string> journal_to_json(const std::vector<JournalEntry>& entries);
// Parses a journal text; the error names the line and column.
std::expected<std::vector<JournalEntry>, std::string> journal_from_json(std::string_view text);

// Replaces the journal file (parent directory created, temporary file
// created exclusively and flushed, directory flushed after the rename).
// Errors are the message texts ("serialize journal: {}", "create journal
// temp {}: {}", ...).
std::expected<void, std::string> write_journal(const std::string& path, const std::vector<JournalEntry>& entries);

// As write_journal, with the text journal_to_json made of the entries.
std::expected<void, std::string> write_journal_text(const std::string& path, std::string_view text);

// As write_journal, but refuses to replace an existing file: the first
// write of a run, so that the record of an earlier run is never destroyed.
std::expected<void, std::string> create_journal(const std::string& path, const std::vector<JournalEntry>& entries);
// The journal text `text` written whole into the journal's folder through
// its descriptor (write_beside): over `replaces` alone (the journal the
// caller wrote or read there), else only where no journal is. `placed` is
// given the journal written. The errors are write_journal's, or the
// writer's refusal of another file at the name.
std::expected<void, std::string> write_journal_text_in(const JournalFolder& folder, std::string_view text,
                                                       const kit::LookedFile* replaces,
                                                       kit::LookedFile* placed = nullptr);

// The entries of the journal at `path` as the store reads them (a pending
// state log applied in memory), checking no seal: Io "read journal {}: {}"
// or Journal "parse journal: {}".
std::expected<std::vector<JournalEntry>, RollbackError> read_journal(const std::string& path);

}  // namespace exec::executor
