#include "graph/open_graph_store.h"
#include "graph/database_file.h"
#include "graph/scan_promotion.h"
#include "graph/store_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>


namespace graph {

void BusyNotice::operator()(const BusyWait& wait) {
  auto now = std::chrono::steady_clock::now();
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

std::expected<GraphStore, std::string> open_graph_store(const std::filesystem::path& path,
                                                        std::optional<std::uint64_t> read_cache_bytes,
                                                        bool read_only) {
  if (auto settled = settle_interrupted_promotion(path); !settled) return std::unexpected(settled.error());
  BusyNotice notice(stderr);
  auto store = GraphStore::open_with_waiter(
      path, kOpenDeadline, [&notice](BusyWait wait) { notice(wait); }, read_cache_bytes, read_only);
  if (store) return std::move(*store);
  std::string text = store.error().message();
  if (is_lock_conflict(text)) {
    return std::unexpected(fmt::format(
        "graph database busy: another Dorrik process holds exclusive access to {}",
        display_path(path)));
  }
  return std::unexpected(fmt::format("failed to open graph db {}: {}", display_path(path), text));
}

namespace {

// Takes the lock file at `lock_path` on behalf of the database at
// `db_path`, waiting with the notice; with `removable`, again and again
// until the file held is the one at the path.
std::expected<LockFile, std::string> hold_with(const std::filesystem::path& db_path,
                                               const std::filesystem::path& lock_path,
                                               const std::function<bool()>& stop, bool removable) {
  BusyNotice notice(stderr);
  OpenWaiter waiter = [&notice](BusyWait wait) { notice(wait); };
  BusyWaiter busy(db_path, std::chrono::steady_clock::now(), kOpenDeadline, waiter);
  for (;;) {
    auto lock = LockFile::open_at(lock_path);
    if (!lock) {
      return std::unexpected(
          fmt::format("failed to lock graph db {}: {}", display_path(db_path), lock.error().message()));
    }
    if (auto held = hold_lock(*lock, busy, "graph database busy; queued for exclusive access", stop); !held) {
      if (held.error().kind != StoreError::Kind::LockFile) return std::unexpected(held.error().message());
      return std::unexpected(
          fmt::format("failed to lock graph db {}: {}", display_path(db_path), held.error().message()));
    }
    if (!removable || lock->is_at(lock_path)) return std::move(*lock);
  }
}

}  // namespace

std::expected<LockFile, std::string> hold_lock_file(const std::filesystem::path& db_path,
                                                    const std::filesystem::path& lock_path,
                                                    const std::function<bool()>& stop) {
  return hold_with(db_path, lock_path, stop, false);
}

std::expected<RemovableLock, std::string> hold_removable_lock_file(const std::filesystem::path& db_path,
                                                                   const std::filesystem::path& lock_path,
                                                                   const std::function<bool()>& stop) {
  auto held = hold_with(db_path, lock_path, stop, true);
  if (!held) return std::unexpected(held.error());
  return RemovableLock(std::move(*held), lock_path);
}

std::expected<GraphStore, std::string> open_locked_graph_store(const std::filesystem::path& path, LockFile& lock) {
  BusyNotice notice(stderr);
  auto store = GraphStore::open_under_lock(
      path, lock, kOpenDeadline, [&notice](BusyWait wait) { notice(wait); }, kReaderCacheBytes, true);
  if (store) return std::move(*store);
  return std::unexpected(fmt::format("failed to open graph db {}: {}", display_path(path), store.error().message()));
}

std::expected<GraphStore, std::string> open_existing_graph_store(const std::filesystem::path& path,
                                                                bool for_writing) {
  // The outputs of a scan killed while it promoted them are made one
  // scan's again before anything reads them.
  if (auto settled = settle_interrupted_promotion(path); !settled) return std::unexpected(settled.error());
  if (auto usable = check_database_file(path); !usable) return std::unexpected(usable.error());
  // A file that is no database fails to open after the lock file was made
  // beside it; the lock file this call made goes again.
  const std::filesystem::path lock = lock_file_path(path);
  struct ::stat lock_st{};
  const bool lock_was_there = ::lstat(lock.c_str(), &lock_st) == 0;
  auto store = open_graph_store(path, kReaderCacheBytes, !for_writing);
  if (!store && !lock_was_there && !is_lock_conflict(store.error())) ::unlink(lock.c_str());
  return store;
}

}  // namespace graph
