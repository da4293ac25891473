/*
 * Opens the graph database for commands and takes its lock files, turning failures into the text a
 * user reads. The folder is opened once, and the database and its lock file are then reached by
 * name inside it, so a path that changes its meaning in between does not mix files of two places.
 * Waits on another process are announced by a BusyNotice and end at kOpenDeadline.
 * open_graph_store and open_existing_graph_store settle an interrupted promotion before they look
 * at the database, which may otherwise be only partly put in place.
 */
#include "graph/open_graph_store.h"
#include "graph/database_file.h"
#include "graph/scan_promotion.h"
#include "graph/store_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>


namespace graph {

void BusyNotice::operator()(const BusyWait& wait) {
  auto now = std::chrono::steady_clock::now();
  // The first wait has no earlier notice and is announced at once; later ones stay silent until
  // two seconds have passed, however often the store retries.
  if (last_notice_ && now - *last_notice_ < std::chrono::seconds(2)) return;
  auto retry_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait.retry_in).count();
  std::string line = fmt::format(
      "graph database busy: another Dorrik process holds exclusive access to {}; queued, retrying "
      "in {}ms\n",
      display_path(wait.path), retry_ms);
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  last_notice_ = now;
}

std::expected<kit::Beneath, std::string> open_database_folder(const std::filesystem::path& path) {
  std::string folder = path.parent_path().native();
  // A bare name such as `graph.db` has an empty parent path, which stands for the working
  // directory.
  if (folder.empty()) folder = ".";
  kit::RootOpen how;
  how.links = kit::LinksAbove::kResolvedOnce;
  auto opened = kit::Beneath::open(folder, how);
  if (!opened) return std::unexpected(std::move(opened.error().text));
  return std::move(*opened);
}

// The result carries the folder's descriptor, so `folder` must stay open for as long as the result
// is used.
FileAt database_in(const kit::Beneath& folder, const std::filesystem::path& path) {
  return FileAt{folder.fd(), path.filename(), path};
}

std::expected<GraphStore, std::string> open_graph_store(const std::filesystem::path& path,
                                                        std::optional<std::uint64_t> read_cache_bytes,
                                                        bool read_only) {
  auto folder = open_database_folder(path);
  if (!folder) return std::unexpected(fmt::format("failed to open graph db {}: {}", display_path(path), folder.error()));
  return open_graph_store(database_in(*folder, path), read_cache_bytes, read_only);
}

std::expected<GraphStore, std::string> open_graph_store(const FileAt& file,
                                                        std::optional<std::uint64_t> read_cache_bytes, bool read_only,
                                                        bool refuse_link) {
  if (auto settled = settle_interrupted_promotion(file); !settled) return std::unexpected(settled.error());
  BusyNotice notice(stderr);
  auto store = GraphStore::open_with_waiter(
      file, kOpenDeadline, [&notice](BusyWait wait) { notice(wait); }, read_cache_bytes, read_only, refuse_link);
  if (store) return std::move(*store);
  std::string text = store.error().message();
  // The text made here goes through is_lock_conflict once more in open_existing_graph_store, so
  // its wording matters beyond the user.
  if (is_lock_conflict(text)) {
    return std::unexpected(fmt::format(
        "graph database busy: another Dorrik process holds exclusive access to {}",
        display_path(file.path)));
  }
  return std::unexpected(fmt::format("failed to open graph db {}: {}", display_path(file.path), text));
}

namespace {

// Takes the lock file `lock` on behalf of the database `db`, waiting with
// the notice; with `removable`, again and again until the file held is the
// one at its name.
std::expected<LockFile, std::string> hold_with(const FileAt& db, const FileAt& lock_file,
                                               const std::function<bool()>& stop, bool removable) {
  BusyNotice notice(stderr);
  OpenWaiter waiter = [&notice](BusyWait wait) { notice(wait); };
  // Made once, outside the loop, so that one deadline covers the attempts together and a reopened
  // lock file does not start it afresh.
  BusyWaiter busy(db.path, std::chrono::steady_clock::now(), kOpenDeadline, waiter);
  for (;;) {
    auto lock = LockFile::open_in(lock_file);
    if (!lock) {
      return std::unexpected(
          fmt::format("failed to lock graph db {}: {}", display_path(db.path), lock.error().message()));
    }
    if (auto held = hold_lock(*lock, busy, "graph database busy; queued for exclusive access", stop); !held) {
      // Only a failure of the lock file itself gets the prefix; a passed deadline or a cancelled
      // wait keeps its own text.
      if (held.error().kind != StoreError::Kind::LockFile) return std::unexpected(held.error().message());
      return std::unexpected(
          fmt::format("failed to lock graph db {}: {}", display_path(db.path), held.error().message()));
    }
    // A former holder may remove the file while this process waits on it. The lock then held is on
    // a file no longer at its name, and a newcomer would make and lock a new one, so two processes
    // would both believe they hold it. Going round again opens the file now at the name.
    if (!removable || lock->is_at(lock_file)) return std::move(*lock);
  }
}

}  // namespace

std::expected<LockFile, std::string> hold_lock_file(const FileAt& db, const FileAt& lock,
                                                    const std::function<bool()>& stop) {
  return hold_with(db, lock, stop, false);
}

std::expected<RemovableLock, std::string> hold_removable_lock_file(const FileAt& db, const FileAt& lock,
                                                                   const std::function<bool()>& stop) {
  auto held = hold_with(db, lock, stop, true);
  if (!held) return std::unexpected(held.error());
  return RemovableLock(std::move(*held), lock);
}

std::expected<GraphStore, std::string> open_locked_graph_store(const FileAt& file, LockFile& lock) {
  BusyNotice notice(stderr);
  auto store = GraphStore::open_under_lock(
      file, lock, kOpenDeadline, [&notice](BusyWait wait) { notice(wait); }, kReaderCacheBytes, true);
  if (store) return std::move(*store);
  return std::unexpected(
      fmt::format("failed to open graph db {}: {}", display_path(file.path), store.error().message()));
}

std::expected<GraphStore, std::string> open_existing_graph_store(const std::filesystem::path& path,
                                                                bool for_writing) {
  auto folder = open_database_folder(path);
  if (!folder) {
    // A folder that is not there, or is no folder, is said as the database
    // check says it; anything else stops the open.
    if (auto usable = check_database_file(file_at_path(path)); !usable) return std::unexpected(usable.error());
    return std::unexpected(fmt::format("cannot read graph db {}: {}", display_path(path), folder.error()));
  }
  const FileAt file = database_in(*folder, path);
  // The outputs of a scan killed while it promoted them are made one
  // scan's again before anything reads them.
  if (auto settled = settle_interrupted_promotion(file); !settled) return std::unexpected(settled.error());
  if (auto usable = check_database_file(file); !usable) return std::unexpected(usable.error());
  // A file that is no database fails to open after the lock file was made
  // beside it; the lock file this call made goes again.
  const FileAt lock = lock_file_of(file);
  struct ::stat lock_st{};
  // Noted before the open, which may create the lock file. A link at the name counts as present
  // even if it leads nowhere, so it is not removed below.
  const bool lock_was_there = ::fstatat(lock.folder, lock.name.c_str(), &lock_st, AT_SYMLINK_NOFOLLOW) == 0;
  auto store = open_graph_store(file, kReaderCacheBytes, !for_writing);
  // After a lock conflict the file stays: another process is using it, and with the name gone a
  // third could make and lock a file of its own while the first lock is still held.
  if (!store && !lock_was_there && !is_lock_conflict(store.error())) ::unlinkat(lock.folder, lock.name.c_str(), 0);
  return store;
}

}  // namespace graph
