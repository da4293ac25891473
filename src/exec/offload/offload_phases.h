// The offload phases, each a separate operator step on one plan and its
// journal: copy (gate #1: every planned file is copied to its destination,
// never over another file), verify (source and copy re-hashed and
// compared), evict (gate #2: each verified source is removed after both
// copies are hashed once more), and rollback (sources an eviction cut short
// removed are copied back from their copies; those already evicted stay
// gone, and a source another run moved away since, or another program
// removed, is left so and named: nothing is written in its place).
//
// The gates bind the operator's acknowledgement to the plan's stored
// checksum and refuse a plan whose stored checksum no longer matches its
// entries, so a plan edited after review cannot pass. Copy, verify and evict
// refuse sources that are symbolic links, and refuse the whole phase before
// acting when any source lies in or below something protected (a sacred
// path, an application bundle, a Git working tree: policy/protected_paths.h,
// the predicate the action plans are held to), which a folder may have
// become since the plan was made.
//
// The local sources are reached below the deepest folder holding them all
// (derived from the plan's entries, or the journal's records: the same
// paths, under the checksum and the seal), taken as written, without
// passing through a link: each phase opens a source once in its folder,
// reads and hashes it through that descriptor, and evict removes it from
// that folder only while its name still names the file it hashed. A source
// that is not an absolute path, or climbs with "..", is refused; a folder
// swapped for a link is refused for its entry, never followed, and rollback
// writes a source back (temporary name, check, rename without replacing)
// only into folders reached that way. Copies are written
// through the durable writer (a short temporary name derived from the entry,
// flush, rename without replacing, flush of the folder) into folders reached
// from the destination root without passing a link, before any journal
// record says Copied; a copy run removes what a killed run of the same entry
// left under that temporary name, and a rollback what a killed run left of
// every entry of its journal. A copy takes its name as a move of the
// program's does (fsops::rename_unheld_at): only while its temporary name
// is still the copy written (by device and inode, unwritten since), and
// the entry that lands is looked at again: another file given the
// temporary name in the instant before the rename goes back there,
// replacing nothing, and the copy stops on that entry ("{temp} was
// replaced by another file between the last look at it and its move to
// {dest}; ..."). A temporary copy the run drops goes only while its name is
// still the copy written (fsops::remove_made_at): another file there stays,
// and the failure names it ("{temp} now holds another file than the copy
// written there, and it is left as it is"). A copy keeps its file's holes, and the
// copy of a later name of a file copied already is a link of that copy
// (the journal records which: linked_to), so the names stay one file; the
// copy refuses a tier without the room its copies take (tier_room) before
// the first one is made. A rollback puts a source back as a link of
// another name of its file that is in place, when the journal says they
// were one file and their copies on the tier still are. Every folder the copy makes (the
// destination root, missing folders above it and those below it) and every
// source folder a rollback makes again is private (FolderAccess::kPrivate):
// nobody reaches a file there who could not reach it where it lay.
//
// A file already at a destination is taken for the entry's copy only when
// it is the run's own (the very copy an earlier run of the journal recorded
// for it before it took its name, or a name of the copy of the file's first
// name) and identical to the source; any other is refused, the operator's
// identical file too ("destination exists and is not a copy this run made
// ..."), as the dry run's DestCollision foretells: it stays theirs, never
// held. Each copy is recorded by what it is (device, inode, size and
// modification time), a later name's as its first name's.
//
// From the first copy placed, the destination root's mark (kit/hold_mark.h)
// holds the run's copies: they are the program's, left out of every scan,
// plan and route, from the moment each takes its name (recorded by what it
// is, durably, before: copy_arriving, so that a copy killed at any step
// leaves every copy it placed held on its journal's word before the mark
// names it, and one run again over its earlier copies keeps them held)
// while a later phase waits for them (copy_waits: the copy of an entry
// evict refused or failed stays held until it is verified and evicted
// again or rolled back); the tier's other files stay the operator's. A
// copy whose source is evicted, or put back by a rollback, leaves the mark
// and is the operator's file (so is a copy a rollback finds of a copy cut
// short and cannot show to be the run's spare); the run leaves the mark
// once no copy of it is held, and the mark goes with its last run.
// A copy refuses a destination root with a file at the mark's name that is
// not a mark, and the destinations of a plan in or below a folder where
// another run holds files (policy::held_destination).
//
// The journal is an OffloadJournal (exec/offload/offload_journal.h): the
// copy creates it sealed for the plan (id and checksum) with the receipt key
// given, the other phases refuse one that is not sealed for an offload run
// of this machine or was edited, and changed records are appended in
// batches. Evict marks every record it is about to evict before the first
// removal (evict_started_at) and skips what an earlier run evicted, so a
// cut-short eviction is resumed by running it again; a source gone whose
// record was never so marked is refused, named, as moved by another run. Evict removes all names of a file or
// none: a source whose file has names the plan does not name is refused
// (its names would be split and nothing freed), as execute refuses it, and
// left in place while the others are evicted (simulation and offload-plan
// name it beforehand, verify names it once verified, rollback counts it
// with the others); and
// it keeps a source whose copy holds less than the copy phase gave it, or
// an access list the source does not have. The phases name every entry
// they refuse or wait for by its source path (a mismatch found by verify
// or rollback, each entry evict finds not verified).
//
// All phases run on the calling thread, one file after another, holding the
// journal's lock and the plan's (exec/plan_lock.h, the lock execute takes):
// a second phase on the same journal, or on the same plan with another
// journal, is refused at once, naming the lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/offload/offload_error.h"
#include "exec/offload/offload_journal.h"
#include "exec/offload/offload_plan.h"
#include "kit/beneath.h"
#include "kit/time.h"
#include "exec/receipts/keys.h"
#include "policy/protected_paths.h"
#include "policy/sacred_path.h"

namespace exec::offload {

inline constexpr std::string_view kCopyPhrase =
    "I understand this copies files to a remote tier; source files are not yet removed";
inline constexpr std::string_view kEvictPhrase =
    "I understand this permanently removes local source files; this is irreversible";
inline constexpr std::string_view kApprovalSchemaVersion = "1.0.0";

// "{phrase} [plan:{first 16 characters of the stored checksum}]", or
// ApprovalInvalid when the stored checksum is too short or cut inside a
// character.
std::expected<std::string, OffloadError> required_copy_acknowledgement(const OffloadPlan& plan);
std::expected<std::string, OffloadError> required_evict_acknowledgement(const OffloadPlan& plan);

// The operator's approval of a gate (the copy's; the evict's inside
// OffloadEvictApproval), bound to the plan's id and stored checksum.
struct OffloadApproval {
  std::string schema_version{kApprovalSchemaVersion};
  std::string approval_id;
  std::string approved_by;
  std::string plan_id;
  std::string plan_checksum;  // the plan's stored checksum
  std::string acknowledgement;
  kit::Timestamp approved_at{};

  // Bound to `plan`, approved now.
  static OffloadApproval for_plan(const OffloadPlan& plan, std::string approval_id, std::string approved_by,
                                  std::string acknowledgement);
};

// Gate #2 also states how many files passed verification.
struct OffloadEvictApproval {
  OffloadApproval approval;
  std::uint64_t verified_entry_count = 0;

  static OffloadEvictApproval for_plan(const OffloadPlan& plan, std::string approval_id, std::string approved_by,
                                       std::string acknowledgement, std::uint64_t verified_entry_count);
};

struct OffloadCopyResult {
  std::string plan_id;
  std::uint64_t copied_count = 0;
  std::uint64_t skipped_count = 0;  // copies refused for lack of permission
  // The entries refused alone, each "{source}: {why}": a source changed
  // since it was planned, held open for writing (or that cannot be kept from
  // writers), written to while it was copied, or whose copy could not be
  // given its owner. Each is recorded failed; the others are copied.
  std::vector<std::string> refused;
};

struct OffloadVerifyResult {
  std::uint64_t verified_count = 0;
  std::uint64_t failed_count = 0;
  std::vector<std::string> mismatched_entries;
  // The journal's records, and whether every one is now verified (or was
  // evicted already): eviction may then follow, with --verified-count
  // naming them all.
  std::uint64_t journal_entries = 0;
  bool ready_to_evict = false;
  // The records with no copy to check (never copied, or failed before
  // their copy was made), each "{source}: {why}": eviction waits for them.
  std::vector<std::string> not_copied;
  // The verified records whose file has names the plan does not name, each
  // names_left_text: eviction leaves them, and their copies, in place.
  std::vector<std::string> evict_leaves;
};

struct OffloadRollbackResult {
  std::uint64_t rolled_back_count = 0;   // sources copied back from the destination
  std::uint64_t in_place_count = 0;      // sources still in place: nothing copied
  std::uint64_t irreversible_count = 0;  // sources already evicted
  std::uint64_t not_copied_count = 0;    // never copied (or failed before their copy was made): nothing to undo
  std::uint64_t rolled_back_before_count = 0;  // rolled back by an earlier run
  // Entries whose source is gone though no eviction of the run removed it
  // (another run moved it since, or another program removed it), each
  // "{source}: {why}": nothing is written in its place, the entry ends
  // rolled back, and its copy is the operator's file on the tier.
  std::vector<std::string> left_entries;
  // Entries whose source exists but cannot be read as a regular file (a
  // link, a folder, a file this user may not read), by their source paths:
  // left alone. With the counts and the entries a failure names as not
  // restored, every entry of the journal is accounted for.
  std::vector<std::string> refused_entries;
  // The sources in place that changed since they were copied, each "{source}
  // (its copy {dest})", counted in place: the run ends for them, each left as
  // it is, and its copy stays on the tier as the operator's file.
  std::vector<std::string> changed_entries;
};

// Checks every entry before anything is written: a source listed twice, a
// destination with a ".." component, outside the destination root or equal
// to its source, two entries with one destination; then a protected source.
std::expected<void, OffloadError> check_plan_entries(const OffloadPlan& plan, const policy::SacredPathConfig& sacred);
// The same checks but the protection one.
std::expected<void, OffloadError> check_plan_shape(const OffloadPlan& plan);

// What protects the source `path` (itself, or the outermost protected folder
// above it), or nothing.
std::optional<std::string> source_protection(policy::ProtectedPaths& protection, const std::string& path);
// SacredPath naming the source and what protects it.
OffloadError protected_source_error(const std::string& path, const std::string& protecting);

// The protected-destination gate for the plan's destination root (as
// opened, policy::protected_destination_opened, so that a root in a bind
// mount of or below a protected folder is refused as lying in it) and
// every entry's destination (policy::protected_destination): SacredPath naming
// the first protected one and the folder that protects it; and the held
// gate (policy::held_destination): a root or destination in or below a
// folder where a run holds files, but a tier other offloads hold, is
// refused the same way, naming that folder and its run. offload-plan
// refuses such a plan, offload-copy refuses to run it.
std::expected<void, OffloadError> check_plan_destinations(const OffloadPlan& plan,
                                                          const policy::SacredPathConfig& sacred);

// The room the plan's copies still to be made take on the destination's
// file system and what it has available to an unprivileged writer, at the
// destination root or the nearest folder above it that exists: each source
// file once however many of its names the plan holds (the later names'
// copies are links of the first one's), a sparse one by its blocks, any
// other by its length (kit::CopyRoom). A source that cannot be looked at,
// or whose destination exists already, counts nothing. The sources are
// looked at below `sources` when given (kit/beneath.h), else by their
// paths. None when the free space cannot be read.
struct TierRoom {
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  std::string measured_at;
};
std::optional<TierRoom> tier_room(const OffloadPlan& plan, kit::Beneath* sources);

// "{path} has {others} other names this plan does not name; evicting it
// would split them and free nothing": what evict refuses a source of
// several names with when the plan leaves some of them, and what the dry
// run and the plan say of it beforehand.
std::string names_left_text(const std::string& path, std::uint64_t others);

// The entries whose source is a file of several names some of which the
// plan does not name (each source once, in plan order): evict will leave
// them, and their copies, in place. The sources are looked at below
// `sources` when given (kit/beneath.h), else by their paths; one that
// cannot be looked at is left to the phases.
struct NamesLeft {
  std::size_t index = 0;  // in plan.files
  std::string entry_id;
  std::string source_path;
  std::uint64_t others = 0;  // the names the plan does not name
};
std::vector<NamesLeft> names_left_by(const OffloadPlan& plan, kit::Beneath* sources);
// "{path} has {others} other names this plan does not name, so
// offload-evict would leave it and its copy in place (evicting it would
// split its names and free nothing); a plan that names every one of them
// evicts it".
std::string names_left_note(const NamesLeft& left);

// The temporary name a copy of this entry is written under in its
// destination folder: ".vdo-{16 hex digits of the entry id}.tmp".
std::string copy_temp_name(std::string_view entry_id);

// `signer`: this machine's receipt key, which seals the journal and checks
// its seal; without one (tests) the journal is neither signed nor checked.
std::expected<OffloadCopyResult, OffloadError> execute_offload_copy(const OffloadPlan& plan,
                                                                    const std::optional<OffloadApproval>& approval,
                                                                    const std::string& journal_path,
                                                                    const policy::SacredPathConfig& sacred,
                                                                    const receipts::ReceiptSigner* signer = nullptr);

// Checks the copies made and not yet verified, and those whose entry failed
// after its copy was made (a mismatch, a refused or failed eviction): each
// becomes Verified when its source and copy hash alike, and the first that
// differs is marked Failed and ends the phase (HashMismatch). The records
// with no copy to check are named in not_copied.
std::expected<OffloadVerifyResult, OffloadError> verify_offload(const std::string& journal_path,
                                                                const policy::SacredPathConfig& sacred,
                                                                const receipts::ReceiptSigner* signer = nullptr);

// The number of files evicted in this run (0 when an earlier run evicted
// them all). Every source is checked before the first removal: a file of
// several names some of which the plan does not name is left in place with
// its copy (names_left_text) and the others are evicted; any other refusal
// stops the phase with every source in place. Either way every entry
// refused is recorded Failed and named, each on a "\n  refused: {source}:
// {why}" line, with what to do next (a plan naming every name, mending and
// evicting again, or offload-rollback): PartialFailure once a source of the
// plan is gone, else EvictRefused ("evict refused: nothing was evicted;
// ..."). A refusal or failure at a file's own removal stops the phase there
// alike.
std::expected<std::uint64_t, OffloadError> execute_offload_evict(const OffloadPlan& plan,
                                                                 const std::optional<OffloadEvictApproval>& approval,
                                                                 const std::string& journal_path,
                                                                 const policy::SacredPathConfig& sacred,
                                                                 const receipts::ReceiptSigner* signer = nullptr);

// A source gone while its record does not say an eviction was about to
// remove it (evict_started_at) was moved away by another run since (whose
// rollback puts it back there), or removed by another program: nothing is
// written in its place, the entry ends rolled back, and it is named in
// left_entries. An entry whose source folder is not reached without a link
// keeps its state (its note says why) while the others are restored; the
// rollback then fails with PartialFailure naming each ("not restored:
// {path}: ...").
std::expected<OffloadRollbackResult, OffloadError> rollback_offload(const std::string& journal_path,
                                                                    const receipts::ReceiptSigner* signer = nullptr);

}  // namespace exec::offload
