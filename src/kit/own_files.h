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
//   opens as a run or offload journal (or holds no entry yet, "[]"), and
//   one with its lock "{journal}.lock" beside it (a run writing its journal
//   before its seal); the seal; the lock and state log "{journal}.lock" and
//   "{journal}.state" (wherever a seal "{journal}.sig" is beside them, or
//   the journal itself); the receipt log
//   "{stem}.receipts.jsonl" and an offload phase's receipt
//   "{journal}.{phase}.receipt.json", each when it opens as one;
// - a plan: a "*.json" file that opens as an action, offload or route plan;
// - the passing files (is_own_transient_name gives their shapes), by their
//   names alone:
//   - lock files: a scan's turn ".{database name}.cli-scan.lock"
//     (flow/staged_outputs.h), a plan's "plan-{64 hex digits}.lock"
//     (exec/plan_lock.h);
//   - a scan's staged outputs, their backups and what is made for them, by
//     their exact shapes (graph/scan_promotion.h):
//     ".{name}.cli-scan-{pid}.tmp", ".bak" in place of ".tmp", the staged
//     database's store lock ".{name}.cli-scan-{pid}.tmp.dorrik.lock", the
//     promotion record ".{name}.cli-scan-promotion", and the durable
//     writer's temporary files for them;
//   - what a change of a folder's mark killed as it wrote left beside the
//     mark, ".{mark}.{uuid}.tmp" (kit/hold_mark.h), where a file beside it
//     reads as a mark (its next change removes it);
//   - and, in the receipts store, any of the shapes below;
// - the temporary files named after a random id or tag, only on a word
//   that they are the program's: the durable writer's ".{name}.{uuid}.tmp"
//   (kit/atomic_write.h), the verified copies of execution and rollback and
//   the files they set aside as they go, ".{name}.{op_id}.tmp"
//   (exec/fs_ops.h), an offload's temporary copies ".vdo-{up to 16 hex
//   digits}.tmp" and tokens ".vdo-apart-{pid}-{16 hex digits}.tmp" (or, of
//   older runs, ".vdo-apart-{16 hex digits}.tmp"), and the name an
//   eviction sets a source aside under (and offload-rollback's copy home
//   takes on its way) ".{name}.vdo-{up to 16 hex digits}.tmp". The word is a
//   run's journal (below: the names a run the walk knows gives its files for
//   a while in its folder, and the original a move from another file system
//   set aside beside its old name, while it is the very file the run took),
//   the file's own time: one written to less than kFreshPassingSeconds ago
//   may be one a command of the program is writing now, and is left out
//   until it is older; or its old name beside it (the "{name}" of
//   ".{name}.{id}.tmp"): free, or a second name of that very file, it is
//   what a run cut short left as it moved the file, whose journal a walk
//   need not meet (a move onto another file system sets the original aside
//   there, an eviction too, a rollback puts its copy home at such a name and
//   keeps it as a second name of the file back at its place until it is
//   done), and it is left out while it is so, for that run's rollback to
//   take, so that no plan, route or watch moves it
//   apart from the run. Any other file of such a name is the operator's, and
//   scanned as any file.
// - the files a run holds in a folder (kit/hold_mark.h): those the
//   honoured mark ".vantrel-dorrik-hold" of a quarantine's folder or an
//   offload tier's destination root names for a run whose sealed journal
//   bears them out (the process's HoldJudge), and those that journal
//   records the run put there or is putting there since the mark last
//   named its files (a run still going, or cut short), each while it is
//   the very file the run put there, and nothing else there (a tier's
//   other files stay the operator's); what lies at the run's passing names
//   below the folder (FolderHold::passing); the files the run set aside
//   beside their old names wherever the walk meets them, while each is the
//   very file the run took (FolderHold::set_aside: a walk that meets one
//   before the mark that tells of its run asks again once it is done,
//   HeldFiles::claims_set_aside); the mark
//   itself wherever a file of its name reads as one, and its lock
//   ".vantrel-dorrik-hold.lock" wherever it is an empty file;
// - everything below a folder named ".vantrel-quarantine", the quarantine
//   every structure style ends with (policy/builtin_styles.h), by that name
//   alone;
// - the scan's outputs, by their content: a summary (a "*.md" file opening
//   with the summary's heading), statistics and a JSON report (a "*.json"
//   file opening with their keys) and an HTML report (a "*.html" file
//   carrying the report's marker).
// Every file of a passing shape that a walk leaves out is counted and named
// (HeldFiles::tallies, Passing): a scan leaves out none of them without a
// word, but the files of its own outputs as it writes them.
// A file that only resembles one of these is the operator's: a name of
// such a shape ("x.dorrik.lock" beside no database, ".vdo-apart-x.tmp"), a
// "journal.json" without its seal, a JSON with a key or two alike, a mark
// copied into another folder.
//
// Content is read only for the few names that may hold it (a "*.json",
// "*.md" or "*.html" file, a "*.vorn" file, a file with a seal or a store
// lock beside it, a receipt log, the files of a suggestion run, a mark) and
// only its first bytes (a mark's whole when its folder's hold is read),
// once per file; a file is opened
// without following a link and never written. What a folder's mark holds is
// read when a walk's listing of the folder holds the mark (HeldFiles, which
// the walk's folders below it ask), or, for one file by its path, by a look
// for the mark in each folder above it (remembered per folder by a
// HeldFolderMemo). Reentrant: the functions keep nothing between calls, so
// any thread may call them at once; a HeldFiles may be shared by the threads
// of one walk; a HeldFolderMemo belongs to one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/hold_mark.h"
#include "kit/mutex.h"
#include "kit/thread_annotations.h"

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

// How long a file of a passing shape that no run the walk knows claims is
// taken for one a command of the program may be writing now, from its last
// change (its modification time, which every write moves, on either side of
// the clock: a file system with a clock of its own).
inline constexpr std::int64_t kFreshPassingSeconds = 600;

// Why a walk left out files of a passing shape (is_own_transient_name).
enum class Passing {
  kNone,      // no such files: a held folder, a doubt, a folder left out whole
  kByName,    // the program's by their names alone (a scan's staging, a plan's lock, a mark's leftover)
  kFresh,     // written to less than kFreshPassingSeconds ago: a command may be writing them now
  kRunsOwn,   // at a passing name of a run the walk knows, below its folder (FolderHold::passing)
  kSetAside,  // set aside by a run the walk knows beside their old names (FolderHold::set_aside)
  kBesideFreeName,  // beside an old name that is free, or a second name of the file there (a run cut short)
};

// The files the runs hold in the folders of one walk (kit/hold_mark.h), and
// how many of them each held folder gave, with their bytes; and the files
// of a passing shape the walk left out (own_files_in_folder counts them
// here), with their bytes and paths. A walk that lists each folder before
// the folders below it asks held_in for every folder it lists; the folders
// above its root are given by seed_above. Any thread of the walk may call
// it.
class HeldFiles {
 public:
  HeldFiles();
  ~HeldFiles();
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;

  // What the folders above `root` (an absolute path), not `root` itself,
  // hold, for a walk that starts there.
  void seed_above(std::string_view root);
  // Which of `names` (the regular files of one listing of `folder`, open
  // as `folder_fd`, AT_FDCWD: opened by its path) a run holds: the folder's
  // own mark, read when `names` hold its name, and those of the folders
  // above it met before. Returns indexes into `names`, increasing; each
  // file counted once, its size read without following a link.
  std::vector<std::size_t> held_in(int folder_fd, std::string_view folder, std::span<const std::string_view> names);
  // Whether the file `name` of `folder` (a folder held_in was asked about)
  // is one a believed run of a folder at or above it is putting there, or
  // put there (kit::FolderHold::placing): held or not, no file of the
  // operator's.
  bool is_placing(std::string_view folder, std::string_view name) const;
  // Whether the regular file `name` of `folder` (as the walk named it),
  // which is the file `file` (placed_file_of its status), is a file a run
  // the walk knows set aside (FolderHold::set_aside: the very file it took,
  // at the name it gave it): counted as left out when it is. A walk asks as
  // it meets such a file, and once it is done again for each file of a
  // passing shape it kept, met before the mark that tells of its run.
  bool claims_set_aside(std::string_view folder, std::string_view name, const PlacedFile& file);
  // Counts the regular file `name` of `folder`, whose status is `st`, as
  // left out for `why` (kByName or kFresh).
  void left_out_passing(Passing why, std::string_view folder, std::string_view name, const struct stat& st);

  // The folder `folder` (open as `folder_fd`), which the walk leaves out
  // whole (the structure styles' quarantine folder): every regular file
  // below it, at any depth, is counted with its bytes, no link followed
  // (a folder below it that cannot be read is passed over), and the folder
  // is named among the tallies.
  void left_out_whole(int folder_fd, std::string_view folder);

  // What one held folder made a walk leave out: its path as the walk named
  // it, what holds it (kit::held_by_text of the runs whose files were met),
  // the files and their bytes. Or, with `doubt` set (and nothing counted),
  // a mark the walk met that holds nothing, or a run of it that holds
  // nothing, and why (a "that ..." clause, FolderHold::doubts). Or, with
  // `whole` set, a folder left out whole (left_out_whole), held by the
  // structure styles' quarantine folder, and what lies below it. Or, with
  // `passing` set (and no folder), files of a passing shape left out for
  // that reason, anywhere in the walk: their count, bytes and the first
  // kNamedPassing of their paths as the walk named them, in path order; for
  // a run's (kRunsOwn, kSetAside) what holds them (held_by_text of that one
  // run) and its journal.
  struct Tally {
    std::string folder;
    std::string held_by;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::string doubt;
    bool whole = false;
    Passing passing = Passing::kNone;
    std::string journal = {};
    std::vector<std::string> paths = {};
  };
  static constexpr std::size_t kNamedPassing = 5;
  // Every held folder that held a file the walk met, in the order met, each
  // followed by the doubts of its mark; every doubted mark met; then every
  // folder left out whole that holds a file, by its path; then the files of
  // a passing shape: what the runs set aside, then what lies at their
  // passing names, a tally per run by its journal, then those beside their
  // free old names, then those left out by their names, then the fresh
  // ones. A file counted fresh or beside its free old name that a run the
  // walk came to know set aside is counted as that run's.
  std::vector<Tally> tallies() const;

 private:
  struct Hold;
  // One left-out file of a passing shape, as counted: why, its path as the
  // walk named it, the file, and the run whose it is (kRunsOwn, kSetAside).
  struct PassingFile {
    Passing why = Passing::kNone;
    std::string path;
    PlacedFile file;
    std::string held_by;
    std::string journal;
  };
  // A file a run set aside, as the walk's holds tell of it: its name aside,
  // the very file, and the run.
  struct SetAsideFile {
    std::string name;
    PlacedFile file;
    std::string held_by;
    std::string journal;
  };
  void add(std::string folder, FolderHold hold);
  const SetAsideFile* set_aside_of(std::string_view name, const PlacedFile& file) const VD_REQUIRES(mutex_);
  mutable Mutex mutex_;
  std::vector<std::unique_ptr<Hold>> holds_ VD_GUARDED_BY(mutex_);
  std::vector<Tally> wholes_ VD_GUARDED_BY(mutex_);
  std::vector<PassingFile> passing_ VD_GUARDED_BY(mutex_);
  std::unordered_multimap<std::uint64_t, SetAsideFile> set_aside_ VD_GUARDED_BY(mutex_);  // by inode
  std::atomic<bool> any_{false};
};

// Which of the regular files of one folder are the program's own. `names`
// are the names of every regular file the folder holds (what one listing
// of it gave), `folder` its path as the caller names it, and `folder_fd` the
// folder open (AT_FDCWD: `folder` is opened by its path), through which the
// few candidates' first bytes are read; `held` the files the walk's runs
// hold (held_in), where the files of a passing shape left out are counted.
// `quiet`: indexes into `names`, increasing, of files the caller leaves out
// on its own (a scan's outputs as it writes them): returned as its own,
// neither judged nor counted. Returns the indexes into `names` of the files
// that are, in increasing order.
std::vector<std::size_t> own_files_in_folder(int folder_fd, std::string_view folder,
                                             std::span<const std::string_view> names, const OwnPlaces& places,
                                             HeldFiles& held, std::span<const std::size_t> quiet = {});

// The structure styles' quarantine folder: everything below a folder of
// this name is the program's (policy/builtin_styles.h names it in a style).
inline constexpr std::string_view kStyleQuarantineFolder = ".vantrel-quarantine";

// Whether `folder` (a path) is named kStyleQuarantineFolder: a walk leaves
// it out whole (and names it, HeldFiles::left_out_whole).
bool is_style_quarantine(std::string_view folder);
// What holds such a folder, in the words of HeldPlace::held_by and
// HeldFiles::Tally::held_by.
inline constexpr std::string_view kStyleQuarantineHolder = "the structure styles' quarantine folder";

// The nearest folder at or above `path` (made absolute against the working
// folder) that is held, looked at on the disk: the structure styles'
// quarantine folder, or a folder where a run its journal bears out has a file now
// (kit::runs_with_files_there); and what holds it: "the structure styles'
// quarantine folder", or those runs (kit::held_by_text). For the commands
// that refuse to start in one, and the destinations nothing is planned
// into.
struct HeldPlace {
  std::string folder;
  std::string held_by;
  bool quarantine = false;  // a quarantine run (or the styles' quarantine) holds it
  bool offload = false;     // an offload run holds it
};
std::optional<HeldPlace> held_place_of(std::string_view path);
// "{path} lies in {folder}, which the program holds for {held_by} while
// that run has files there" ("{path} is a folder the program holds for
// ..." for the folder itself; "... while those runs have files there" for
// several).
std::string held_place_text(std::string_view path, const HeldPlace& place);

// What the runs hold in the folders above files and folders asked about one
// after another, each folder's mark read once. Belongs to one thread.
class HeldFolderMemo {
 public:
  HeldFolderMemo();
  ~HeldFolderMemo();
  HeldFolderMemo(HeldFolderMemo&&) noexcept;
  HeldFolderMemo& operator=(HeldFolderMemo&&) noexcept;

  // Whether a run holds the file at the absolute path `path` (its folder
  // or a folder above it names it).
  bool holds(const std::string& path);
  // held_place_of for the absolute path `path`.
  std::optional<HeldPlace> place_of(const std::string& path);

 private:
  struct Known;
  Known& known(const std::string& folder);
  std::unordered_map<std::string, std::unique_ptr<Known>> known_;
};

// The same as own_files_in_folder for one file by its path: whatever the
// rule needs beside it is looked up on the disk, and so is each folder above
// it (through `memo` when given). False for anything but a regular file. A
// file a run set aside beside its old name is known as the run's only to a
// walk that met the run's mark (HeldFiles::claims_set_aside).
bool is_own_file(const std::string& path, const OwnPlaces& places, HeldFolderMemo* memo = nullptr);

// True when a file's name (its last component) has one of the passing
// shapes above, which need no look at what is beside it: the program's by
// the name alone, or only on a word that it is (is_own_passing_name).
bool is_own_transient_name(std::string_view name);
// True when it has one of the shapes that are the program's by the name
// alone: a scan's staging, a plan's lock.
bool is_own_passing_name(std::string_view name);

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
