// Confinement on the real file system: a folder opened once as a root, and
// the folder walks, folder creation, renames, links and removals below it
// that never pass through a symbolic link (or "..") under the root.
//
// The root itself is reached the same way: walked from "/" name by name,
// following no symbolic link anywhere on its path (as written, or, for a
// folder a user names, the place its links lead to, resolved once and then
// walked without following any; a link to nothing on the way refuses it,
// as `mkdir -p` refuses it), its missing folders made through the
// folders above them, and the deepest folder of it that exists shown to a
// check as opened (its descriptor) before anything is made there. This is
// the one way the program opens a folder it writes into; what it opened is
// the folder it checked, and everything below it is reached relative to
// the root's descriptor, with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS)
// where the kernel has it and a component-by-component O_NOFOLLOW walk
// otherwise. A folder swapped for a link after it was opened changes
// nothing: the run goes on in the folder it opened. Paths given to the
// member functions are either absolute paths that lie lexically under the
// root's path, or paths relative to it.
//
// Below a checked root the walk stays on the mount it checked: a folder it
// enters or makes (the root's own missing folders included) that lies on
// another mount than the folder above it (a bind mount, an overlay, a
// second disk, put there before the run or while it runs) is shown to the
// same check as opened, before anything is reached through it, and a
// refusal fails whatever needed it. The mount is told by the kernel on the
// descriptor opened (RESOLVE_NO_XDEV; without openat2, the mount ids of the
// folder and of the one above it), never by a path looked at earlier; a
// walk that stays on one mount costs nothing more, and a folder judged is
// not judged again while the same folder is mounted there.
//
// A Beneath owns its descriptor and a small cache of folder descriptors,
// the ones used last (folder_cache_limit: a sixteenth of the process's
// open-file limit), so a run holds a bounded number of them whatever the
// size of its plan; a slot keeps its folder open while it is held, and a
// caller that holds slots across many actions counts them (HeldFolders).
// One thread at a time (sync_touched flushes with helper threads of its
// own). A slot's folder descriptor may be used from any thread while the
// slot is held. The errors carry the errno and a text naming the path.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/unique_fd.h"

namespace kit {

struct BeneathError {
  int code = 0;  // errno; ELOOP/EXDEV when a link or ".." would leave the root
  std::string text;
  bool refused = false;  // Beneath::open: the root's check refused it (the text is the check's)
  // resolved_place (and Beneath::open through it): the path cannot be
  // resolved, as the kernel would refuse it (ELOOP, ENOTDIR, ENOENT before
  // a ".."); the text names the path and the part of it that fails.
  bool unresolved = false;
};

// Who may enter a folder the program makes.
enum class FolderAccess {
  kShared,   // 0777 before the umask, as any folder a user makes
  kPrivate,  // 0700, the owner alone: for the folders that hold files taken
             // from their places (a quarantine, an offload tier). They
             // mirror folders of any mode, so they must never let anyone
             // reach a file that could not be reached where it lay.
};

// Makes the folder `name` in the folder open as `dir_fd` (AT_FDCWD: `name`
// is a path) with the mode `access` says. 0, or -1 with errno set (EEXIST:
// something is there already, left as it is).
int make_folder_at(int dir_fd, const std::string& name, FolderAccess access);

// A folder below the root and the last name of a path in it.
struct BeneathSlot {
  std::shared_ptr<UniqueFd> hold;  // keeps dir_fd open
  int dir_fd = -1;
  std::string name;   // one component, never "." or ".."
  std::string dir;    // the folder's path relative to the root ("" for the root)
};

// How many folder descriptors one Beneath keeps in its cache: a sixteenth
// of the file handles the process may open (its soft limit, read at each
// call), between 4 and 1024. A run holds at most a few Beneaths at once.
std::size_t folder_cache_limit();

// How many distinct folders a caller may keep open through slots it holds
// beyond the cache (a batch of actions between its check and its move, a
// read ahead): a quarter of the file handles the process may open, between
// 8 and 1024. With the caches of a run's Beneaths this leaves more than
// half of the limit to everything else.
std::size_t held_folder_limit();

// The folders a set of held slots keeps open, counted by descriptor: a
// caller adds each slot it keeps and stops before it would pass the limit.
// One thread.
class HeldFolders {
 public:
  explicit HeldFolders(std::size_t limit = held_folder_limit()) : limit_(limit) {}
  // True when the folders of these slots (null: none) are counted already
  // or fit beside those that are.
  bool room_for(const BeneathSlot* a, const BeneathSlot* b = nullptr) const {
    const UniqueFd* fa = a && !held_.contains(a->hold.get()) ? a->hold.get() : nullptr;
    const UniqueFd* fb = b && !held_.contains(b->hold.get()) && b->hold.get() != fa ? b->hold.get() : nullptr;
    return held_.size() + (fa ? 1 : 0) + (fb ? 1 : 0) <= limit_;
  }
  void add(const BeneathSlot* slot) {
    if (slot) held_.insert(slot->hold.get());
  }
  std::size_t size() const { return held_.size(); }
  void clear() { held_.clear(); }

 private:
  std::size_t limit_;
  std::unordered_set<const UniqueFd*> held_;
};

// What a symbolic link on a root's own path means.
enum class LinksAbove {
  // The root is taken as written: a link anywhere on its path refuses it
  // (ELOOP), so a folder swapped for a link since it was named is never
  // followed (a plan's roots, a quarantine, an offload tier).
  kRefused,
  // The links on the path a user named are followed once, as the kernel
  // would (resolved_place), and the place they lead to is then walked as
  // written: a link put on that place's path in between refuses it.
  kResolvedOnce,
};

// A folder shown to a root's check, as opened.
struct CheckedFolder {
  int fd = -1;       // the folder itself
  std::string path;  // its absolute path as walked
  // False for the root's own folders (the deepest one that exists, and one
  // the open made that lies on another mount than the one above it); true
  // for a folder below the root, shown later in the walk's life.
  bool below = false;
};

// How Beneath::open reaches its root.
struct RootOpen {
  LinksAbove links = LinksAbove::kRefused;
  // Make the root's missing folders (each one made is appended to
  // `created` as an absolute path, shallowest first) as `access` says;
  // later walks make theirs the same way (new_folders).
  bool create = false;
  FolderAccess access = FolderAccess::kShared;
  std::vector<std::string>* created = nullptr;
  // Shown the deepest folder of the root that exists, as opened, before
  // anything is made below it: a text refuses the root with that text
  // (code EACCES, `refused`). Then shown every folder of the root the open
  // makes, and for as long as the Beneath lives every folder below the root
  // it enters or makes, that lies on another mount than the folder above it,
  // before anything is reached through that folder: a text refuses the
  // folder the same way. What it refers to must outlive the Beneath; none:
  // nothing is checked, and the walk crosses mounts freely.
  std::function<std::optional<std::string>(const CheckedFolder& folder)> check;
};

class Beneath {
 public:
  // Opens the folder as `how` says (see the header). ENOENT when it does
  // not exist (and is not to be made); ENOTDIR when a name on its path is
  // not a folder; ELOOP when one is a symbolic link ("root {root}: {path}
  // is a symbolic link; a folder the program writes into or reads below is
  // reached without following links"), or, for a root taken as written,
  // when a ".." on its path follows one; EACCES with the check's text.
  // A root the system cannot resolve (resolved_place: a link loop, ".."
  // after a missing name or a file, a link to nothing on the way) fails
  // with resolved_place's error, `unresolved` set, before anything is
  // opened or made.
  static std::expected<Beneath, BeneathError> open(const std::string& root, const RootOpen& how = {});

  Beneath(Beneath&&) noexcept;
  Beneath& operator=(Beneath&&) noexcept;
  ~Beneath();

  // How the folders this walk makes are made: kShared unless set.
  void new_folders(FolderAccess access) { new_folders_ = access; }

  const std::string& root() const { return root_; }          // as given
  const std::string& resolved() const { return resolved_; }  // the absolute path walked
  int fd() const;

  // The path relative to the root: "" for the root itself; EXDEV for a path
  // that is not lexically under the root or climbs with "..".
  std::expected<std::string, BeneathError> relative(std::string_view path) const;

  // The folder holding `path` and its last name. With `create`, missing
  // folders are made (as new_folders says) and each one made is appended
  // to `created` as an absolute path, shallowest first.
  std::expected<BeneathSlot, BeneathError> slot(std::string_view path, bool create = false,
                                                std::vector<std::string>* created = nullptr);
  // The folder `path` itself (the root for ""), reached as slot reaches the
  // folder holding a name; its descriptor stays open while it is held.
  std::expected<std::shared_ptr<UniqueFd>, BeneathError> enter(std::string_view path, bool create = false,
                                                               std::vector<std::string>* created = nullptr);

  // Metadata of the entry itself (links not followed); none when missing or
  // when a folder on the way is missing. A link on the way is an error.
  std::expected<std::optional<struct stat>, BeneathError> lstat(std::string_view path);

  // The absolute paths of the folders on the way to `path` that do not exist
  // yet, shallowest first (nothing is created).
  std::expected<std::vector<std::string>, BeneathError> missing_folders(std::string_view path);

  // Flushes the folders touched since the last call to storage, several at
  // once.
  void sync_touched();
  void touch(const BeneathSlot& slot) { touched_.push_back(slot.dir); }

  // Removes an empty folder; ENOENT and ENOTEMPTY are reported as false.
  std::expected<bool, BeneathError> remove_empty_folder(std::string_view path);

 private:
  Beneath() = default;
  std::expected<std::shared_ptr<UniqueFd>, BeneathError> folder(const std::string& rel, bool create, std::vector<std::string>* created);
  std::string absolute(std::string_view rel) const;
  // The cache: a folder's descriptor (made the most recent), keeping one
  // (the least recent goes when the cache is full), forgetting one.
  std::shared_ptr<UniqueFd> cached(const std::string& rel);
  void keep(const std::string& rel, std::shared_ptr<UniqueFd> fd);
  void forget(const std::string& rel);
  // The folder `name` in the folder open as `above` (the folder `rel` is
  // its path below the root), made first with `create`; one on another
  // mount than `above` is judged by the check.
  std::expected<int, BeneathError> step(int above, const std::string& rel, const std::string& name, bool create,
                                        std::vector<std::string>* created);
  std::optional<std::string> judged(int fd, const std::string& rel);
  BeneathError folder_failure(const std::string& rel, int err) const;

  // A folder below the root on another mount than the one above it, as it
  // was judged: which folder of which mount, and the verdict.
  struct Crossing {
    std::uint64_t mount = 0;
    dev_t device = 0;
    ino_t inode = 0;
    std::optional<std::string> verdict;
  };

  using Recent = std::list<std::pair<std::string, std::shared_ptr<UniqueFd>>>;

  std::string root_;
  std::string resolved_;
  UniqueFd root_fd_;
  Recent recent_;  // the cached folders, most recently used first
  std::unordered_map<std::string, Recent::iterator> cache_;
  std::vector<std::string> touched_;
  FolderAccess new_folders_ = FolderAccess::kShared;
  std::function<std::optional<std::string>(const CheckedFolder&)> check_;
  std::unordered_map<std::string, Crossing> crossings_;  // by the folder's path relative to the root
};

// Opens the file at `rel` (a path relative to the folder open as `dir_fd`;
// EXDEV when it holds "..") with `flags`, passing through no symbolic link on the way
// and following none at the end (O_NOFOLLOW and O_CLOEXEC are added):
// a folder on the way swapped for a link fails with ELOOP (or ENOTDIR),
// never reaches what the link names. Any thread may call it. -1 with errno
// set on failure.
int open_file_beneath(int dir_fd, const std::string& rel, int flags);

// Where `path` leads on the real file system, as the kernel and a writer
// that makes the missing folders would take it: the path made absolute
// against the current folder, then walked name by name from "/", every
// symbolic link on the way followed (its text read in place of its name),
// ".." taken from the folder reached (so "link/.." is the folder above the
// link's target). Once a name of the path as named is missing, the rest is
// taken lexically, as the folders a writer would make; a name missing where
// a symbolic link leads (a link to nothing: a folder moved away, a disk not
// mounted below its bare mount point) is refused instead, as `mkdir -p`
// refuses to make folders through it, so that nothing is made where its
// text points. With `follow_last` false the last name
// is kept as written (a file renamed into place replaces a link there,
// never goes through it); a trailing "/" makes it a folder, followed.
// The result is absolute and lexically normal.
//
// What the kernel would refuse is refused, never read as text (`unresolved`
// set): a link that loops, or a chain of more than 40 (ELOOP); a name that
// is not a folder with more after it, ".." included (ENOTDIR); a ".." after
// a missing name (ENOENT); a link to nothing that is followed, whatever
// comes after it (ENOENT: "{part} leads to {place}, which does not exist
// (nothing is there from {first missing} on): a symbolic link to nothing
// is not followed, and nothing is made where it leads (...)"); a name that
// cannot be looked at (its errno). The text: "{path} cannot be resolved:
// {part} {why}", or "{part} leads to {place}, which {why}" where a link led
// there, {part} being `path` as given up to the name that fails (the link
// as named). Reads only (lstat and readlink); any thread may call it.
std::expected<std::string, BeneathError> resolved_place(std::string_view path, bool follow_last = true);

// For tests: called with the absolute path (as walked) of every folder a
// Beneath makes, right after it is made and before it is opened, so that a
// test can mount something there at that very moment. None by default; set
// it only while nothing makes a folder.
void set_after_folder_made(std::function<void(const std::string& path)> hook);

// For tests: called with the absolute path of every root Beneath::open
// opened and checked, right before it makes anything below it or returns,
// so that a test can swap the folder for a link at that very moment. None
// by default; set it only while nothing opens a root (it is shared by every
// thread).
void set_after_root_checked(std::function<void(const std::string& path)> hook);

// Renames without replacing between two slots (kit::take_free_name_at,
// kit/renames.h, which says how). Returns errno.
std::expected<void, int> rename_noreplace_at(const BeneathSlot& from, const BeneathSlot& to);

}  // namespace kit
