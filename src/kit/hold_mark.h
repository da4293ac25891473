// The mark of a folder the program holds for its runs: a quarantine's
// folder, from the first run that moves a file into it, and an offload
// tier's destination root, from offload-copy until offload-evict or
// offload-rollback ends the run. Everything below a held folder is the
// program's own (kit/own_files.h): the scan leaves it out, no planner, route
// or watch proposes it, and simulate and execute refuse it as a source.
//
// The mark is the file ".vantrel-dorrik-hold" in the folder: a JSON record
// of the folder it was written for (its path, device and inode) and of the
// runs that hold it (their kind, plan and journal), written through the
// durable writer (kit/atomic_write.h) into the folder the run opened, mode
// 0600; the writer's temporary files a killed run left beside it are
// removed by the next change of the mark. A mark is the program's, and honoured, only when all of this holds:
// - it is a regular file (never a link) of at most 1 MiB;
// - its owner is the user running the command, root, or the folder's owner,
//   and nobody else may write it (no group or other write bit);
// - it reads whole as the record, naming at least one run;
// - it was written for this very folder: the folder's inode, and its device
//   or its path, are the ones it records. A copy of a marked folder (a
//   backup, a home restored elsewhere) is another folder, so the mark copied
//   with it holds nothing there.
// A mark only ever hides: nothing is moved or deleted on its word (purge and
// rollback go by the sealed journal alone), and a mark is removed only by a
// run it names (release_folder), or, holding nothing else, with the folder a
// run made (drop_lone_hold_mark).
//
// Thread rules: free functions without state; reading a mark is reentrant.
// Two runs that change one mark at the same moment may lose one change (the
// later write wins): at worst a folder is released early and its files are
// seen again, as they were before marks existed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

inline constexpr std::string_view kHoldMarkName = ".vantrel-dorrik-hold";

enum class HoldKind { Quarantine, Offload };

// One run that holds the folder.
struct HoldRun {
  HoldKind kind = HoldKind::Quarantine;
  std::string plan_id;
  std::string journal;  // the run's journal (hold_folder makes it absolute)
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
// rules above; `folder` is the folder's path as the caller names it.
std::optional<HoldMark> honoured_hold_mark(int folder_fd, std::string_view folder);

// What holds a folder, for a message: "the quarantine of journal J", "the
// offload of journal J", or both kinds joined for several runs.
std::string held_by_text(const HoldMark& mark);

// Records `run` in the mark of the open folder `folder_fd` (named `folder`),
// writing a mark when there is none, or when the one there is not honoured
// here (copied from elsewhere, or another user's that anybody may write);
// nothing is written when the mark names the run already. A file at the
// mark's name that does not read as a mark (or is no regular file) is the
// operator's: it is never replaced, and the run is refused: "{folder}/
// .vantrel-dorrik-hold is not the program's mark (...); move it out of the
// way". Other failures: "mark {folder}: {reason}".
std::expected<void, std::string> hold_folder(int folder_fd, std::string_view folder, const HoldRun& run);

// Takes the runs of `plan_id` off the honoured mark of the open folder; the
// mark goes once no run holds the folder. Nothing is done when the folder
// holds no mark of the program's or it does not name the plan, but for the
// writer's temporary files a run killed while it wrote the mark left, which
// go in every case. Failure:
// "release {folder}: {reason}".
std::expected<void, std::string> release_folder(int folder_fd, std::string_view folder, std::string_view plan_id);

// Removes the mark of a folder that holds nothing else, so that the folder
// itself can go (the rollback of a run that made its quarantine). The file
// must read as a mark; anything else in the folder keeps it. True when the
// mark was removed.
bool drop_lone_hold_mark(int folder_fd);

}  // namespace kit
