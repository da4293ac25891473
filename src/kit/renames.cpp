/*
 * Moves names with renameat2 and judges each move by what is found afterwards, because a name can
 * change hands between a look and a rename. The caller passes the identity it saw earlier; if
 * another file turns up, the move is undone and the error records whether that worked. Free names
 * and held names have separate entry points, which share the fallback for file systems without
 * RENAME_NOREPLACE. The test hook runs before the first rename of either.
 */
#include "kit/renames.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kit {

namespace {

std::function<void(const BeneathSlot&, const BeneathSlot&)>& before_hook() {
  static std::function<void(const BeneathSlot&, const BeneathSlot&)> hook;
  return hook;
}

void name_taken_due(const BeneathSlot& from, const BeneathSlot& to) {
  if (auto& hook = before_hook()) hook(from, to);
}

// Looks at a symbolic link itself, since a rename moves the link and not its target. Any failure
// reads as no entry.
std::optional<struct stat> entry_of(const BeneathSlot& at) {
  struct stat st {};
  if (::fstatat(at.dir_fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// Without `file` there is no demand, and even a missing entry passes; with it, a missing entry
// fails.
bool is_file(const std::optional<struct stat>& st, const LookedFile* file) {
  return file == nullptr || (st && file->is(*st));
}

int renamed(const BeneathSlot& from, const BeneathSlot& to, unsigned flags) {
  return ::renameat2(from.dir_fd, from.name.c_str(), to.dir_fd, to.name.c_str(), flags) == 0 ? 0 : errno;
}

bool no_such_flag(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

// RENAME_NOREPLACE, or where the file system lacks it a hard link (which
// refuses a taken name as well) and the old name removed. 0 or the errno.
int rename_to_free(const BeneathSlot& from, const BeneathSlot& to) {
  const int err = renamed(from, to, RENAME_NOREPLACE);
  // Only an unsupported flag leads on to the hard link; EEXIST and other errors go straight back
  // to the caller.
  if (err == 0 || !no_such_flag(err)) return err;
  if (::linkat(from.dir_fd, from.name.c_str(), to.dir_fd, to.name.c_str(), 0) != 0) return errno;
  if (::unlinkat(from.dir_fd, from.name.c_str(), 0) != 0) {
    // Saved first, because the calls below may change errno.
    const int unlink_err = errno;
    // The link just made goes again, only while it is a name of what
    // `from` still names.
    if (const auto made = entry_of(to)) {
      // If `from` is gone or names another file by now, `to` may be the file's last name, and
      // removing it would lose the file.
      if (const auto left = entry_of(from); left && left->st_dev == made->st_dev && left->st_ino == made->st_ino) {
        ::unlinkat(to.dir_fd, to.name.c_str(), 0);
      }
    }
    return unlink_err;
  }
  return 0;
}

}  // namespace

LookedFile LookedFile::of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

LookedFile LookedFile::identity(const struct stat& st) { return {st.st_dev, st.st_ino, std::nullopt, std::nullopt}; }

// Fields that were not taken are not compared. A rename leaves size and modification time alone,
// so a file still matches after its move.
bool LookedFile::is(const struct stat& st) const {
  if (st.st_dev != dev || st.st_ino != ino) return false;
  if (size && st.st_size != *size) return false;
  return !modified || (st.st_mtim.tv_sec == modified->tv_sec && st.st_mtim.tv_nsec == modified->tv_nsec);
}

std::expected<void, RenameError> take_free_name_at(const BeneathSlot& from, const BeneathSlot& to,
                                                   const LookedFile* moving) {
  name_taken_due(from, to);
  if (const int err = rename_to_free(from, to); err != 0) return std::unexpected(RenameError{err});
  // Looking after the rename shows what really moved; a look before it could be out of date by the
  // time the name moves.
  if (is_file(entry_of(to), moving)) return {};
  // Another file had taken the name moved from: it goes back there.
  RenameError why{ESTALE, RenameFault::kMovedOther, true};
  // Going back also takes only a free name, so a file that has appeared at `from` meanwhile is
  // kept and put_back becomes false.
  why.put_back = rename_to_free(to, from) == 0;
  return std::unexpected(why);
}

std::expected<void, RenameError> take_held_name_at(const BeneathSlot& from, const BeneathSlot& to,
                                                   const LookedFile& held, const LookedFile* moving) {
  name_taken_due(from, to);
  if (const int err = renamed(from, to, RENAME_EXCHANGE); err != 0) {
    // ENOENT does not say which name is missing. Only a present `from` with a missing `to` allows
    // a move to a free name.
    if (err == ENOENT && entry_of(from) && !entry_of(to)) {
      // The name came free meanwhile: nothing there to replace.
      if (const int free_err = rename_to_free(from, to); free_err != 0) return std::unexpected(RenameError{free_err});
      if (is_file(entry_of(to), moving)) return {};
      RenameError why{ESTALE, RenameFault::kMovedOther, true};
      why.put_back = rename_to_free(to, from) == 0;
      return std::unexpected(why);
    }
    if (no_such_flag(err)) return std::unexpected(RenameError{err, RenameFault::kNoExchange});
    return std::unexpected(RenameError{err});
  }
  // The names are swapped by now, so `held` is looked for at `from` and `moving` at `to`. If the
  // caller saw inode 9 at `to` but a save had put inode 12 there, `from` now shows 12 and took_it
  // is false. When both checks fail, kTookOther is reported.
  const bool took_it = is_file(entry_of(from), &held);
  const bool moved_it = is_file(entry_of(to), moving);
  if (took_it && moved_it) return {};
  // Both go back to the names they had, in one exchange.
  RenameError why{ESTALE, took_it ? RenameFault::kMovedOther : RenameFault::kTookOther, true};
  // The same exchange a second time undoes the first.
  why.put_back = renamed(from, to, RENAME_EXCHANGE) == 0;
  return std::unexpected(why);
}

std::string rename_text(const RenameError& e, std::string_view from, std::string_view to) {
  switch (e.fault) {
    case RenameFault::kMovedOther:
      return e.put_back ? fmt::format("{} was replaced by another file between the last look at it and its move to {}; "
                                      "that file is put back under its name",
                                      from, to)
                        : fmt::format("{} was replaced by another file between the last look at it and its move to {}; "
                                      "that file could not be put back (a new file took the name) and stays at {}",
                                      from, to, to);
    case RenameFault::kTookOther:
      return e.put_back ? fmt::format("{} was replaced by another file between the last look at it and the rename that "
                                      "was to take its name; that file is put back under its name, and nothing is "
                                      "replaced",
                                      to)
                        : fmt::format("{} was replaced by another file between the last look at it and the rename that "
                                      "was to take its name; that file could not be put back (a new file took the "
                                      "name) and stays at {}",
                                      to, from);
    case RenameFault::kNoExchange:
      return fmt::format("{} is taken, and its file system cannot exchange two names ({}): nothing is replaced there "
                         "but by an exchange that shows what it took, so it is left as it is",
                         to, std::error_code(e.code, std::generic_category()).message());
    // Leaves the switch for the plain errno wording after it.
    case RenameFault::kSystem:
      break;
  }
  return fmt::format("rename {} -> {}: {}", from, to, std::error_code(e.code, std::generic_category()).message());
}

Removal remove_looked_at(int dir_fd, const std::string& name, const LookedFile& file) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Removal::kGone : Removal::kFailed;
  }
  // A LookedFile that was never filled in has device and inode 0; it counts as no match, so
  // nothing is removed for it.
  if (!file.known() || !file.is(st)) return Removal::kOther;
  // With flag 0 a folder is not removed. ENOENT means that the name went after the look above,
  // which counts as gone.
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return errno == ENOENT ? Removal::kGone : Removal::kFailed;
  return Removal::kRemoved;
}

// An empty function switches the hook off again.
void set_before_name_taken(std::function<void(const BeneathSlot& from, const BeneathSlot& to)> hook) {
  before_hook() = std::move(hook);
}

}  // namespace kit
