// The folder a journal is kept in, opened once for the command that writes
// the journal, and the names of the journal and of the files beside it (its
// seal, state log, lock and receipt log). The folder is opened the one way
// a folder the program writes into is opened (policy::open_written_folder):
// the links of the path the operator named followed once, the place they
// lead to walked from "/" without following any, and judged as opened as a
// destination, so that a folder that is, leads into or is a bind mount of
// something protected is refused. Every later write of the journal's files
// goes through the folder's descriptor, by name, never following a link at
// the name: a folder swapped for a link after it was opened changes
// nothing (the run goes on in the folder it opened).
//
// A JournalFolder is a plain value (the descriptor is shared by its
// copies); any thread may read it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/unique_fd.h"
#include "policy/protected_paths.h"

namespace exec::executor {

// What a JournalFolder holds, shared by its copies: the folder, or while
// it is still to be made, the deepest folder of its path that exists (opened
// and judged: `below`) and the names to make below it.
struct JournalFolderHeld {
  kit::UniqueFd fd;
  std::vector<std::string> missing;
  std::optional<kit::Beneath> below;
};

struct JournalFolder {
  std::shared_ptr<JournalFolderHeld> held;
  std::string folder;   // its path as named ("." when the journal's path names none)
  std::string journal;  // the journal's path as named
  std::string name;     // the journal's file name

  // False while the folder is still to be made: nothing is in it yet.
  bool exists() const { return held->missing.empty(); }
  // The folder's descriptor once it exists (-1 before).
  int dir_fd() const { return exists() ? held->fd.get() : -1; }
  // Makes the missing folders below the one held, through it (never
  // following a link put on the way; one found on another mount, put there
  // meanwhile, judged as the folder was), and holds the folder: done once
  // for every copy. Errors: "create dir {path}: {why}", "journal refused:
  // {refusal}".
  std::expected<void, std::string> make() const;
  // The path of the file `file_name` beside the journal, for texts.
  std::string beside(std::string_view file_name) const;
};

// What the command does with the journal's folder.
enum class JournalUse {
  kWrite,  // writes the journal or the files beside it: judged; created when missing with `create`
  kRead,   // reads them only: opened the same way, not judged, never created
};

// Opens the folder of `journal_path` for `use`. With `create`, a folder
// that is not there yet is held as its deepest folder that exists (judged)
// and made when the journal's lock is taken (JournalFolder::make). Errors: "journal refused:
// {refusal}" (policy::protected_folder's text), "journal {path}: names no
// file", or "journal folder {folder}: {why}" (kit::Beneath::open's text).
std::expected<JournalFolder, std::string> open_journal_folder(const std::string& journal_path,
                                                              policy::ProtectedPaths& protection, JournalUse use,
                                                              bool create = false);
// The same judged by the base bundle's protection (policy::base_protected_paths).
std::expected<JournalFolder, std::string> open_journal_folder(const std::string& journal_path, JournalUse use,
                                                              bool create = false);

// True when anything, even a link, is at `file_name` in the journal's folder.
bool exists_beside(const JournalFolder& folder, const std::string& file_name);

// Removes what a command of this journal killed as it wrote a file left
// beside it: the durable writer's temporary file (".{name}.{uuid}.tmp", a
// version 4 uuid) of the journal, of its seal, and of an offload phase's
// receipt ("{stem}.{phase}.receipt.json" or
// "{stem}.{phase}.{n}.receipt.json", the journal's name without its
// extension as stem). Each goes only on evidence that it is the program's
// own: that exact name, a regular file of this user with no other name,
// holding nothing or what the writer writes (JSON: "{" or "[" first), and
// no process holding it open for writing (removed as fsops says, while it
// is the file looked at). The caller holds the journal's lock, so that no
// live command of the journal writes one. The names removed; the folder is
// flushed when there were any.
std::vector<std::string> remove_abandoned_temporaries(const JournalFolder& folder);

// Writes `text` as the whole of the file `file_name` in the journal's
// folder through its descriptor (kit::atomic_write with dir_fd, so no
// folder is created and no link is followed at the name; `default_name`
// stands for a name that is not UTF-8 in the temporary file's). It
// replaces only `replaces`, the file the caller made or read there (the
// writer's `replaces`: another file at the name, or that file written to
// since, is left as it is and refused with the writer's refusal text);
// without it an existing file is refused (AtomicStep::ExistingDestination,
// no refusal text: the caller words it). `placed` is given the file
// written (kit::AtomicWriteOptions::placed). The error's destination and
// temporary file are shown as paths in the folder as named.
std::expected<void, kit::AtomicWriteError> write_beside(const JournalFolder& folder, const std::string& file_name,
                                                        std::string_view text, std::string_view default_name,
                                                        const kit::LookedFile* replaces = nullptr,
                                                        kit::LookedFile* placed = nullptr);

}  // namespace exec::executor
