// The mark of a folder the program holds files in for its runs: a
// quarantine's folder, while a run's files are in it, and an offload tier's
// destination root, while its run's copies wait there for evict or
// offload-rollback. The files a run put there are the program's own
// (kit/own_files.h) while the run keeps them: the scan leaves them out, no
// planner, route or watch proposes them, and simulate and execute refuse
// them as sources. Nothing else in the folder is hidden: a tier that also
// holds the operator's archive keeps it theirs.
//
// The mark is the file ".vantrel-dorrik-hold" in the folder: a JSON record
// of the folder it was written for (its path, device and inode), of the runs
// that hold it (their kind, plan and journal, and the files each put there,
// as paths below the folder) and of the folders those runs made there
// ("." the folder itself, ".." the one above it, "a/b" one below it),
// written through the durable writer (kit/atomic_write.h) into the folder
// the run opened, mode 0600. A mark is changed only under its lock, the
// empty file ".vantrel-dorrik-hold.lock" beside it (an exclusive flock,
// taken again when the file was removed meanwhile), so two runs sharing a
// folder never lose each other's change; the lock file goes with the mark.
// A change waits for the lock at most kHoldLockWait, saying once (on
// standard error, kit::notice) that it waits and for which process; a lock that is a
// link, a FIFO, a folder or anything but a regular file, or one still held
// at the end of the wait, fails the change, naming the mark and its lock and
// what to do. The writer's temporary files a killed change left beside the
// mark are removed by the next change, and a lock file a killed change left
// without a mark by the next change or release.
//
// A run is named in the mark from before it puts its first file there (a
// run joins with no file), and each file once it is there (hold_folder
// after the move or copy), never before: a file whose move failed is never
// named, and a run that stops leaves named only what it placed. A run that
// joined keeps the folder: the folders runs made there go only with the last
// run (settle_hold, when the mark goes), so a run never finds a folder it
// was about to use removed under it. The mark names a run's files in
// batches; between them, and for a run killed or stopped before it named
// any, its journal's word stands for the mark's: what the journal records
// placed there, and what it records on its way in that is still the very
// file the run took (RunWord::unnamed, RunWord::arriving), is held as if
// the mark named it. So, on the journal's word alone, are the names a run's
// steps leave files under for a while (RunWord::passing: a copy on its way
// in, a file set aside as it leaves) and the file a move from another file
// system set aside beside its old name before that name went
// (RunWord::Arriving::set_aside): a walk that knows the run leaves them out
// as the run's and names them with it (kit/own_files.h).
//
// A file is named with the very file the run put there: its device and
// inode, and its size and modification time as they were right after it
// was placed ("{device}:{inode}:{size}:{modified ns}"; a mark of an earlier
// build records "{device}:{inode}"). A new file given the same inode once
// the held one was deleted, or the held file written to since, is not that
// file: it is the operator's, counted by every scan, and a settle lets go
// of it.
//
// A mark hides files only on the word of its runs' journals. The mark itself
// is honoured only when all of this holds:
// - it is a regular file (never a link) of at most kLongestMark bytes,
//   read through the one reader of kept files (kit/file_read.h);
// - its owner is the user running the command, and nobody else may write it
//   (no group or other write bit): a mark of another user hides nothing of
//   this user's, and no run of this user replaces it;
// - it reads whole as the record, naming at least one run;
// - it was written for this very folder: the folder's inode, and its device
//   or its path, are the ones it records. A copy of a marked folder (a
//   backup, a home restored elsewhere) is another folder, so the mark copied
//   with it holds nothing there.
// Then each run it names with files is judged by the process's HoldJudge
// (set_hold_judge; the program's is exec/hold_judge.h: the run's sealed
// journal, this user's, its seal verified under this user's signing key,
// records each file the mark names as put in this very folder by this run).
// A run the judge doubts holds nothing, and the doubt is kept for the scan to
// name; of a run it believes, a file is held while the journal has it there
// and it is the very file the run put there (as the journal recorded it),
// whether the mark names it yet or not. Without a judge no mark holds
// anything. A change
// writes the run it changes with the files put there and its journal's
// digest, signed by the process's HoldSigner (the program's signs with this
// user's key), so that a judge may take a journal still that text on its
// seal's word.
//
// A mark only ever hides: nothing is moved or deleted on its word (purge and
// rollback go by the sealed journal alone). A run's files leave the mark
// as its rollback, purge, evict or offload-rollback takes them
// (settle_hold); a run without files left leaves it; the mark and its lock
// go once no run is left, whoever made the folder, and with them the
// folders the runs made there that are empty. Every change also drops the
// runs whose journal is gone.
//
// Thread rules: free functions; reading a mark is reentrant; the judge is
// set once, before any thread reads a mark, and called from any thread;
// changes of one folder's mark from any threads or processes take turns
// under its lock.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kit {

inline constexpr std::string_view kHoldMarkName = ".vantrel-dorrik-hold";
// The lock a change of the mark is made under, beside it.
inline constexpr std::string_view kHoldLockName = ".vantrel-dorrik-hold.lock";
// The largest mark read or written: quarantines of about half a million
// files in all, as a deduplication of a large disk makes, each named with
// the file put there (some 120 bytes a file). A mark larger than this is
// doubted before a byte of it is read.
inline constexpr std::uint64_t kLongestMark = std::uint64_t{96} << 20;
// How long a change waits for another one of the same mark.
inline constexpr std::chrono::seconds kHoldLockWait{15};

enum class HoldKind { Quarantine, Offload };

// One run that holds files in the folder.
struct HoldRun {
  HoldKind kind = HoldKind::Quarantine;
  std::string plan_id;
  std::string journal;  // the run's journal (hold_folder makes it absolute)
  // The files the run put there, each a path below the folder ("a/b.txt").
  std::vector<std::string> files;
  // Of each file, in order, the very file the run put there as its journal
  // records it (placed_text), "" where it records none; none at all for a
  // mark of an earlier build.
  std::vector<std::string> placed;
  // What the run's journal said when the mark was last changed for it: the
  // digest of the journal text its seal records, and this user's signature
  // (hex) over the run as the mark records it (hold_run_body), made by the
  // process's HoldSigner; both empty when there was none. A journal still
  // the text of that digest (sealed, nothing pending beside it) bears the
  // run out without being read again (exec/hold_judge.h).
  std::string journal_blake3;
  std::string signature;
};

struct HoldMark {
  // The record's first member, which tells it apart; a sentence for whoever
  // opens the file.
  std::string note;
  std::string folder;  // the folder's path when it was marked
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::vector<HoldRun> runs;
  // The folders the runs made, relative to the folder: "." the folder
  // itself, ".." (and "../..") those above it, "a/b" those below it.
  std::vector<std::string> made;
};

// A file by its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The very file a run put in a folder: its device and inode, and, where
// they were recorded (not by an earlier build), its size and modification
// time (nanoseconds since the epoch) right after it was placed.
struct PlacedFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified;
  bool operator==(const PlacedFile&) const = default;
};

// The file whose status is `st`, as a PlacedFile (all four recorded).
PlacedFile placed_file_of(const struct stat& st);

// The folder a judge is asked about: its path as the caller names it, and
// the folder itself.
struct MarkedFolder {
  std::string_view path;
  FileIdentity identity;
};

// What a run's journal says of what a mark names for it.
struct RunWord {
  // Why the journal does not bear the run out, naming the journal: then the
  // run holds nothing. None when it does.
  std::optional<std::string> doubt;
  // Where it does: for each of the run's files, in order, whether the
  // journal has it there now, and the file the run put there when the
  // journal recorded which.
  struct Placed {
    bool there = false;
    std::optional<PlacedFile> file;
  };
  std::vector<Placed> files;
  // Beside the files the mark names: the files the journal records the run
  // put there that the mark does not name (yet: the run names them at its
  // next settle, or was cut short before it did), as paths below the
  // folder, each the very file put there. Only a file the journal records
  // by what it is; a path the mark names too is left to the mark's word.
  struct Unnamed {
    std::string path;
    PlacedFile file;
  };
  std::vector<Unnamed> unnamed;
  // The files the journal records only as on their way in (a move begun
  // and not recorded done, as a run killed or stopped mid-batch leaves it),
  // with the file the run took: its device, inode, size and modification
  // time as the run found it, and its content's digest (lower-case hex
  // BLAKE3). A file at the path is the run's while it is that very file
  // (moved by a rename: the same inode, size and time) or, put there from
  // another file system, a copy of it (the same size and time, and that
  // content); anything else there is the operator's.
  // Moved from another file system, the file the run took is set aside
  // beside its old name once its copy is in the folder, and its name aside
  // goes last (exec::fsops::LosingName): `set_aside` is that name, a whole
  // path ("" where the journal does not say), where a run cut short in
  // between leaves it, the very file it took, until its rollback puts it
  // back.
  struct Arriving {
    std::string path;
    PlacedFile found;
    std::string content;
    std::string set_aside = {};
  };
  std::vector<Arriving> arriving;
  // The names the run's steps give its files for a while below the folder,
  // as paths below it: a copy on its way in before it takes its name, a file
  // set aside as it leaves (a purge's, a rollback's). Whatever is at such a
  // name is the run's (the names carry what the journal records of the
  // step, its op id), where a step cut short leaves it until the run's
  // rollback or purge takes it.
  std::vector<std::string> passing;
  // Where the journal records a file of the run on its way into the folder
  // or put there (its move begun, or done and not purged), as paths below
  // the folder, whatever is there: held only as the mark and `unnamed` and
  // `arriving` say, but never the operator's in a quarantine the run shares
  // (policy::quarantine_folder_refusal), where a file arrives as it is
  // looked at.
  std::vector<std::string> placing;
};

// The judgement of a run named by an honoured mark of the folder (a run
// that joined with no file yet included: its doubt is said nowhere).
using HoldJudge = std::function<RunWord(const HoldRun& run, const MarkedFolder& folder)>;

// Sets the judge every later reading of a mark asks (none: no mark holds
// anything). The front end sets the program's at start.
void set_hold_judge(HoldJudge judge);

// What a change of a mark signs a run it writes with: the signature (hex)
// of the text hold_run_body gives, "" when it cannot sign (no key).
using HoldSigner = std::function<std::string(std::string_view body)>;
// Sets the signer every later change of a mark asks (none: runs are written
// unsigned, and judged by their journals alone). Set with the judge.
void set_hold_signer(HoldSigner signer);

// The text a run's signature covers: its kind, plan, journal, journal
// digest, the folder it was written for (its device and inode) and each
// file with the file put there.
std::string hold_run_body(const HoldRun& run, const FileIdentity& folder);

// "{device}:{inode}:{size}:{modified}" ("{device}:{inode}" when size and
// time are not known), and back: both forms are read (none for "" or
// anything else).
std::string placed_text(const PlacedFile& file);
std::optional<PlacedFile> placed_file(std::string_view text);

// The record a mark's text holds; nothing for any other text.
std::optional<HoldMark> parse_hold_mark(std::string_view text);

// Whether the regular file `name` of the open folder reads as a mark (its
// first member, honoured or not): a file of the program's, never the
// operator's. Only the file's first bytes are read.
bool reads_as_hold_mark(int folder_fd, std::string_view name);

// The mark of the open folder `folder_fd`, when it is honoured by the rules
// above (its runs as it names them, judged or not); `folder` is the
// folder's path as the caller names it.
std::optional<HoldMark> honoured_hold_mark(int folder_fd, std::string_view folder);

// One file the believed runs of a folder hold: the run that names it (the
// first one), and the file that run put there when its journal says.
struct HeldFile {
  std::size_t run = 0;
  std::optional<PlacedFile> placed;
};

// Whether the file whose status is `st` (not followed) is the one `placed`
// names: a regular file, the very file the run put there when that is
// known (its device and inode, and its size and modification time where
// they were recorded).
bool is_placed_file(const std::optional<PlacedFile>& placed, const struct stat& st);
inline bool is_held_file(const HeldFile& held, const struct stat& st) { return is_placed_file(held.placed, st); }

// Where a copy of a file a run recorded counts as that file.
enum class CopiesCount {
  kOnAnotherFileSystem,  // only there: on the file system it lay on, a rename alone puts that file at a name
  kAnywhere,             // wherever it lies (what a run's own copies and marks are told by)
};

// Whether the regular file `name` of the open folder `folder_fd` (its last
// name not followed) is one of `files` as a run recorded them, or a whole
// copy of one: the very file (is_placed_file), or a file of the size and
// modification time one of them records (both recorded) holding `content`
// (lower-case hex BLAKE3; none: no copy counts), read through the file
// opened, which with kOnAnotherFileSystem lies on another device than the
// file it copies. The one rule of what the program takes for a file a run
// took or placed once it is no longer at its first name: a file on its way
// into a folder (RunWord::arriving), and whatever lies at the names a run's
// steps give a file for a while (exec::executor::runs_own_at, the offload's
// evict). The file as it was looked at (a change while its content was read
// makes it another), or none: anything else there came otherwise.
std::optional<PlacedFile> file_or_copy_at(int folder_fd, const std::string& name, std::span<const PlacedFile> files,
                                          std::string_view content, CopiesCount copies);

// What the mark of a folder holds now: the runs its judge believes and the
// files their journals have there (those the mark names, and those the
// journal records placed or arriving that it does not name yet), each with
// the run that holds it; their passing names there and the files they set
// aside elsewhere (a run with such names and no file there is among the
// runs); and
// why the mark, or a run it names, holds nothing ("that ..." clauses:
// "that was written for another folder", "that its journal does not bear
// out: {judge's doubt}"), for the scan to say.
struct FolderHold {
  std::vector<HoldRun> runs;
  std::unordered_map<std::string, HeldFile> files;  // path below the folder
  std::vector<std::string> doubts;
  // The files the believed runs are putting there, or put there
  // (RunWord::placing).
  std::unordered_set<std::string> placing;
  // The believed runs' passing names below the folder (RunWord::passing),
  // each with the run whose it is (an index into `runs`).
  std::unordered_map<std::string, std::size_t> passing;
  // The files the believed runs set aside beside their old names as they
  // moved them into the folder from another file system (RunWord::Arriving::
  // set_aside): the whole path, the very file the run took, and the run.
  struct SetAside {
    std::string path;
    PlacedFile file;
    std::size_t run = 0;
  };
  std::vector<SetAside> set_aside;
};
// Nothing when the folder holds no file reading as a mark, or a mark that
// names no run with files.
std::optional<FolderHold> folder_hold(int folder_fd, std::string_view folder);

// Of `hold`, the runs with a file there now (a file it holds, reached
// without following a link, the very file put there), in order.
std::vector<std::size_t> runs_with_files_there(int folder_fd, const FolderHold& hold);

// What holds a folder, for a message: "the quarantine of journal J", "the
// offload of journal J", joined with ", " for several runs.
std::string held_by_text(const std::vector<HoldRun>& runs);

// Why a change of a mark failed. kFolderGone: the folder was removed since
// it was opened (another run's end took it): the caller opens or makes it
// again and tries once more.
struct HoldError {
  enum class Kind { kFolderGone, kNotAMark, kLock, kOther };
  Kind kind = Kind::kOther;
  std::string text;
  int error_number = 0;  // kOther: the system's, when the mark could not be written (ENOSPC: the disk is full)
};

// Records `run` (kind, plan, journal, the files it has put there with the
// files put there, and its journal's digest) in the mark
// of the open folder `folder_fd` (named `folder`), with `made`, the folders
// it made there (relative as HoldMark::made; none: ignored), under the
// mark's lock: a mark is written when there is none, or when the one there
// is this user's but not honoured here (copied from elsewhere); a run named
// already gets the files it did not name yet (and the digest given, when
// one is); a run with no file joins the mark. The run written is signed
// (HoldSigner). Nothing is written when nothing changes. A file at the mark's name
// that does not read as a mark (or is no regular file), or another user's
// mark, is never replaced, and the run is refused: "{folder}/
// .vantrel-dorrik-hold is not the program's mark (...); move it out of the
// way" (kNotAMark). The lock's failures (kLock) name the mark and the lock
// and say what to do; others: "mark {folder}: {reason}".
std::expected<void, HoldError> hold_folder(int folder_fd, std::string_view folder, const HoldRun& run,
                                           const std::vector<std::string>& made = {});

// Whether a change of the folder's mark can be made now: its lock taken and
// let go again, and the mark there (if any) one a change may replace. The
// failures of hold_folder, changing nothing but, with `make_lock`, the
// lock file made beside a mark that has none (a dry run passes false: a
// missing lock is then only looked at, as a change would make it).
std::expected<void, HoldError> check_hold_changeable(int folder_fd, std::string_view folder, bool make_lock = true);

// What a settle left: whether the mark went with its last run, and then the
// folders the runs made at and above the folder (the folder first, then
// those above it, as absolute paths lexically below and above `folder`),
// which the caller removes when empty (the empty ones below it went with
// the mark, under its lock).
struct HoldLeft {
  bool gone = false;
  std::vector<std::string> made_above;
};

// Under the mark's lock: the run of `run`'s kind and plan whose journal is
// `run.journal` (the same file) keeps of the files it names only those
// `run.files` lists (the ones its journal says it still has there: a copy
// missing from its place stays named while its journal expects it, held
// again once it is put back, and its folders stay for it) and that are not
// another file by now (a file at the name that is not the very file the run
// put there, as it records it, is the operator's); a run left
// without files leaves the mark, and the mark and its lock go once no run
// is left, with the empty folders the runs made below the folder (`made`,
// absolute paths the caller's run made, counts as named by the mark too).
// Runs whose journal is gone leave it too. Nothing but the writer's
// temporary files and a lone lock file a killed change left is touched when
// the folder holds no honoured mark (`gone` is then true, with `made`'s
// folders at and above the folder to remove). Failures as hold_folder's,
// "release {folder}: {reason}" for the others.
std::expected<HoldLeft, HoldError> settle_hold(int folder_fd, std::string_view folder, const HoldRun& run,
                                               const std::vector<std::string>& made = {});

// For a quarantine made below a folder runs hold (a quarantine nested in
// another's), the folders the nearest such folder above `folder` (an
// absolute path) records that runs made at and above it, as absolute paths:
// the nested run records them as made too, so that whichever run ends last
// takes them. Only a mark holding a run its journal bears out is asked.
std::vector<std::string> made_above_held_folder(std::string_view folder);

// Adds `made` (absolute paths, as hold_folder takes them) to the folders the
// honoured mark of the open folder records runs made, under its lock: a
// folder a run that ended could not remove, because another run still
// keeps files in it or has just joined it, goes with that run then. A
// change under way (its lock there, its mark not yet) is waited for. True
// when the mark records them; false when there is no mark (a lock found
// with none goes, as a release takes a lone lock: a run that made it to
// join takes a new one, or finds the folder gone).
std::expected<bool, HoldError> record_made(int folder_fd, std::string_view folder,
                                           const std::vector<std::string>& made);

}  // namespace kit
