#include "graph/open_graph_store.h"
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

std::expected<GraphStore, std::string> open_existing_graph_store(const std::filesystem::path& path,
                                                                bool for_writing) {
  struct ::stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("graph db does not exist: {}", display_path(path)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    return std::unexpected(fmt::format("graph db is not a scanned database: {} (empty or not a regular file)",
                                       display_path(path)));
  }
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
