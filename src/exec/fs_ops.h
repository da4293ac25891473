// The file operations under execution, rollback and purge. Nothing here ever
// replaces a file it was not asked to replace: renames refuse an existing
// destination (renameat2 with RENAME_NOREPLACE, or a hard link where that is
// not supported), copies are written to an exclusively created temporary
// file beside their destination, flushed, verified by BLAKE3 and only then
// put in place, and the directory is flushed after every placement. A failed
// copy leaves no temporary file behind.
//
// Temporary files are named ".{file name}.{tag}.tmp" beside the destination;
// execution passes the journal entry's op_id as the tag, so a rollback can
// find and remove what an interrupted step left (only what the journal says
// is the run's own: exec::executor::runs_own_at).
//
// A file that loses its name (removed once its verified copy is in place,
// purged, or replaced by a link) goes through one routine, LosingName, on
// every path: the execution's moves across file systems and its hard-link
// replacements, rollback's copies home, purge, and an offload's eviction.
// - It is opened and kept from writers before anything of it is read: a
//   read lease (F_SETLEASE, F_RDLCK) is taken on the descriptor, and then
//   its status. The kernel refuses the lease while a process holds the file
//   open for writing (EBUSY "{path} is open for writing by process {pid}
//   ({name})", the process as /proc shows it); a process opening it for
//   writing later breaks it, and the lease is given up at once (the
//   process's first lease installs a handler of SIGIO, the break's signal,
//   unless the program has one of its own), so that the writer is not held
//   up. What is compared or copied is read through that descriptor.
// - The last look, right before the file loses its name, finds it under
//   its name, as it was when its status was taken (device, inode, size,
//   modification and change times), its lease unbroken.
// - It then loses its name in a way that can be undone, by the one rule of
//   every rename (kit/renames.h): it is renamed aside, to
//   temp_name_for(name, tag) in its folder, a free name (a link, or a copy
//   that splits it from its other names, takes its name in one exchange,
//   and it takes the link's or the copy's temporary name); what landed
//   aside, or came out of the exchange, must be this very file: another
//   file that took its name in the instant before goes back under that
//   name, replacing nothing, and the action fails naming it and where the
//   file read lies (FsError::replaced). A file system that cannot exchange
//   two names has nothing replaced by a link or a copy: that action fails,
//   saying so. The folder is flushed, and it is looked at once more. A process
//   that opened it for writing meanwhile (between the last look and the
//   rename, which the lease alone cannot stop) finds its lines under the
//   file's name: the file is put back, the change undone, and the action
//   fails (EBUSY "{path} was opened for writing by {process} meanwhile").
//   Only then is the name it was given aside removed, while that name is
//   still the file (remove_made_at): another file given it meanwhile stays.
// - An open already under way when the file was renamed aside (it found
//   the name before and reaches the file after that look) would write to a
//   file without a name: the lease tells of it afterwards, and the failure
//   says so (FsError::name_gone: the file is gone all the same).
// Where no lease can be had (a file system without leases, a file of
// another owner without the right to lease it), the descriptors listed
// under /proc stand in for it at each of those looks, but only where /proc
// shows every process and the files each holds open (proc_blind_spot): in
// the machine's own PID namespace, without "hidepid", every process's
// descriptors readable by this user. Anywhere else no writer can be ruled
// out, and the file is refused before anything of it is read (EBUSY "{path}
// cannot be kept from writers: ..."); this holds for the file that loses
// its name and for the copy that stays alike. Where /proc does stand in, a
// warning says so once per file system.
//
// Before a file held against a copy that stays loses its name, the process
// makes sure that what it holds could be written back whole (the rule
// below): its file-size limit is raised to its hard limit where it lies
// below the file's size, and where even that is too small the file keeps
// its name (EFBIG "{path} is not removed: ...").
//
// The copy that stays while another copy of its content loses its name (a
// hard link's kept file, a purge's kept copy, an evicted file's copy on
// the tier) is held the same way, as a StayingCopy, from before it is
// compared until the other copy's name is gone: LosingName consults it at
// its last look and again once the file is put aside, before its last name
// goes. A change meanwhile puts the file back under its name and fails the
// removal, naming both (FsError::staying). A change found only once the
// file's last name is gone (a writer that reached the copy that stays in
// the instant of the removal) leaves what the file held in the descriptor
// still held alone: it is written back from there before the failure is
// told (unless the file has other names, which still hold it), under its
// name, or, where that name is taken, beside it under the first free one
// of restored_name_for(name, tag), then of restored_name_for(name,
// "{tag}-2"), "{tag}-3" and on (the descriptor keeps the bytes until a copy
// of them lies under a name), through copy_verified_at (a temporary copy
// verified, given the file's owner, attributes, bits and times, flushed and
// put in place by a rename that replaces nothing), and the failure names
// where it lies (FsError::written_back).
//
// A file moved by a rename within its file system keeps its place while
// another process holds it open for writing (rename_unheld_at): what that
// process writes after the move would change a file the run moved, which
// its rollback could then no longer put back.
//
// A file is moved only as it was hashed: right before a move (under its
// lease where there is one) its status is compared with the one taken
// before its content was read (as_hashed: device, inode, size, modification
// time and, for a file of one name, change time); a file written to since,
// a log that grows a line at a time by open, append and close say, is not
// moved, so that it stays whole where its writer opens it next.
//
// Errors carry the errno value (0 when the failure is not a system error)
// and a text. Reentrant; shared state: the test hooks (set_before_last_look,
// set_after_last_look, set_once_aside, set_before_last_unlink,
// set_before_move, set_before_rename, set_lease_refusal), the SIGIO handler, the process's
// file-size limit (raised as above) and the file systems warned about.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/beneath.h"
#include "kit/dir_sync.h"
#include "kit/renames.h"
#include "kit/unique_fd.h"

namespace kit {
struct PlacedFile;
}

namespace exec::fsops {

struct FsError {
  int code = 0;      // errno, or 0 for a verification failure
  std::string text;  // the system's description or the step's own message
  // A file lost its name all the same: a writer's open was under way as it
  // went (see LosingName); the step it ended happened.
  bool name_gone = false;
  // The failure is the copy that stays (StayingCopy): it changed, moved or
  // was opened for writing after the file was compared with it.
  bool staying = false;
  // With name_gone and staying: where what the file that lost its name held
  // was written back (LosingName), its own path or the name beside it;
  // empty when it could not be written back (the text says why).
  std::string written_back = {};
  // It was written back under its own name: in its place, as it was.
  bool back_in_place = false;
  // A rename moved another file than the one looked at last (its name was
  // given to that file in between); with name_gone, that file stays moved.
  bool replaced = false;
};

// The system's description of an errno value ("Permission denied").
std::string errno_text(int code);

// Takes an exclusive advisory lock on the open file without waiting: 0 once
// held, else the errno (EWOULDBLOCK: another process holds it); an
// interrupted attempt is tried again.
int lock_now(int fd);

// Metadata following symbolic links; none when it cannot be read.
std::optional<struct stat> stat_follow(const std::string& path);
// True when the path's metadata can be read, following symbolic links.
bool exists(const std::string& path);
// True when anything, even a dangling symbolic link, is at the path.
bool entry_exists(const std::string& path);
// The entry `at.name` of its folder, a link not followed; none when it
// cannot be read (errno says why).
std::optional<struct stat> entry_at(const kit::BeneathSlot& at);

// The parent directory text ("." when the path has none, the path itself
// for the root).
std::string parent_dir(const std::string& path);

// ".{file name}.{tag}.tmp" in the destination's directory.
std::string temp_path_beside(const std::string& dest, std::string_view tag);
// The name alone: ".{name}.{tag}.tmp".
std::string temp_name_for(std::string_view name, std::string_view tag);
// The name beside `name` that what a file held is written back under when
// its own name is taken (LosingName): "{name}.restored-{tag}", the name cut
// short (never within a character) so that it and its temporary name fit
// the system's limit on a name.
std::string restored_name_for(std::string_view name, std::string_view tag);

// Makes one folder as kit::FolderAccess says: the folders that hold files
// taken from their places (the quarantine folder and every folder below it
// that a run makes, an offload tier's folders) are made kPrivate (0700),
// the others kShared. A kit::Beneath makes its folders as its new_folders
// says.
using kit::FolderAccess;
using kit::make_folder_at;

// Flushes a directory to storage (the kit's one folder flush); every
// caller here goes on when it fails.
using kit::sync_dir;

// Bytes available to an unprivileged writer on the file system of `path`
// (fragment size times available blocks), or errno.
std::expected<std::uint64_t, int> available_bytes(const std::string& path);

// Allocated 512-byte blocks times 512, following links; 0 when unreadable.
std::uint64_t allocated_size_on_disk(const std::string& path);
// What deleting `path` frees: its allocated bytes, or 0 when another hard
// link keeps them or it is unreadable (links followed).
std::uint64_t bytes_freed_by_delete(const std::string& path);
// The same rule for a file whose status is at hand.
std::uint64_t bytes_freed_by_delete(const struct stat& st);

// Flushes the folder open as `dir_fd` (a path-only descriptor will do) to
// storage (the kit's one folder flush); every caller here goes on when it
// fails.
using kit::sync_dir_at;

// How a refused open of a regular file is worded: as the step that failed
// ("open {path}: {why}", "stat {path}: {why}", "{path} is not a regular
// file"), after the path, as an offload's destination checks word it
// ("{path}: {why}", "{path}: is a symbolic link", "{path}: not a regular
// file"), or as a rollback words what it leaves in place ("IO error reading
// {path}: {why}", "{path} is a symbolic link; it is left alone", "{path} is
// not a regular file; it is left alone"; the path shown lossily as UTF-8).
enum class OpenWording { kStep, kAfterPath, kLeftAlone };

struct OpenRegular {
  OpenWording wording = OpenWording::kStep;
  struct stat* status = nullptr;  // receives the open file's status
};

// Opens the entry `at.name` of its folder for reading without following a
// link; `path` is its full path, for the texts. Anything but a regular file
// is refused (EINVAL), a link with ELOOP; the code of any other failure is
// the errno of the open or of its fstat (ENOENT: nothing there).
std::expected<kit::UniqueFd, FsError> open_regular_at(const kit::BeneathSlot& at, const std::string& path,
                                                      OpenRegular how = {});
// The same for a file reached by its path alone, where no folder of it is
// open (its last name is not followed; folders on the way are).
std::expected<kit::UniqueFd, FsError> open_regular(const std::string& path, OpenRegular how = {});

// The copy that stays while another loses its name (the rule above). One
// owner, one thread.
class StayingCopy {
 public:
  // Opens the entry `at.name` of its folder for reading, a link at its name
  // refused, anything but a regular file refused (as open_regular_at words
  // it; `how.status` is not filled), takes its read lease, then its status.
  // EBUSY "{path} is open for writing by {process}" while a process holds it
  // open for writing. A file on which no lease can be had is kept from
  // writers by /proc only where /proc shows every process: else EBUSY
  // "{path} cannot be kept from writers: it is another user's file (user
  // {uid}), on which this user takes no read lease, and not every process
  // can be looked at ({which process cannot, or why /proc shows not every
  // one})" (on a file system without leases, "no read lease can be taken on
  // it ({why})" in place of the owner's part).
  static std::expected<StayingCopy, FsError> begin(const kit::BeneathSlot& at, const std::string& path,
                                                   OpenRegular how = {});
  // The same for a file named by its path alone (its folder opened by its
  // path, links on the way followed, the last name not).
  static std::expected<StayingCopy, FsError> begin_path(const std::string& path, OpenRegular how = {});

  StayingCopy(StayingCopy&& o) noexcept;
  StayingCopy& operator=(StayingCopy&&) = delete;
  StayingCopy(const StayingCopy&) = delete;
  StayingCopy& operator=(const StayingCopy&) = delete;
  ~StayingCopy();  // gives the lease up

  int fd() const { return fd_.get(); }
  const kit::BeneathSlot& at() const { return at_; }
  const std::string& path() const { return path_; }
  // As it was once the lease was taken, before anything was read.
  const struct stat& status() const { return status_; }

  // The digest it was compared by, read through fd(): where no lease can be
  // had, the look once the other file is aside reads it again and compares.
  void compared_as(std::string digest) { digest_ = std::move(digest); }

  // Why it may no longer stand for `other` (the path of the file that loses
  // its name, for the text), or nothing: ESTALE "{path} is no longer the
  // file {other} was compared with" (its name names another file or
  // nothing), code 0 "{path} changed after {other} was compared with it"
  // (size, modification or change time; with `reread`, where there is no
  // lease, the content compared_as gave), EBUSY "{path} was opened for
  // writing by {process} after {other} was compared with it" (or "{path} is
  // open for writing by {process}" where /proc stands in for the lease).
  // Every one has FsError::staying.
  std::optional<FsError> changed_for(const std::string& other, bool reread = false) const;
  // Takes its status again once this program gave it a name or moved one
  // (which moves its change time and link count): fails as changed_for when
  // its size or modification time moved, or a writer came.
  std::optional<FsError> settle_after_rename(const std::string& other);
  // The process that opened it for writing since the lease was taken (or,
  // without a lease, holds it open for writing).
  std::optional<std::string> writer_since() const;

 private:
  StayingCopy(kit::UniqueFd fd, const kit::BeneathSlot& at, const std::string& path);
  std::string shown() const;

  kit::UniqueFd fd_;
  kit::BeneathSlot at_;
  std::string path_;
  struct stat status_ {};
  bool leased_ = false;
  std::string digest_;
};

struct CopyStamp;

// A file about to lose its name, from before its content is read until its
// name is gone (the rule above). One owner, one thread.
class LosingName {
 public:
  // Opens the entry `at.name` of its folder as open_regular_at does (a
  // link refused, anything but a regular file refused; `how.status` is not
  // filled), takes its read lease, then its status. EBUSY "{path} is open
  // for writing by {process}" while a process holds it open for writing,
  // and EBUSY "{path} cannot be kept from writers: ..." where it can have no
  // lease and /proc does not show every process (as StayingCopy::begin).
  static std::expected<LosingName, FsError> begin(const kit::BeneathSlot& at, const std::string& path,
                                                  OpenRegular how = {});
  // The same for the file already open for reading as `fd` (nothing read
  // from it yet), which is the entry `at.name`.
  static std::expected<LosingName, FsError> begin_open(kit::UniqueFd fd, const kit::BeneathSlot& at,
                                                       const std::string& path);

  LosingName(LosingName&& o) noexcept;
  LosingName& operator=(LosingName&&) = delete;
  LosingName(const LosingName&) = delete;
  LosingName& operator=(const LosingName&) = delete;
  ~LosingName();  // gives the lease up

  int fd() const { return fd_.get(); }
  const kit::BeneathSlot& at() const { return at_; }
  // As it was once the lease was taken, before anything was read.
  const struct stat& status() const { return status_; }

  // Whether it is still as it was once the lease was taken: its name names
  // it (ESTALE "{path} is no longer the file that was read"), unchanged
  // since (code 0 "{path} changed since it was read"), and nobody opened it
  // for writing (EBUSY "{path} was opened for writing by {process}
  // meanwhile", or "is open for writing by" where /proc stands in for the
  // lease). Nothing is changed: for a file read whole (copied) whose name
  // stays for now.
  std::expected<void, FsError> still_as_read() const;

  // Removes its name (renamed aside to temp_name_for(at.name, tag) first,
  // then that name removed; its folder is flushed) after the last look.
  // Nothing was changed when it fails, but for FsError::name_gone: ESTALE
  // "{path} is no longer the file that was read" (its name names another
  // file or nothing), ESTALE with FsError::replaced when another file took
  // its name in the instant before it was set aside (the set-aside is
  // looked at once it lands, kit::take_free_name_at): that file goes back
  // under its name, replacing nothing, and nothing of it is removed
  // (kit::rename_text's words for {path} and {aside}, then where the file
  // read lies: "; the file read there before keeps its {n} other names", or
  // "...has no name left" (with `staying`, ", and what it held is in
  // {staying}")), code 0 "{path} changed since it was read", EBUSY "{path}
  // was opened for writing by {process} meanwhile" (or "is open for
  // writing by", where /proc stands in for a lease; when a new file took its
  // name meanwhile, "...; a new file took its name, and it stays at
  // {aside}"), or any other errno "remove {path}: {why}". With `staying`,
  // the copy that stays is looked at with it (at the last look and once the
  // file is aside, where without a lease its content is read again): its
  // failures (StayingCopy::changed_for) come back the same way. It is
  // looked at once more when the file's name is gone: a change or a writer
  // that came as the name went fails with name_gone and staying, once what
  // the file held is written back from its descriptor (the rule above): the
  // text of changed_for followed by ", and {path} lost its name all the
  // same; what it held is written back to {where}" (FsError::written_back,
  // back_in_place when {where} is its own path), or, when it could not be,
  // "..., and {path} lost its name all the same: what it held may be gone
  // ({why it could not be written back})"; a file that still has other
  // names is not copied (", and {path} lost its name all the same; what it
  // held stays under the {n} other names of its file"). With `staying`, a
  // file that could not be written back whole under the process's
  // file-size limit (raised to its hard limit first where it lies below the
  // file's size) keeps its name before anything is looked at: EFBIG "{path}
  // is not removed: what it holds ({n} bytes) could not be written back
  // whole should {staying} change as it goes: this process may write no
  // more than {limit} bytes to a file (its file-size limit, raised as far as
  // it may go)". replace_by_link keeps the file so too.
  std::expected<void, FsError> remove(std::string_view tag, const StayingCopy* staying = nullptr);
  // Makes its name a hard link of the entry `primary` (a link at the
  // primary's name linked as it is, never followed; a file that is a name of
  // the primary already is left as it is): the link is made at
  // temp_name_for(at.name, tag) and exchanged with it after the last look
  // (kit::take_held_name_at: what comes out must be this file, else it goes
  // back under its name and the link goes; ESTALE with FsError::replaced,
  // worded as remove words it), so that its name is never missing, then the
  // file's last name (the temporary one) is removed and the folder flushed.
  // Failures as remove's, besides "hard_link {primary} -> {path}: {why}" and
  // "replace {path}: {why}"; the temporary name never remains but where the
  // text names it. A file system that cannot exchange two names replaces
  // nothing: the file keeps its name and the link goes (the errno of the
  // refused exchange, kit::rename_text's words, then "; it is not replaced
  // by a link"). A name that came free as it was to be replaced (another
  // program removed the file) is left free (ESTALE). With `staying` (the
  // primary, held), the primary is looked at as
  // remove looks at it, and its status settled once the link is made and
  // once it takes the file's name; what the file held is written back as
  // remove writes it back (beside its name, which the link holds).
  std::expected<void, FsError> replace_by_link(const kit::BeneathSlot& primary, const std::string& primary_path,
                                               std::string_view tag, StayingCopy* staying = nullptr);
  // Gives its name to a verified copy of it, for a file of several names
  // this name becomes a file of its own again (a hard link split) and the
  // file keeps its other names: what was read under the lease is copied to
  // temp_name_for(at.name, tag) beside it as copy_verified_at copies it (it
  // must hold `expected`; given `stamp`'s bits and times), the copy held
  // (as a StayingCopy), and after the last look the copy takes the name in
  // one exchange (kit::take_held_name_at): another file that took the name
  // in the instant goes back under it, replacing nothing, the copy goes,
  // and the split fails (ESTALE with FsError::replaced, worded as remove
  // words it). The file that came out is looked at once more: written to,
  // or opened for writing by either of its names since the lease was taken,
  // it takes its name back from the copy in one exchange (the names one file
  // again), the copy goes while it is the copy as made and unopened for
  // writing (else it stays at its temporary name, named), and the split
  // fails as remove's looks word it, followed by "; it is a name of its file
  // again, and its copy is removed". Only then does the name it was given
  // aside go. A file system that cannot exchange two names splits nothing
  // (its refusal's errno, kit::rename_text's words, then "; it stays a name
  // of its file, and its copy is removed"). A name that came free in the
  // instant (the file removed by another program) is taken by the copy.
  // Failures of the copy are copy_verified_at's, the file untouched.
  std::expected<void, FsError> give_name_to_copy(std::string_view tag, std::string_view expected,
                                                 const CopyStamp* stamp = nullptr);

 private:
  LosingName(kit::UniqueFd fd, const kit::BeneathSlot& at, const std::string& path);
  std::string shown() const;
  // The process that opened it for writing since the lease was taken (or,
  // without a lease, holds it open for writing), none when nobody did.
  std::optional<std::string> writer_since() const;
  std::expected<void, FsError> last_look(const StayingCopy* staying) const;
  // The looks of still_as_read.
  std::expected<void, FsError> look() const;
  // Why what it holds could not be written back whole should `staying`
  // change as it goes (the file-size limit raised first), or nothing.
  std::optional<FsError> room_to_write_back(const StayingCopy& staying) const;
  std::optional<FsError> changed_aside(const StayingCopy* staying) const;
  // Where the file read lies once another file took its name: "the file
  // read there before keeps its {n} other names", or "...has no name left"
  // (and with `staying`, ", and what it held is in {staying}").
  std::string where_read_lies(const StayingCopy* staying) const;
  std::expected<void, FsError> gone(const StayingCopy* staying, std::string_view tag) const;
  // Removes `aside`, the name it was given aside in its folder, only while
  // that name is still this file (remove_made_at): why not, or nothing once
  // it is gone. Another file there is left as it is (ESTALE "{path} is no
  // longer the file that was read: {aside} now holds another file, which is
  // left as it is"); any other failure "{step} {path}: {why}".
  std::optional<FsError> unlink_aside(const std::string& aside, std::string_view step) const;
  // `why` (of the copy that stays) once the file's name is gone: name_gone,
  // and what the file held written back (write_back).
  FsError lost_anyway(FsError why, std::string_view tag) const;
  // Writes what the file holds, read through its descriptor, under its name
  // or beside it (restored_name_for); the path written, or why not.
  std::expected<std::string, std::string> write_back(std::string_view tag) const;

  kit::UniqueFd fd_;
  kit::BeneathSlot at_;
  std::string path_;
  struct stat status_ {};
  bool leased_ = false;
};

// Opens a file the program keeps beside a journal (its lock, seal, state
// log and receipt log) as the kit opens a kept file (kit::open_kept_file_at):
// never through a link at its name, which would carry a lock or an append
// to wherever it leads, never waiting on a FIFO, and only a regular file.
// `flags` (with O_CREAT the file is made when missing, with `mode` before
// the umask). Refusals name the path: a link (ELOOP) "{path} is a symbolic
// link; a file beside a journal is never reached through a link (remove
// the link)", anything else (EINVAL) "{path} is not a regular file (a
// FIFO); a file beside a journal must be one", and any other failure "open
// {path}: {why}" (ENOENT: nothing there).
std::expected<kit::UniqueFd, FsError> open_beside_journal(const std::string& path, int flags, mode_t mode = 0666);
// The whole of such a file, none when nothing is at its name, read once and
// only when it holds no more than `limit` bytes, what `what` (the file as
// the run knows it: "the receipt log of this run") can hold; past it
// (EFBIG) "{path} is N bytes (...), more than the M bytes (...) {what} can
// hold", told before a byte is read. The refusals of open_beside_journal,
// or "read {path}: {why}".
std::expected<std::optional<std::string>, FsError> read_beside_journal(const std::string& path, std::uint64_t limit,
                                                                       std::string_view what);
// The same for the file `name` in the journal's folder open as `dir_fd`
// (exec/journal_folder.h), reached by its name alone; `path` names it in
// the texts. A file opened for writing is one the program makes or made
// and never gave a second name: one with other names (a hard link to a
// file of the operator's put at its name) is refused (EMLINK "{path} has N
// names; a file the program writes beside a journal has one, and none is
// written through another name (it is left as it is; ...)"). With O_EXCL it is made
// here or not at all (EEXIST: something is at its name). `status`, when
// given, is the file as opened (or as read).
std::expected<kit::UniqueFd, FsError> open_beside_journal_at(int dir_fd, const std::string& name,
                                                             const std::string& path, int flags, mode_t mode = 0666,
                                                             struct stat* status = nullptr);
std::expected<std::optional<std::string>, FsError> read_beside_journal_at(int dir_fd, const std::string& name,
                                                                          const std::string& path, std::uint64_t limit,
                                                                          std::string_view what,
                                                                          struct stat* status = nullptr);

// A file the program made beside a journal (or read there as its own),
// known by its device and inode from then on.
struct MadeFile {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known() const { return dev != 0 || ino != 0; }
  static MadeFile of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
};

// How remove_made_at went (kit/renames.h): kRemoved (it was the file made,
// and its name is gone), kGone (nothing was at its name), kOther (another
// file is at its name: left as it is), kFailed (errno kept).
using MadeRemoval = kit::Removal;

// Removes `name` in the folder `dir_fd` only while it is still the file
// `made` (looked at, no link followed, right before the removal): anything
// else found there is someone else's and stays.
MadeRemoval remove_made_at(int dir_fd, const std::string& name, const MadeFile& made);

// Permission bits and times a copy is given in place of its source's; what
// is absent stays the source's.
struct CopyStamp {
  std::optional<mode_t> mode;  // the permission bits (07777)
  std::optional<struct timespec> accessed;
  std::optional<struct timespec> modified;
};

// What a copy does when its destination refuses one of the source's
// extended attributes (access lists among them).
enum class AttributeRule {
  kWarn,     // the warning is logged and the copy goes on
  kAllKept,  // the copy fails: it is not all the source held
};

// Copies what is left to read of the open file `from` (shown as
// `from_path`) to the temporary name temp_name_for(to.name, tag) in the
// folder of `to` (created exclusively, and given what kit::keep_attributes
// keeps of the source: its owner where the process may set it, extended
// attributes and access lists, permission bits and times; an attribute the
// destination refuses is logged as a warning naming `to_path` and the
// attribute, and with AttributeRule::kAllKept fails the copy with code 0
// and the text "{to_path}: extended attribute {name} not kept on the copy:
// {why}" (as kit::attribute_loss_text words it; a source whose attributes
// cannot be read fails the same way)), flushes it, checks that
// the bytes read from `from` and the bytes read back from the temporary file
// both have the digest `expected`, gives it what `stamp` names in place of
// the source's bits and times (when given), then renames it to `to.name`, a
// free name (kit/renames.h: an existing one is refused, EEXIST), and
// flushes the folder. A name of a file of several names is given to a
// copy of it by LosingName::give_name_to_copy. `to_path` is the destination's
// full path, for the texts. Returns the copy's digest, and with `placed`
// the file placed (taken from the descriptor written, as it was made). On
// any failure the temporary file is removed, but only while its name is
// still the file written there (remove_made_at): another file given that
// name meanwhile stays, and the text says so ("...; {temp} now holds
// another file than the copy written there, and it is left as it is"); a
// temporary name already taken (EEXIST) is left as it is, never written;
// `to` and `from` are untouched. A mismatch
// fails with code 0 and a text naming the two digests compared: "copy
// verification failed: {from} was checked as {expected} but held {read}
// when it was copied (it changed in between)", or "copy verification
// failed: {from} was read as {read} but its copy {temp} holds {copy}". The
// temporary name must still be the copy written right before it is placed
// (ESTALE "place {temp} -> {to}: {temp} is no longer the copy written
// there; ..."), and the entry that lands is looked at again: another file
// given the temporary name in the instant before the rename goes back
// there, replacing nothing, and the copy fails with ESTALE and
// FsError::replaced: "{temp} was replaced by another file between the last
// look at it and its move to {to}; that file is put back under its name,
// and the copy is not placed" (with name_gone, "...; that file could not be
// put back (a new file took the name) and stays at {to}").
std::expected<std::string, FsError> copy_verified_at(int from, const std::string& from_path, const kit::BeneathSlot& to,
                                                     const std::string& to_path, std::string_view tag,
                                                     std::string_view expected,
                                                     const CopyStamp* stamp = nullptr,
                                                     AttributeRule attributes = AttributeRule::kWarn,
                                                     MadeFile* placed = nullptr);

// Moves a file across file systems between two open folders, reaching
// neither by its path: the source is taken as a LosingName in its folder
// (a link is refused; one open for writing, or that cannot be kept from
// writers, is left in place, nothing copied, EBUSY "{text}; it is left in
// place and nothing was copied"; with `hashed`, the source as it was before
// it was hashed, one written to since is left so too, code 0 "{from}
// changed after it was hashed (...); it is left in place and nothing was
// copied"),
// copied with copy_verified_at from that descriptor without replacing and
// with every extended attribute and its owner and group kept
// (AttributeRule::kAllKept: a copy that cannot hold one, or be given its
// owner, fails the move, the source untouched), then its name is
// removed (LosingName::remove, tagged `tag`). A source written to or opened
// for writing meanwhile is left in place (put back where it had been renamed
// aside) and the copy is removed again (code 0: "{from} changed while it
// was being copied; it is left in place and its copy removed", EBUSY
// "{text}; it is left in place and its copy removed"); so is the copy when
// the source cannot be removed ("remove source {}: {}"). The copy goes only
// while its name is still the file placed (remove_made_at): another file
// given that name meanwhile stays, and the failure says so ("it is left in
// place, and its copy is not removed: {to} now holds another file than the
// copy, which is left as it is"; "remove source {}: {}; its copy is not
// removed: ..."). But when its name
// no longer names the file copied (gone, or another file put there), the
// verified copy stays where it was put and the failure says so (code 0):
// it may be the only one left; and so it does with FsError::name_gone. A
// file saved at the source's name in the instant before it is set aside
// goes back under that name, replacing nothing (LosingName::remove), and
// the failure says so and where each file lies (code 0,
// FsError::replaced: remove's text, then "; its verified copy stays at
// {to}").
// Returns the copy's digest.
std::expected<std::string, FsError> move_across_devices_at(const kit::BeneathSlot& from, const std::string& from_path,
                                                           const kit::BeneathSlot& to, const std::string& to_path,
                                                           std::string_view tag, std::string_view expected,
                                                           const struct stat* hashed = nullptr);

// Makes `to` another name of the file at `from`, both reached through their
// open folders, only while `from` names the file `file` describes (device
// and inode): the new name is looked at once made and removed again when it
// names anything else. Nothing is replaced and no folder is flushed. 0, or
// the errno: EEXIST something is at `to`, ESTALE `from` names another file
// or nothing, or any other of linkat (EXDEV another file system, EMLINK too
// many names).
int link_same_file_at(const kit::BeneathSlot& from, const struct stat& file, const kit::BeneathSlot& to);

// Moves another name of a file that was already copied across file systems
// (by move_across_devices_at, to `copy`): its destination `to` is made a
// hard link of that copy rather than a second copy, so that the names stay
// one file there too, and then the source's name is removed as
// move_across_devices_at removes it (a LosingName taken before its content
// is read). The link is made only when the copy holds all the source
// holds: the source (opened in its folder, a link refused) must be the
// file `source_id` describes (device and inode), hold `expected` (read
// through the open file, which the copy must have held when it was made),
// and have the copy's permission bits, owner and group; the copy must still
// be the file `copy_st` describes (device, inode, size, modification and
// change times) and hold every extended attribute (access lists among them)
// the source holds. When any of that does not hold, or the link cannot be
// made (another file system, too many names), nothing was changed and none
// is returned: the caller copies the file instead. A source held open for
// writing fails with EBUSY as move_across_devices_at's does. Something at
// `to` fails with EEXIST ("link {to}: {why}"). Once the link is made, the
// source's removal fails as move_across_devices_at words it (the link
// taken back, or kept where the source's name no longer names the file).
// `copy_st` receives the copy's status as it is afterwards (its link count
// and change time move). `tag` names the source's name aside. Returns the
// digest.
std::expected<std::optional<std::string>, FsError> move_by_link_at(const kit::BeneathSlot& from,
                                                                   const std::string& from_path,
                                                                   const struct stat& source_id,
                                                                   const kit::BeneathSlot& copy, struct stat& copy_st,
                                                                   const kit::BeneathSlot& to,
                                                                   const std::string& to_path,
                                                                   std::string_view expected, std::string_view tag);

// Makes the entry `secondary` a hard link of the entry `primary`, both
// reached through their open folders, without a moment in which the
// secondary's name is missing: the secondary is taken as a LosingName
// (EBUSY "{text}; it is not replaced by a link"; a secondary that can no
// longer be opened as a regular file has changed, code 0), found, with
// `replaced` (the secondary as it was when it was planned), to be that very
// file, unwritten since (device, inode, size, modification and change
// times), and with `expected` not empty, hashed through its descriptor and
// found to hold that digest (code 0 "content mismatch: {secondary} holds
// {found}, not {expected}"); then LosingName::replace_by_link, tagged `tag`. A secondary that
// changed meanwhile is left as it was (code 0: "{secondary} changed after
// its content was compared"); so is one opened for writing meanwhile
// (EBUSY "{text}; it is not replaced by a link"); a file saved at its name
// in the instant before the exchange is put back there, as
// replace_by_link words it (ESTALE, FsError::replaced); on a file system
// that cannot exchange two names nothing is replaced (replace_by_link's
// refusal). The primary is the copy
// that stays: held (StayingCopy) from before the secondary is read until
// its name is gone, and, with `kept` (the primary as it was before its
// content was read), found unwritten since (code 0 "{primary} changed after
// its content was compared"); a primary held open for writing, or changed
// or opened for writing meanwhile, leaves the secondary as it was
// (FsError::staying, "{text}; {secondary} is not replaced by a link"). The
// paths are for the texts: "hard_link {} -> {}: {}", "replace {}: {}". The
// temporary name never remains.
std::expected<void, FsError> replace_with_link_at(const kit::BeneathSlot& primary, const std::string& primary_path,
                                                  const kit::BeneathSlot& secondary, const std::string& secondary_path,
                                                  std::string_view tag, const struct stat* replaced = nullptr,
                                                  std::string_view expected = {}, const struct stat* kept = nullptr);

// True when `now` is the file `before` describes, not written to, renamed
// or given another attribute since: same device, inode, size, modification
// and change times.
bool unchanged_since(const struct stat& now, const struct stat& before);

// True when `now` is the file `hashed` describes (taken before its content
// was read) as far as a move must know: same device, inode, size and
// modification time, and for a file of one name the same change time too
// (a file of several names has its change time moved when the run moves
// one of its other names).
bool as_hashed(const struct stat& now, const struct stat& hashed);

// Why /proc does not show this process every process and the files each
// holds open, or nothing when it does: "this process runs in a PID
// namespace of its own, whose /proc shows only the processes in it" (the
// namespace is not the machine's own, which the kernel gives the fixed
// identity 0xEFFFFFFC), "/proc is not the one of this process's PID
// namespace", "/proc shows this user's processes alone (hidepid)", "/proc is
// not mounted" or why it cannot be told. Whether this user may read every
// process's descriptors is found as /proc is walked. Read anew at each call.
std::optional<std::string> proc_blind_spot();

// For tests: called with the path of a file about to lose its name, once
// its copy or link is in place and just before the last look at it
// (LosingName), so that a test can write to it at that very moment. None by
// default; set it only while no file operation runs (it is shared by every
// thread).
void set_before_last_look(std::function<void(const std::string& path)> hook);
// For tests: the same once the last look found the file as it was read,
// right before it is renamed aside, so that a writer can open it then.
void set_after_last_look(std::function<void(const std::string& path)> hook);
// For tests: the same once the file is renamed aside (or exchanged with
// its link), before it and the copy that stays are looked at again.
void set_once_aside(std::function<void(const std::string& path)> hook);
// For tests: the same once both were looked at again, right before the
// file's last name is removed, so that a writer can reach the copy that
// stays in that last moment.
void set_before_last_unlink(std::function<void(const std::string& path)> hook);
// For tests: called with the path of a file about to be moved (a rename
// within its file system, a move across file systems), after it was hashed
// and before it is held for the move, so that a writer can append to it
// then.
void set_before_move(std::function<void(const std::string& path)> hook);
// For tests: called with the path of a file about to be renamed by
// rename_unheld_at, after its last look (under its lease, where it has one)
// and right before the rename, so that a test can give its name to
// another file in that instant.
void set_before_rename(std::function<void(const std::string& path)> hook);
// For tests: while not 0, every read lease is refused with this errno (as a
// file system without leases refuses it, EINVAL), so that what stands in
// for it runs.
void set_lease_refusal(int code);

// The files the processes listed under /proc hold open for writing (those
// whose descriptors this user may look at), read once for many questions:
// what stands in for a read lease where none can be had, without a walk
// through /proc for every file. One owner, one thread.
class OpenWriters {
 public:
  // The process holding the file `dev`/`ino` open for writing ("process
  // {pid} ({name})"), none when none was; /proc is read at the first
  // question after construction or forget().
  std::optional<std::string> of(dev_t dev, ino_t ino);
  // The next question reads /proc again.
  void forget() { read_ = false; }

 private:
  bool read_ = false;
  std::map<std::pair<dev_t, ino_t>, std::string> writers_;  // file -> pid
};

// Renames the entry `from` to `to` within one file system
// (kit::take_free_name_at: nothing is replaced) unless another process
// holds it open for writing: a regular file is opened for reading (a link,
// a folder or any other kind is renamed as it is) and kept under a read
// lease from before the rename until after it. EBUSY "{from_path} is open
// for writing by {process}; it is left in place" while one holds it; a
// process that opens it as it moves has it renamed back (EBUSY "{from_path}
// was opened for writing by {process} as it moved; it is left in place"),
// or, when its name was taken meanwhile, it stays moved and the failure
// says so (FsError::name_gone: "...; a new file took its name, and it
// stays at {to_path}"). Where no lease can be had, `writers` stands in
// (read by the caller's rule: once for a batch of files, say). With
// `hashed` (the file as it was before it was hashed), a regular file is
// moved only as it was hashed (as_hashed, looked at under the lease): ESTALE
// "{from_path} is no longer the file that was hashed; it is left in place",
// code 0 "{from_path} changed after it was hashed (...); it is left in
// place". The entry that lands is looked at again: one that is not the
// entry looked at last (its name was given to another file in the instant
// before the rename) is renamed back, replacing nothing, and the move fails
// with ESTALE "{from_path} was replaced by another file between the last
// look at it and its move to {to_path}; that file is put back under its
// name, ..." (FsError::name_gone, "...; that file could not be put back (a
// new file took the name) and stays at {to_path}", where it could not go
// back). Any other failure is the rename's own: its errno, and no text.
std::expected<void, FsError> rename_unheld_at(const kit::BeneathSlot& from, const std::string& from_path,
                                              const kit::BeneathSlot& to, const std::string& to_path,
                                              OpenWriters& writers, const struct stat* hashed = nullptr);

// True when the two open folders are known to lie on one mount (a rename
// between them cannot fail with EXDEV); false when they do not or when the
// system cannot say.
bool same_mount(int dir_fd_a, int dir_fd_b);

// Removes what an interrupted step left at `name` in the folder open as
// `dir_fd`, a temporary name tagged with its action (temp_name_for), while
// it is still the file `judged` (as kit::file_or_copy_at gave it, from
// what the run's journal records: exec::executor::runs_own_at, or the
// offload's record): a copy not yet put in place, a link of the primary not
// yet exchanged, or a file renamed aside before its last name went
// (LosingName: what it held is in the verified copy put in place before,
// or under its other names); never anything else there. Returns true when
// something was removed. The folder is not flushed (the caller flushes it
// with the others it touched).
bool remove_leftover_temp_at(int dir_fd, const std::string& name, const kit::PlacedFile& judged);

// Opens `root` to reach files below it without passing through a link,
// taking its own path as written (kit::Beneath::open, walked from "/"): a
// root whose path passes through a symbolic link is refused (code ELOOP,
// "root {} passes through a symbolic link (it leads to {}); a plan's roots
// are taken as written, never through a link"), so that a folder swapped
// for a link since a plan was sealed is never followed. With `climb`, a
// missing root gives way to its deepest ancestor that exists (what lay
// below it is then missing). `how` adds the check a written folder passes
// (its `links` is kept as written).
std::expected<kit::Beneath, FsError> open_root_as_written(const std::string& root, bool climb,
                                                          const kit::RootOpen& how = {});

// Flushes the whole file system holding the folder open as `dir_fd` (a
// path-only descriptor will do) to storage with syncfs: 0, or the errno of
// opening the folder for it or of the flush.
int sync_file_system_at(int dir_fd);

// Removes the entry `at.name` of its folder only while it is still the file
// `checked` describes (as fstat gave it when the file was opened and read:
// device, inode, size, modification and change times) and no process holds
// it open for writing (a LosingName taken now: EBUSY "{text}; it is not
// removed"); the folder is flushed. Anything else there is left alone and
// the failure says so (code 0): "{path} is no longer the file that was
// checked"; a file saved at its name as it was set aside is put back there,
// as LosingName::remove words it (ESTALE, FsError::replaced). A failed
// removal: "remove {path}: {text}" (or the open's "open {path}: {text}"). A
// caller that reads the file first takes the LosingName itself, before it
// reads.
std::expected<void, FsError> remove_if_unchanged_at(const kit::BeneathSlot& at, const struct stat& checked,
                                                    const std::string& path);

}  // namespace exec::fsops
