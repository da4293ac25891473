// Quarantine retention, purge and reclaim: which quarantined files of a
// journal are past their retention time, and the purge that deletes them
// for good, only for an approval carrying the fixed confirmation sentence.
// The purge deletes nothing but files that a Quarantine action placed; it
// checks every requested entry's record before deleting any and holds the
// journal's lock. With a signing receipt sink the journal must be
// bound to the quarantine run that made it (exec/journal_store.h), each
// entry must have its completed execute receipt and lie inside the
// quarantine folder the sealed plan named; otherwise nothing is deleted.
//
// Every deletion is recorded before it is made: once the checks pass, the
// receipt log is held open (ReceiptSink::hold) and, for each batch of
// files, a line of the journal's state log marking them "about to purge"
// (JournalEntry::purge_started_at) is written and flushed; only then are
// they deleted, and a second line stamps purged_at on those deleted (and
// drops the mark), then their signed purge receipts are appended. A purge
// that cannot write the first line deletes nothing and says why; one that
// fails after deleting names each file it deleted and did not record. The
// next purge or rollback completes that record: an entry still marked
// whose copy is gone from its folder in the quarantine (the folder there,
// nothing at the name) and not back at its source is stamped purged (at
// the time the mark was made) and receipted; a stamped entry whose purge
// receipt the log lacks gets one. The mark alone deletes nothing and hides
// nothing: an entry marked whose copy is still there keeps it, restorable,
// and one whose folder or quarantine is gone is named as not found. A
// purge cut short between putting a file aside (under its temporary name
// ".{name}.{op_id}.tmp" beside it, fsops::LosingName) and removing it left
// it there, whole: it is not purged. The next purge of it puts it back
// under its name and deletes it as any other (and records it); rollback
// puts it back and restores it (exec/rollback.h); only while it is the
// file the run put there (runs_own_at: anything else at that name stays).
// A file a rollback cut short put back, or was putting back, across file
// systems (brought_home_by_rollback) is that rollback's to finish: the
// purge and its dry run tell it as put back and delete nothing of it, its
// quarantined copy neither. A copy whose kept copy
// changed in the instant its name went, and whose name another file took
// then, is written back beside that name (written_back_path): it is not
// purged but kept, named in the summary's `kept`, and rollback brings it
// back from there (a journal an earlier build stamped purged for it too).
//
// Right before its removal each file is hashed again: one that no longer
// holds the content hash the journal recorded, or the content the plan
// recorded it was decided on (a plan of an earlier build recorded none:
// only an exact copy of its kept copy goes, the others stay, "...; rollback
// puts it back, and a plan made again holds it to its content"), or the
// content of the kept copy the plan named (or whose
// kept copy changed or is gone), and one a process holds open for writing
// (exec/fs_ops.h), is kept in quarantine, restorable by rollback, and named
// in the summary's `kept`; the others are deleted. Every file is removed through
// a folder taken as written, never through a symbolic link: the quarantine
// folder the seal names, or, for a journal without a seal (read without a
// signing sink), the target's own folder; a folder whose path passes
// through a link refuses the request before anything is deleted. A file is
// removed only while it is still the one whose content was checked last.
// Single-threaded.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "exec/journal.h"
#include "exec/journal_folder.h"
#include "exec/journal_store.h"
#include "exec/receipt_sink.h"
#include "kit/hold_mark.h"
#include "kit/time.h"
#include "policy/sacred_path.h"

namespace exec::executor {

inline constexpr std::string_view kPurgeSentence =
    "I understand this permanently deletes quarantined files and cannot be undone";
inline constexpr std::string_view kPurgeSchemaVersion = "1.0.0";

struct PurgeApproval {
  std::string schema_version;
  std::string id;
  kit::Timestamp created_at{};
  std::string approved_by;
  std::string acknowledgement;
  std::vector<std::string> op_ids;
  bool ttl_override = false;

  static PurgeApproval create(std::string approved_by, std::string acknowledgement, std::vector<std::string> op_ids,
                              bool ttl_override);
};

struct PurgePolicy {
  bool allow_ttl_override = false;
};

struct PurgeCandidate {
  std::string op_id;
  std::string plan_id;
  std::string target;
  std::string source;
  // What deleting the file frees: its allocated bytes, 0 while another hard
  // link keeps them (a file whose every name is listed frees them once, at
  // the last).
  std::uint64_t allocated_bytes = 0;
  kit::Timestamp quarantined_at{};
  kit::Timestamp purge_eligible_at{};
};

struct ExpiryWarning {
  std::string op_id;
  std::string plan_id;
  std::string source;
  std::int64_t days_remaining = 0;
  kit::Timestamp purge_eligible_at{};
};

struct ReclaimReport {
  std::vector<PurgeCandidate> candidates;
  std::vector<ExpiryWarning> warnings;
  std::uint64_t reclaimable_bytes = 0;
  std::uint64_t expiring_bytes = 0;
};

struct DfSnapshot {
  std::string dir;
  std::uint64_t allocated_bytes = 0;
  kit::Timestamp captured_at{};
};

struct PurgedItem {
  std::string op_id;
  std::string plan_id;
  std::string target;
  std::string source;
  std::uint64_t allocated_bytes = 0;  // what deleting it freed (see PurgeCandidate)
  std::optional<kit::Timestamp> quarantined_at;
  std::optional<kit::Timestamp> purge_eligible_at;
};

// A requested file the purge left in quarantine, and why.
struct KeptItem {
  std::string op_id;
  std::string target;
  std::string source;
  std::string reason;
};

struct ReclaimSummary {
  std::string schema_version;
  std::string approval_id;
  std::vector<PurgedItem> purged;
  std::vector<KeptItem> kept;
  // Files an earlier purge deleted and could not record, recorded now
  // (stamped and receipted; their size is unknown: 0).
  std::vector<PurgedItem> recorded;
  std::uint64_t bytes_freed = 0;
  DfSnapshot df_before;
  DfSnapshot df_after;
  std::int64_t df_delta_bytes = 0;
  kit::Timestamp completed_at{};
};

enum class PurgeErrorKind {
  NotPastTtl,               // op_id
  TargetNotInQuarantine,    // op_id
  SacredPath,               // op_id
  NotComplete,              // op_id
  ApprovalInvalid,          // message
  Io,                       // message
  JournalRead,              // message
  JournalParse,             // message
  JournalPersist,           // message
  TtlOverrideNotPermitted,  // none
  Receipt,                  // message
  NotQuarantine,            // op_id, action (the entry's action type name)
  NotExecuted,              // op_id, message (why the journal's entry is not trusted)
  CutShort,                 // message (the run cut short, and what to do)
};

struct PurgeError {
  PurgeErrorKind kind = PurgeErrorKind::Io;
  std::string op_id;
  std::string message;

  std::string display() const;
};

// Where the quarantined copy of an entry is, as its quarantine shows it.
enum class CopyAt {
  kThere,              // something is at its target
  kAside,              // nothing at its name, a file at the name a purge cut short gave it aside
  kNameMissing,        // the folder that holds it is there, nothing at its name nor aside
  kFolderMissing,      // the folder that held it is not there
  kQuarantineMissing,  // the quarantine folder the journal's seal names is not there
};

// A quarantined copy that is not where its journal says it lies (or, for
// a file a rollback cut short put back, where it lies besides).
struct MissingCopy {
  std::string op_id;
  std::string target;
  std::string source;
  CopyAt at = CopyAt::kNameMissing;
  // Of a file a rollback cut short put back (or was putting back), the name
  // beside its source that rollback gave it on its way (its mark, or the
  // copy's name before the mark: brought_home_by_rollback); "" for a file
  // back without one.
  std::string mark = {};
  // Whether the file is at its place (one file with its mark), not only on
  // its way there.
  bool home = true;
};

// Where the copy of the entry's target is, its name looked at without
// following a link; `quarantine` is the quarantine folder the journal's
// seal names ("" for a journal without one).
CopyAt quarantined_copy_at(const JournalEntry& e, const std::string& quarantine);

// Where a purge puts the entry's quarantined copy aside as it deletes it:
// ".{name}.{op_id}.tmp" beside its target.
std::string aside_path_of(const JournalEntry& e);

// Where a purge writes back what the entry's quarantined copy held when a
// change of its kept copy, seen only once the copy's name was gone, finds
// that name taken by another file (fsops::LosingName):
// "{name}.restored-{op_id}" beside its target (fsops::restored_name_for).
// The copy is kept there, not purged, and rollback brings it back from
// there.
std::string written_back_path(const JournalEntry& e);

// Why a copy is not found, in words naming where it was looked for: "nothing
// is at {target}, where the journal says its quarantined copy lies" (with
// "; a file lies at {aside}, where a purge cut short puts it aside, and it
// does not hold the quarantined content" when one is there), "the
// folder {folder} that held its quarantined copy {target} is not there", or
// "the quarantine {quarantine} is not there (moved away or removed); the
// journal expects its quarantined copy at {target}"; each ends "; the
// journal records no purge of it".
std::string missing_copy_reason(const MissingCopy& copy, const std::string& quarantine);
// "the quarantine {quarantine} was moved away or removed: the journal
// expects {n} quarantined cop{y|ies} in it, and it is not there".
std::string quarantine_moved_text(const std::string& quarantine, std::size_t copies);

// True when the entry records a deletion that an interrupted purge made and
// did not record: that purge marked it (purge_started_at), its copy is gone
// from the folder that held it (`at` is kNameMissing) and it is not back at
// its source with its content (a rollback that could not record it).
bool deleted_by_interrupted_purge(const JournalEntry& e, CopyAt at);
// True when the entry's copy is not in quarantine (`at` is neither kThere
// nor kAside) because its file is back at its source, holding what was
// quarantined: a rollback put it back and was cut short before it recorded
// so. Nothing of it is left to purge; its rollback completes the record.
bool put_back_by_rollback(const JournalEntry& e, CopyAt at);
// Whether a rollback cut short put the entry's file back, or was putting it
// back, across file systems, as its journal tells its names
// (runs_own_at): its source one file with the mark beside it (the rollback's
// copy home, or a name of the file it took), or, its source free, that copy
// at the mark or at the mark's own temporary name. Such a file is the
// rollback's to finish: nothing of it is purged, its quarantined copy
// neither (put back, with the name and whether it is home); none otherwise.
// Looked at through the source's folder, nothing changed.
struct BroughtHome {
  std::string mark;  // the rollback's name beside the source
  bool home = true;  // the source is one file with it
};
std::optional<BroughtHome> brought_home_by_rollback(const JournalEntry& e);
// "{source} is back at its place, holding what was quarantined: a rollback
// put it back from {target} and was cut short before it recorded so; it is
// no longer in quarantine and nothing of it is purged; run vantrel-dorrik
// rollback {journal} to complete its record"; for a file a rollback cut
// short left with its mark (MissingCopy::mark), "{source} is back at its
// place, holding what was quarantined: a rollback put it back from {target}
// and was cut short before it was done ({mark} beside it is still a second
// name of it); nothing of it is purged; run vantrel-dorrik rollback
// {journal}: it removes what is left of it in quarantine and that name, and
// completes its record", or, not home yet, "{source} is on its way back to
// its place: a rollback cut short made its copy {mark} from {target} and
// had not yet given it its name; nothing of it is purged; run
// vantrel-dorrik rollback {journal}: it puts it back and completes its
// record".
std::string put_back_text(const MissingCopy& copy, const std::string& journal);
// Completes the record of such an entry: purged_at is the time the purge
// marked it, the mark dropped.
void record_interrupted_purge(JournalEntry& e);
// The signed receipt of the entry's deletion.
ReceiptRequest purge_receipt(const JournalEntry& e);
// The op_ids of the purge receipts among `recorded`.
std::unordered_set<std::string> purge_receipted(const std::vector<ReceiptRequest>& recorded);

// Past-retention candidates and near-expiry warnings of the Quarantine
// entries of a journal.
std::expected<ReclaimReport, RollbackError> query_reclaim_eligibility(const std::string& journal_path, kit::Timestamp now,
                                                                      std::uint32_t warning_days);

// Every Quarantine entry that is Complete, not purged and whose target
// exists, in journal order, as a purge would submit it (its times are 0
// where the journal recorded none).
std::expected<std::vector<PurgeCandidate>, PurgeError> quarantined_files(const std::string& journal_path);
// Their op_ids.
std::expected<std::vector<std::string>, PurgeError> quarantined_op_ids(const std::string& journal_path);

PurgeError purge_journal_read_error(const RollbackError& error);

// Why nothing of the run of journal `journal` may be purged: the run was
// cut short (killed, or stopped before it recorded what it did): an entry
// it began still has no outcome (InProgress), or, with `receipted` (a
// signing sink's log: the ops whose execute receipts say Complete, and
// those with only a Pending one), an entry recorded Complete has only the
// Pending receipt of its start. Its files are its rollback's to take back,
// never a purge's: "the run of journal {journal} was cut short: {n}
// file{s} it moved {has|have} no recorded outcome with a complete receipt
// ({k} file{s} it began to move {was|were} not moved yet; {g} file{s} it
// began to move {is|are} at neither name now), and nothing of a run cut
// short is purged; nothing was deleted; roll the run back with:
// vantrel-dorrik rollback {journal}" (CutShort), or "...: it moved none of
// the files it began to move (...), and ...". A file begun counts as moved
// once it is at its target.
// Both the purge and its dry run ask it first.
struct ExecuteReceipts {
  std::unordered_set<std::string> complete;  // ops with a Complete execute receipt
  std::unordered_set<std::string> pending;   // ops with a Pending one and no Complete or Failed one
};
std::optional<PurgeError> cut_short_refusal(const std::vector<JournalEntry>& entries, const std::string& journal,
                                            const ExecuteReceipts* receipted);

// What a purge of a journal would do, read and checked as the purge reads
// and checks it, nothing written and no lock taken: the journal through
// the signing sink's key (its seal, state log and, through the sink, its
// receipt log), and every entry it would submit bound to the run as
// purge_quarantine_entries checks it. The entries considered are the
// quarantined ones not purged: with `ttl_override` all of them, else those
// past their retention time. A run cut short is refused
// (cut_short_refusal). With `before_deleting` (the dry run), what the purge
// looks at once it holds the journal and before each deletion is looked at
// too, by the very checks it runs, nothing changed: the folders it deletes
// from (a link on the way refused), whether the quarantine's mark can be
// changed (kit::check_hold_changeable: a lock or mark that is a FIFO, a
// link, a folder, a socket, a device, too large, another user's...; a
// missing lock only looked at), and each file submitted as it would be
// right before its removal (its content, its kept copy held against
// writers, a process writing to it; one a purge cut short left aside is
// looked at there): the files the purge would keep in quarantine, with why,
// in `kept`.
struct PurgeListing {
  ReclaimReport report;                     // past retention (files at their place only) and near expiry
  std::vector<PurgeCandidate> quarantined;  // every quarantined file at its place, in journal order
  std::vector<std::string> op_ids;          // what the purge submits, in journal order
  std::vector<MissingCopy> missing;         // the entries considered whose copy is not at its place
  std::vector<PurgeCandidate> unrecorded;   // deleted by an interrupted purge: the purge records them
  std::vector<MissingCopy> put_back;        // back at their place by a rollback cut short: not in quarantine
  std::size_t receipts_due = 0;             // purged entries whose purge receipt the log lacks
  bool state_pending = false;               // a state log an earlier run did not fold into the journal
  std::string quarantine;                   // the quarantine folder the seal names ("" without one)
  std::vector<KeptItem> kept;               // with `before_deleting`: what the purge would keep, and why
};
std::expected<PurgeListing, PurgeError> list_purge(const JournalFolder& journal, ReceiptSink* receipts,
                                                   const policy::SacredPathConfig& sacred, const PurgePolicy& policy,
                                                   bool ttl_override, kit::Timestamp now, std::uint32_t warning_days,
                                                   bool before_deleting = false);

// Completes, under the journal's lock, the record of what earlier purges
// did and could not record (see above), deleting nothing: the files
// recorded now. purge_quarantine_entries does the same before it deletes.
std::expected<std::vector<PurgedItem>, PurgeError> complete_purge_records(const JournalFolder& journal,
                                                                          ReceiptSink* receipts);

// What a quarantine run still keeps in its quarantine by its journal: the
// targets of its Quarantine entries recorded done and not purged, as paths
// below the quarantine folder the binding names, each with the file its
// entry records put there;
// for kit::settle_hold, with which rollback and purge leave the folder's
// mark once they are done (a run with none left leaves it).
kit::HoldRun quarantine_hold(const JournalBinding& binding, const std::vector<JournalEntry>& entries,
                             const std::string& journal);

// Settles the mark of the quarantine `binding.root` of the run of `store`
// (journal `journal`), open as `quarantine_fd`, with quarantine_hold and the
// journal's digest: the files the journal still has there stay named, the
// run leaves the mark when none is left, and once the mark goes with its
// last run, the folders the runs made go too (remove_folders_runs_made),
// after `letting_go` (the caller lets go of its own handle on the folder).
std::expected<void, kit::HoldError> settle_quarantine_mark(int quarantine_fd, JournalStore& store,
                                                           const std::string& journal,
                                                           const std::function<void()>& letting_go = {});

// Removes the folders of `made` (absolute paths: a quarantine folder and
// the folders above it that runs made, nearest first, as
// kit::HoldLeft::made_above gives them) that are empty, each in the folder
// above it opened as written (never through a link), stopping at the first
// that stays. A folder kept by a run that joined its mark meanwhile is
// handed to that mark (kit::record_made), for that run's end; a lock with
// no mark in the quarantine (a killed change's, or a joining run's not
// taken yet) does not keep it.
void remove_folders_runs_made(const std::vector<std::string>& made);

// For a purge that finds nothing to delete: under the journal's lock, the
// mark of its quarantine (a sealed quarantine journal's) is settled with
// quarantine_hold, so that a purge or rollback cut short before it settled
// the mark leaves no run named there that keeps nothing. A mark that cannot
// be settled changes nothing (it names files that are gone, which hide
// nothing); a journal that cannot be read or locked is the error.
std::expected<void, PurgeError> settle_quarantine_hold(const JournalFolder& journal, ReceiptSink* receipts);

// The allocated sizes of the regular files directly in a folder, a file of
// several names there once.
DfSnapshot capture_df(const std::string& dir);

std::expected<ReclaimSummary, PurgeError> purge_quarantine_entries(const std::string& journal_path,
                                                                   const PurgeApproval& approval,
                                                                   const policy::SacredPathConfig& sacred,
                                                                   const PurgePolicy& policy, kit::Timestamp now,
                                                                   ReceiptSink* receipts);
// The same for the journal whose folder the command opened once for
// writing (exec/journal_folder.h): the journal, its lock, seal and state
// log are read and written through it (the path form opens it, judged
// under `sacred`; a folder that cannot be opened is an Io failure).
std::expected<ReclaimSummary, PurgeError> purge_quarantine_entries(const JournalFolder& journal,
                                                                   const PurgeApproval& approval,
                                                                   const policy::SacredPathConfig& sacred,
                                                                   const PurgePolicy& policy, kit::Timestamp now,
                                                                   ReceiptSink* receipts);

}  // namespace exec::executor
