// Atomic file replacement: the content goes to a temporary file
// ".{name}.{uuid}.tmp" beside the destination, is flushed to storage, and
// takes the destination's name by the one rule of every rename
// (kit/renames.h); then the directory is flushed (a failure there is
// ignored). A reader, or a process restarted after a crash, finds either
// the complete old file or the complete new one. On any failure before the
// rename succeeds the temporary file is removed (only while its name is
// still the file written there) and the destination keeps its old content
// (or stays absent).
//
// The writer replaces only a file that was looked at: the regular file the
// output guard judged at the name (a write whose options carry a claim, an
// empty file included), or the file the caller names (`replaces`: one of
// the program's own files that it made or read there). A free name is
// taken with RENAME_NOREPLACE; the name of the file looked at by an
// exchange, after which what came out must be that very file (its device
// and inode, its size and modification time), which then goes. Anything
// else at the name (a file that was there with nothing naming it, one put
// there in the instant before the rename, an editor's save say, or the
// file looked at but written to since) is left as it is, or put back under
// its name, and the write fails at ExistingDestination with a refusal that
// names the path and says so: "... it is left as it is, and nothing was
// written". A file system that cannot exchange two names has no way to
// take a name in use that shows what it took: there a write that would
// replace a file is refused, saying so (remove the earlier file first).
//
// An output the user named (a write whose options carry a claim, and a
// staged output put in place by sync_and_rename) that replaces a regular
// file keeps what its owner gave that file: its owner (where the process
// may set it), extended attributes and access lists and permission bits
// (0777; not the set-id bits, file capabilities or times), given to the
// temporary file before it is flushed and renamed, through
// kit::keep_attributes (kit/file_attrs.h); until then the temporary file is
// readable by its owner alone. A file someone else left in a shared folder
// (one with the sticky bit, as /tmp, the file owned neither by this user nor
// by the folder's owner) gives nothing: new content is not handed to
// whoever put a file at the name first. The program's own files (journals,
// seals, receipts, keys, records) are written with the mode their writer
// asks.
//
// The options cover the writers' differences: whether the parent directory is
// created, how the temporary file is opened (exclusively or not, its mode),
// whether it is flushed, what it may replace (nothing, refused before
// writing and again, atomically, by the rename itself; or the file judged
// or named), and whether the directory is flushed. `fail_at` makes one step
// fail as the system would (EIO), for tests.
//
// Thread rules: no lock is taken; two writers of one destination use
// distinct temporary names, and the second to rename takes the name only
// from the file it looked at (the first one's file, once placed, is not
// it: the second is refused).
#pragma once

#include <fcntl.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/output_guard.h"
#include "kit/renames.h"

namespace kit {

enum class AtomicStep {
  CreateDir,            // creating the parent directory and its ancestors
  ExistingDestination,  // the destination exists and the options refuse that
  CreateTemp,           // opening the temporary file
  WriteTemp,            // writing (or closing) the temporary file
  SyncTemp,             // flushing the temporary file to storage
  Rename,               // renaming it over the destination
  SyncDir,              // flushing the directory (failures ignored; only injectable)
};

struct AtomicWriteOptions {
  // Stands for the destination's file name when it has none or it is not
  // valid UTF-8.
  std::string_view default_name = "file";
  bool create_parent = true;
  bool exclusive = true;  // create the temporary file exclusively; else create or truncate
  unsigned mode = 0666;   // before the process umask
  bool sync_file = true;
  // Nothing at the destination is replaced: a destination that exists is
  // refused at ExistingDestination without a refusal text (the caller words
  // it), before writing and again by the rename.
  bool refuse_existing = false;
  // The file at the destination this write replaces, as the caller looked
  // at it (made or read there: LookedFile::of its status, or the placed
  // value of the write that made it): only that file goes, and only while
  // it is still that file. A write with a claim replaces what the guard
  // judged instead. With neither, a file at the destination is refused, as
  // above, with a refusal text.
  std::optional<LookedFile> replaces;
  // When set, given the status of the file placed at the destination
  // (LookedFile::of, as it was written), so that a caller can replace it
  // later without looking at it again by name.
  LookedFile* placed = nullptr;
  bool sync_dir = true;
  // The temporary file's own name in the destination's folder, in place of
  // ".{name}.{uuid}.tmp": a caller that names it (short, derived from what it
  // writes) can hold names near the system's limit and find what a killed
  // run left behind.
  std::string temp_name;
  // When set, the destination is a single name inside this open folder (for
  // example a slot reached without following links, or an output's folder
  // opened by the writer that checked it), and every step works relative
  // to it, the output guard's check included (its refusals then name
  // `shown_path` when given); no parent folder is created.
  int dir_fd = -1;
  // atomic_copy_file: refuse (ELOOP) a source that is a symbolic link
  // instead of copying what it points to.
  bool source_nofollow = false;
  // atomic_copy_file, atomic_copy_open_file: the destination as a warning
  // about an attribute the copy could not keep names it (by default the
  // destination as given).
  std::string shown_path;
  // Stop once the temporary file is written and closed (flushed only when
  // sync_file says so) and leave it under `temp_name`: the caller flushes a
  // whole batch of them at once and renames each into place itself. Needs
  // `temp_name`.
  bool stage_only = false;
  std::optional<AtomicStep> fail_at;
  // What this output is: when set, the destination must pass the output
  // guard (kit/output_guard.h) before anything is written, else the write
  // fails at ExistingDestination with the refusal; a file it replaces gives
  // it its owner, extended attributes, access lists and bits (a failure to
  // set the bits fails the write at WriteTemp).
  const OutputClaim* claim = nullptr;
};

struct AtomicWriteError {
  AtomicStep step;
  std::string temp_path;       // empty when no temporary path was chosen yet
  std::string destination;
  int error_number = 0;        // errno of the failure
  std::string system_message;  // the system's text for error_number
  // Why the destination was not replaced, worded whole: the output
  // guard's refusal, or the writer's own when another file than the one
  // looked at is at the name (named as shown_path, else as given).
  std::string refusal;
};

// The temporary path for a destination: ".{name}.{uuid}.tmp" in its parent
// directory (the bare name when the destination has no parent).
std::string atomic_temp_path(std::string_view destination, std::string_view default_name);

std::expected<void, AtomicWriteError> atomic_write(const std::string& destination, std::string_view content,
                                                   const AtomicWriteOptions& options = {});

// Hands a piece of content to the temporary file; false when the write
// failed (errno set).
using ChunkSink = std::function<bool(std::string_view)>;
// Produces the whole content through the sink, piece by piece; false to give
// up (after a refused piece, or for a reason of its own, which the caller
// keeps).
using ChunkProducer = std::function<bool(const ChunkSink&)>;

// atomic_write with the content made while it is written, so that a large
// file is never held in memory whole. A producer that gives up fails the
// write at WriteTemp: with the errno of the refused piece, or ECANCELED when
// every piece was taken. The destination is then untouched.
std::expected<void, AtomicWriteError> atomic_write_chunks(const std::string& destination,
                                                          const ChunkProducer& produce,
                                                          const AtomicWriteOptions& options = {});

// Copies the regular file at `source` (symbolic links followed) to
// `destination` through the same steps, streaming its bytes into the
// temporary file instead of holding them in memory; the copy takes what
// kit::keep_attributes gives it (kit/file_attrs.h: owner where the process
// may, extended attributes and access lists, permission bits, times; what
// the destination refuses is logged as a warning). A source that cannot be
// opened or read, or is not a regular file, fails at WriteTemp with that
// errno (EISDIR/EINVAL for a folder or special file).
std::expected<void, AtomicWriteError> atomic_copy_file(const std::string& source, const std::string& destination,
                                                       const AtomicWriteOptions& options = {});

// The same for a file the caller already holds open (reached without
// following links, say): what is left to read of `source_fd` is copied, with
// the file's attributes as above. The descriptor stays
// open and its offset is left at the end.
std::expected<void, AtomicWriteError> atomic_copy_open_file(int source_fd, const std::string& destination,
                                                            const AtomicWriteOptions& options = {});

// The descriptor an output named as standard output ("-", "/dev/stdout",
// kit::names_standard_output) is printed to: standard output itself unless
// the program set it aside so that its own messages go elsewhere. Set it
// before any writer runs (it is read without a lock).
void set_printed_output_fd(int fd);

// Whether the writer can replace a file in the folder open as `dir_fd`:
// whether its file system exchanges two names. Two empty files are made
// there under the writer's temporary names for `name` (".{name}.{uuid}.tmp",
// which the cleanup of what a killed command left takes for its own), are
// exchanged by the rule of every rename, and go again while they are still
// those files. Nothing, or why not: RenameFault::kNoExchange where the
// file system cannot (the caller does not start what would have to replace
// a file there), else the failure (kSystem with its errno).
std::expected<void, RenameError> check_exchange_at(int dir_fd, std::string_view name);

// What sync_and_rename expects at `from`.
enum class RenameSource {
  // A file the program wrote in full: it must be a regular file (a link
  // planted in its place is refused with ELOOP, never followed).
  StagedFile,
  // Whatever entry is there, moved as it is (a backup of an earlier output
  // and its restoration): a symbolic link is renamed, never followed, and
  // only a regular file has content to flush.
  AsItIs,
};

// Promotes a file already written in full (a staged output, a database
// closed by its engine) to its final name with the same guarantees: the
// file is flushed to storage, takes the name `destination` (in the same
// file system) by the rule of every rename (kit/renames.h), and the
// directories of both names are flushed; a StagedFile first takes what the
// regular file at `destination` was given (its owner, extended attributes,
// access lists and bits, as above). The name is taken free, or, with
// `replaces`, from that file (the earlier output the caller judged there,
// which it keeps under a second name): what the exchange gives out must be
// it, and then its name `from` goes (only while it is still that file);
// anything else there is left as it is, or put back under its name. The
// entry that lands must be the one flushed (or, AsItIs, the one looked at
// under `from`). The error is the RenameError of the step that failed
// (kSystem with its errno; rename_text words it); nothing is renamed when
// the flush fails. A failure to flush a directory after the rename is
// ignored, as in atomic_write. With `dir_fd`, `from` and `destination` are
// names in the folder open there (one a command holds, reached as it was
// judged), and that folder is flushed: nothing is reached by its path.
std::expected<void, RenameError> sync_and_rename(const std::string& from, const std::string& destination,
                                                 RenameSource source = RenameSource::StagedFile,
                                                 int dir_fd = AT_FDCWD, const LookedFile* replaces = nullptr);

}  // namespace kit
