// The mark of a folder the program holds files in for its runs: a
// quarantine's folder, from the first run that moves a file into it, and an
// offload tier's destination root, from offload-copy until offload-evict or
// offload-rollback ends the run. The files a run put there are the
// program's own (kit/own_files.h) while the run lasts: the scan leaves them
// out, no planner, route or watch proposes them, and simulate and execute
// refuse them as sources. Nothing else in the folder is hidden: a tier that
// also holds the operator's archive keeps it theirs.
//
// The mark is the file ".vantrel-dorrik-hold" in the folder: a JSON record
// of the folder it was written for (its path, device and inode) and of the
// runs that hold it (their kind, plan and journal, and the files each put
// there, as paths below the folder), written through the durable writer
// (kit/atomic_write.h) into the folder the run opened, mode 0600. A mark is
// changed only under its lock, the empty file ".vantrel-dorrik-hold.lock"
// beside it (an exclusive flock, taken again when the file was removed
// meanwhile), so two runs sharing a folder never lose each other's change;
// the lock file goes with the mark. The writer's temporary files a killed
// change left beside the mark are removed by the next change, and a lock
// file a killed change left without a mark by the next change or release.
//
// A mark is the program's, and honoured, only when all of this holds:
// - it is a regular file (never a link) of at most 64 MiB;
// - its owner is the user running the command, root, or the folder's owner,
//   and nobody else may write it (no group or other write bit);
// - it reads whole as the record, naming at least one run;
// - it was written for this very folder: the folder's inode, and its device
//   or its path, are the ones it records. A copy of a marked folder (a
//   backup, a home restored elsewhere) is another folder, so the mark copied
//   with it holds nothing there.
// Of an honoured mark, a run holds anything only while it lasts: its journal
// is there (a regular file with its seal "{journal}.sig" beside it, and
// what it holds opens as a run or offload journal). A run names only the
// files it put there, and holds those of them that are there: a folder is
// held while a run that lasts has a file in it (held_place_of,
// kit/own_files.h), and a mark whose runs have no file left, or whose
// journals are gone, hides nothing.
//
// A mark only ever hides: nothing is moved or deleted on its word (purge and
// rollback go by the sealed journal alone). A run's files leave the mark
// as its rollback, purge, evict or offload-rollback takes them
// (settle_hold); a run without files left leaves it; the mark and its lock
// go once no run is left, whoever made the folder. Every change also drops
// the runs whose journal is gone.
//
// Thread rules: free functions without state; reading a mark is reentrant;
// changes of one folder's mark from any threads or processes take turns
// under its lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kit {

inline constexpr std::string_view kHoldMarkName = ".vantrel-dorrik-hold";
// The lock a change of the mark is made under, beside it.
inline constexpr std::string_view kHoldLockName = ".vantrel-dorrik-hold.lock";

enum class HoldKind { Quarantine, Offload };

// One run that holds files in the folder.
struct HoldRun {
  HoldKind kind = HoldKind::Quarantine;
  std::string plan_id;
  std::string journal;  // the run's journal (hold_folder makes it absolute)
  // The files the run put there, each a path below the folder ("a/b.txt").
  std::vector<std::string> files;
};

struct HoldMark {
  // The record's first member, which tells it apart; a sentence for whoever
  // opens the file.
  std::string note;
  std::string folder;  // the folder's path when it was marked
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::vector<HoldRun> runs;
};

// The record a mark's text holds; nothing for any other text.
std::optional<HoldMark> parse_hold_mark(std::string_view text);

// Whether the regular file `name` of the open folder reads as a mark (its
// content alone, honoured or not): a file of the program's, never the
// operator's.
bool reads_as_hold_mark(int folder_fd, std::string_view name);

// The mark of the open folder `folder_fd`, when it is the program's by the
// rules above (its runs as it names them, lasting or not); `folder` is the
// folder's path as the caller names it.
std::optional<HoldMark> honoured_hold_mark(int folder_fd, std::string_view folder);

// Whether the run lasts: its journal is there as the rules above say.
bool run_lasts(const HoldRun& run);

// What the honoured mark of a folder holds now: its runs that last and the
// files they name, each with the run that names it (the first one).
struct FolderHold {
  std::vector<HoldRun> runs;
  std::unordered_map<std::string, std::size_t> files;  // path below the folder -> index into runs
};
// Nothing when the folder holds no honoured mark or none of its runs that
// last names a file.
std::optional<FolderHold> folder_hold(int folder_fd, std::string_view folder);

// Of `hold`, the runs with a file there now (a regular file at a path they
// name below the open folder, reached without following a link), in order.
std::vector<std::size_t> runs_with_files_there(int folder_fd, const FolderHold& hold);

// What holds a folder, for a message: "the quarantine of journal J", "the
// offload of journal J", joined with ", " for several runs.
std::string held_by_text(const std::vector<HoldRun>& runs);

// Records `run` (kind, plan, journal and the files it is about to put there)
// in the mark of the open folder `folder_fd` (named `folder`), under the
// mark's lock: a mark is written when there is none, or when the one there
// is not honoured here (copied from elsewhere, or another user's that
// anybody may write); a run named already gets the files it did not name
// yet; nothing is written when it names them all. A file at the mark's name
// that does not read as a mark (or is no regular file) is the operator's:
// it is never replaced, and the run is refused: "{folder}/
// .vantrel-dorrik-hold is not the program's mark (...); move it out of the
// way". Other failures: "mark {folder}: {reason}".
std::expected<void, std::string> hold_folder(int folder_fd, std::string_view folder, const HoldRun& run);

// Under the mark's lock: the run of `run`'s kind and plan whose journal is
// `run.journal` (the same file) keeps of the files it names only those
// `run.files` lists that are there (the ones its journal says it still has
// there); a run left without files leaves the mark, and the mark and its
// lock go once no run is left. Runs whose journal is gone leave it too.
// Nothing but the writer's temporary files and a lone lock file a killed
// change left is touched when the folder holds no honoured mark. Failure:
// "release {folder}: {reason}".
std::expected<void, std::string> settle_hold(int folder_fd, std::string_view folder, const HoldRun& run);

// settle_hold with no file left: the run leaves the mark.
std::expected<void, std::string> release_folder(int folder_fd, std::string_view folder, const HoldRun& run);

}  // namespace kit
