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
// - everything below a folder the program holds: a quarantine's folder or
//   an offload tier's destination root that holds a mark the program
//   honours (kit/hold_mark.h: the run's file ".vantrel-dorrik-hold", known
//   by name, content, owner and the folder it was written for), and a
//   folder named ".vantrel-quarantine", the quarantine every structure
//   style ends with (policy/builtin_styles.h), by that name alone; the
//   mark itself wherever a file of its name reads as one.
// A file that only resembles one of these is the operator's: a name of
// such a shape ("x.dorrik.lock" beside no database, ".vdo-apart-x.tmp"), a
// "journal.json" without its seal, a JSON with a key or two alike, a mark
// copied into another folder.
//
// Content is read only for the few names that may hold it (a "*.json"
// file, a "*.vorn" file, a file with a seal or a store lock beside it, a
// receipt log, the files of a suggestion run, a mark) and only its first
// bytes (a mark whole), once per file; a file is opened without following a
// link and never written. A folder is known to be held from a listing of it
// (the mark is read only when the listing holds one), or, for one file by
// its path, by a look for the mark in each folder above it (remembered per
// folder by a HeldFolderMemo). Reentrant: the functions keep nothing between
// calls, so any thread may call them at once; a HeldFolderMemo belongs to
// one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The structure styles' quarantine folder: everything below a folder of
// this name is the program's (policy/builtin_styles.h names it in a style).
inline constexpr std::string_view kStyleQuarantineFolder = ".vantrel-quarantine";

// Whether everything below a folder is the program's: the folder is named
// kStyleQuarantineFolder, or holds a mark the program honours. `names` are
// the names of its regular files (one listing's; the mark is read only when
// they hold its name), `folder` its path, `folder_fd` the folder open
// (AT_FDCWD: opened by its path).
bool is_held_folder(int folder_fd, std::string_view folder, std::span<const std::string_view> names);

// The nearest held folder at or above `path` (made absolute against the
// working folder), looked at on the disk, and what holds it: "the structure
// styles' quarantine folder", or the runs its mark names
// (kit::held_by_text). For the commands that refuse to start in one.
struct HeldPlace {
  std::string folder;
  std::string held_by;
};
std::optional<HeldPlace> held_place_of(std::string_view path);
// "{path} lies in {folder}, which the program holds ({held_by}); what it
// holds waits there for purge or rollback" ("{path} is a folder the program
// holds (...)..." for the folder itself).
std::string held_place_text(std::string_view path, const HeldPlace& place);

// Which folders lie in a held folder (at or below it), each looked at once
// for the files of one command. Belongs to one thread.
class HeldFolderMemo {
 public:
  // Whether the folder at the absolute path `folder` lies in a held folder.
  bool lies_in_held(const std::string& folder);

 private:
  std::unordered_map<std::string, bool> known_;
};

// The same as own_files_in_folder for one file by its path: whatever the
// rule needs beside it is looked up on the disk, and so is each folder above
// it (through `memo` when given). False for anything but a regular file.
bool is_own_file(const std::string& path, const OwnPlaces& places, HeldFolderMemo* memo = nullptr);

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
