// The program's own files: what it keeps for its own work and never as the
// operator's. The scan leaves them out as if they were not there, and no
// planner, route or watch proposes them, wherever they lie in the tree they
// look at. One predicate, told by names where the program chose the name
// and by content where the operator did (as the output guard knows an
// earlier output, kit/output_guard.h):
// - the signing key: "signing_key.json" in a ".config/vantrel-dorrik"
//   folder (its default place below any home), the file the environment's
//   VD_SIGNING_KEY_FILE names (the same file, by device and inode), and a
//   JSON file that opens as a key file (its five keys, "Ed25519");
// - the receipts store: everything below a folder
//   ".governance/receipts/vantrel-dorrik-execute", where `once` keeps a run
//   folder per run (its graph, reports, plan, journal and run_meta.json);
// - a suggestion run's folder: the files suggest writes there
//   (organization_suggestions.json, SUGGESTED_STRUCTURE.md, STRUCTURE.md,
//   suggested_structure_packet.json, compile_handoff_packet.json,
//   chronicle_event_packet.json) beside its receipt,
//   suggested_structure_receipt.json, which opens as one;
// - a database: a file that begins with the engine's header and is named
//   "*.vorn" or has its store lock "{database}.dorrik.lock" beside it, and
//   that store lock;
// - a journal: a file whose seal "{journal}.sig" is beside it and which
//   opens as a run or offload journal (or holds no entry yet, "[]"); the
//   seal; the lock and state log "{journal}.lock" and "{journal}.state"
//   (wherever a seal "{journal}.sig" is beside them); the receipt log
//   "{stem}.receipts.jsonl" and an offload phase's receipt
//   "{journal}.{phase}.receipt.json", each when it opens as one;
// - a plan: a "*.json" file that opens as an action, offload or route plan;
// - the transient files, by their names alone:
//   - lock files: a scan's turn ".{database name}.cli-scan.lock"
//     (flow/staged_outputs.h), a plan's "plan-{64 hex digits}.lock"
//     (exec/plan_lock.h);
//   - a scan's staged outputs, their backups and what is made for them, by
//     their exact shapes (graph/scan_promotion.h):
//     ".{name}.cli-scan-{pid}.tmp", ".bak" in place of ".tmp", the staged
//     database's store lock ".{name}.cli-scan-{pid}.tmp.dorrik.lock", and
//     the promotion record ".{name}.cli-scan-promotion";
//   - temporary files named after a random id: the durable writer's
//     ".{name}.{uuid}.tmp" (kit/atomic_write.h) and the verified copies of
//     execution and rollback, ".{name}.{op_id}.tmp" (exec/fs_ops.h);
//   - an offload's temporary copies ".vdo-{up to 16 hex digits}.tmp" and
//     tokens ".vdo-apart-{pid}-{16 hex digits}.tmp" (or, of older runs,
//     ".vdo-apart-{16 hex digits}.tmp").
// A file that only resembles one of these is the operator's: a name of
// such a shape ("x.dorrik.lock" beside no database, ".vdo-apart-x.tmp"), a
// "journal.json" without its seal, a JSON with a key or two alike.
//
// Content is read only for the few names that may hold it (a "*.json"
// file, a "*.vorn" file, a file with a seal or a store lock beside it, a
// receipt log, the files of a suggestion run) and only its first bytes,
// once per file; a file is opened without following a link and never
// written. Reentrant: the functions keep nothing between calls, so any
// thread may call them at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// The environment variable that names the signing key file, and where the
// key lies below a home when it does not (exec/receipts/keys.h reads them).
inline constexpr std::string_view kSigningKeyVariable = "VD_SIGNING_KEY_FILE";
inline constexpr std::string_view kDefaultSigningKeyPlace = ".config/vantrel-dorrik/signing_key.json";
// The receipts store below a home (flow/once.h keeps its run folders there).
inline constexpr std::string_view kReceiptsStorePlace = ".governance/receipts/vantrel-dorrik-execute";

// What the predicate takes from the environment, read once per command:
// the file VD_SIGNING_KEY_FILE names, when it is set and that file is there.
struct OwnPlaces {
  struct Identity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
  };
  std::string signing_key_name;  // the named key file's last component
  std::optional<Identity> signing_key;

  static OwnPlaces from_environment();
};

// Which of the regular files of one folder are the program's own. `names`
// are the names of every regular file the folder holds (what one listing
// of it gave), `folder` its path as the caller names it, and `folder_fd` the
// folder open (AT_FDCWD: `folder` is opened by its path), through which the
// few candidates' first bytes are read. Returns the indexes into `names` of
// the files that are, in increasing order.
std::vector<std::size_t> own_files_in_folder(int folder_fd, std::string_view folder,
                                             std::span<const std::string_view> names, const OwnPlaces& places);

// The same for one file by its path: whatever the rule needs beside it is
// looked up on the disk. False for anything but a regular file.
bool is_own_file(const std::string& path, const OwnPlaces& places);

// True when a file's name (its last component) has one of the transient
// shapes above, which need no look at what is beside it.
bool is_own_transient_name(std::string_view name);

// The names a scan keeps beside an output NAME (graph/scan_promotion.h
// gives their shapes), and what each is for.
enum class ScanFileRole {
  Staged,           // a staged output
  StagedStoreLock,  // the store lock of a staged database
  WriterTemp,       // the durable writer's temporary file for a staged output
  Backup,           // a replaced output's second name
  TurnLock,         // a scan turn
  Record,           // a promotion record, or the writer's temporary file for one
};

struct ScanFileName {
  ScanFileRole role = ScanFileRole::Staged;
  pid_t pid = 0;  // the process in the name (none for a turn lock or a record)
};

// Which of a scan's names `entry` (a last component) is for the output
// whose NAME is `base`, exactly; nothing for any other name. The one
// reading of those names: is_own_transient_name uses it too.
std::optional<ScanFileName> scan_file_name_of(std::string_view base, std::string_view entry);

}  // namespace kit
