// The one rule of every rename the program makes, for a name it takes and
// a name it leaves:
// - A free name is taken with RENAME_NOREPLACE (where a file system lacks
//   the flag, a hard link, which refuses a name that is taken just as well,
//   and then the old name removed): nothing there is ever replaced.
// - A name that holds a file is taken only by an exchange
//   (RENAME_EXCHANGE), never by a plain rename over it: the file that held
//   it comes out under the other name, where it is looked at. Only the very
//   file the caller looked at before may come out (its device and inode,
//   and its size and modification time where the caller took them: a file
//   written to since is not the file looked at). Anything else, a file
//   another program put at the name in the instant before (an editor's
//   save, `mv -f`), is exchanged back under its name at once, replacing
//   nothing, and the rename fails. A file system that cannot exchange two
//   names has nothing here that takes a name in use: the rename is refused
//   (RenameFault::kNoExchange), and the caller says so.
// - A rename moves whatever has the name it moves by then: with `moving`
//   (the entry the caller looked at under that name), the entry that
//   landed is looked at again, and one that is not it (its name given to
//   another file in the instant before the rename) goes back where it came
//   from, replacing nothing, and the rename fails.
// The caller removes what came out of a name it took (the earlier file)
// only while it is still that file (remove_looked_at): another file given
// that name meanwhile stays.
//
// Errors are plain values; the texts are the callers' own (rename_text
// words the common ones). Reentrant; shared state: the test hook
// (set_before_name_taken).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/beneath.h"

namespace kit {

// A file as the program looked at it: its device and inode, and, where it
// looked at it whole, its size and modification time.
struct LookedFile {
  dev_t dev = 0;
  ino_t ino = 0;
  std::optional<off_t> size;
  std::optional<struct timespec> modified;

  // All four, from a status.
  static LookedFile of(const struct stat& st);
  // The device and inode alone: the file, whatever was written to it.
  static LookedFile identity(const struct stat& st);
  bool known() const { return dev != 0 || ino != 0; }
  // Whether `st` is this file, as far as it was looked at.
  bool is(const struct stat& st) const;
};

enum class RenameFault {
  kSystem,      // the rename itself failed (RenameError::code): nothing moved
  kNoExchange,  // the name is taken and its file system cannot exchange two names: nothing moved
  kMovedOther,  // the entry that landed was not `moving`: another file had taken its name
  kTookOther,   // what came out of the name taken was not the file looked at there
};

struct RenameError {
  int code = 0;  // errno of the failed call; ESTALE for kMovedOther and kTookOther
  RenameFault fault = RenameFault::kSystem;
  // kMovedOther, kTookOther: the other file is back under its own name and
  // the names are as they were; false when it could not go back (a new
  // file took that name too): it then lies under the other name (for
  // kMovedOther at `to`, for kTookOther at `from`).
  bool put_back = true;
};

// Renames the entry `from` to the free name `to` (both in folders open as
// the slots give them): EEXIST when `to` is taken. With `moving`, the
// entry that landed must be that file, else it goes back as above.
std::expected<void, RenameError> take_free_name_at(const BeneathSlot& from, const BeneathSlot& to,
                                                   const LookedFile* moving = nullptr);

// Gives the entry `from` the name `to`, which holds the file `held` (looked
// at by the caller), by one exchange: afterwards `from` names what held
// `to`, which is `held` (or the failure says what happened). A `to` that
// is free by then is taken as take_free_name_at takes it. With `moving`,
// the entry that landed at `to` must be that file.
std::expected<void, RenameError> take_held_name_at(const BeneathSlot& from, const BeneathSlot& to,
                                                   const LookedFile& held, const LookedFile* moving = nullptr);

// The common wording of a failed rename of `from` to `to` (as shown):
// "{from} was replaced by another file between the last look at it and its
// move to {to}; that file is put back under its name" (or "...; that file
// could not be put back (a new file took the name) and stays at {to}"),
// "{to} was replaced by another file between the last look at it and the
// rename that was to take its name; that file is put back under its name,
// and nothing is replaced" (or "...; that file could not be put back (a new
// file took the name) and stays at {from}"), "{to} is taken, and its file
// system cannot exchange two names ({why}): nothing is replaced there but
// by an exchange that shows what it took, so it is left as it is", or
// "rename {from} -> {to}: {why}".
std::string rename_text(const RenameError& e, std::string_view from, std::string_view to);

// How remove_looked_at went.
enum class Removal {
  kRemoved,  // it was the file, and its name is gone
  kGone,     // nothing was at its name
  kOther,    // another file is at its name: left as it is
  kFailed,   // it could not be removed (errno kept)
};

// Removes `name` in the folder `dir_fd` only while it is still `file`
// (looked at, no link followed, right before the removal): anything else
// found there is someone else's and stays.
Removal remove_looked_at(int dir_fd, const std::string& name, const LookedFile& file);

// For tests: called with the two slots right before every rename here
// (take_free_name_at, take_held_name_at; not the renames that put another
// file back), so that a test can give either name to another file in that
// instant. None by default; set it only while no rename runs (it is shared
// by every thread).
void set_before_name_taken(std::function<void(const BeneathSlot& from, const BeneathSlot& to)> hook);

}  // namespace kit
