#include "exec/journal_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "kit/path_text.h"
#include "kit/text.h"

namespace exec::executor {

namespace {

// A lock holding bytes is not one the program made or left: it never
// writes one. Such a file is someone else's, and is neither locked nor
// touched.
std::optional<std::string> not_a_lock(const std::string& journal_path, const std::string& lock_path,
                                      const struct stat& st) {
  if (st.st_size == 0) return std::nullopt;
  return fmt::format("lock journal {}: {} holds {} bytes, and a journal's lock is an empty file the program never "
                     "writes; it is left as it is (move it away, then run again)",
                     kit::utf8_lossy(journal_path), kit::utf8_lossy(lock_path), st.st_size);
}

}  // namespace

std::string JournalLock::lock_path_for(const std::string& journal_path) { return journal_path + ".lock"; }

std::expected<JournalLock, std::string> JournalLock::acquire(const std::string& journal_path) {
  auto folder = open_journal_folder(journal_path, JournalUse::kWrite, true);
  if (!folder) return std::unexpected(fmt::format("lock journal {}: {}", kit::utf8_lossy(journal_path), folder.error()));
  return acquire(*folder);
}

std::expected<JournalLock, std::string> JournalLock::acquire(const JournalFolder& folder) {
  const std::string& journal_path = folder.journal;
  // A journal's folder that was not there yet is made now, below the
  // folder that was opened and judged for it.
  if (auto made = folder.make(); !made) {
    return std::unexpected(fmt::format("lock journal {}: {}", kit::utf8_lossy(journal_path), made.error()));
  }
  const std::string lock_name = folder.name + ".lock";
  const std::string lock_path = lock_path_for(journal_path);
  auto fail = [&](int err) {
    return std::unexpected(fmt::format("lock journal {}: {}", kit::utf8_lossy(journal_path), fsops::errno_text(err)));
  };
  // A lock beside something that is not a journal file would be left
  // behind for nothing.
  if (struct stat st {}; ::fstatat(folder.dir_fd(), folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         !S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("lock journal {}: not a regular file", kit::utf8_lossy(journal_path)));
  }
  // Made here, or the lock an earlier command of the journal left: either
  // is empty, as nothing ever writes one.
  struct stat st {};
  auto opened = fsops::open_beside_journal_at(folder.dir_fd(), lock_name, lock_path, O_RDWR | O_CREAT, 0666, &st);
  if (!opened) {
    return std::unexpected(fmt::format("lock journal {}: {}", kit::utf8_lossy(journal_path), opened.error().text));
  }
  if (auto refused = not_a_lock(journal_path, lock_path, st)) return std::unexpected(std::move(*refused));
  const int err = fsops::lock_now(opened->get());
  if (err == 0) {
    // Held: no live command of the journal writes beside it now, and what
    // a killed one left as it wrote goes.
    (void)remove_abandoned_temporaries(folder);
    return JournalLock(std::move(*opened));
  }
  if (err == EWOULDBLOCK) {
    return std::unexpected(fmt::format("journal {} is in use by another process (lock {} is held)",
                                       kit::utf8_lossy(journal_path), kit::utf8_lossy(lock_path)));
  }
  return fail(err);
}

std::optional<std::string> JournalLock::refusal(const JournalFolder& folder) {
  if (!folder.exists()) return std::nullopt;
  const std::string& journal_path = folder.journal;
  if (struct stat st {}; ::fstatat(folder.dir_fd(), folder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         !S_ISREG(st.st_mode)) {
    return fmt::format("lock journal {}: not a regular file", kit::utf8_lossy(journal_path));
  }
  struct stat st {};
  auto opened = fsops::open_beside_journal_at(folder.dir_fd(), folder.name + ".lock", lock_path_for(journal_path),
                                              O_RDONLY, 0, &st);
  if (!opened && opened.error().code != ENOENT) {
    return fmt::format("lock journal {}: {}", kit::utf8_lossy(journal_path), opened.error().text);
  }
  if (opened) return not_a_lock(journal_path, lock_path_for(journal_path), st);
  return std::nullopt;
}

}  // namespace exec::executor
