#include "graph/open_graph_store.h"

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

std::expected<GraphStore, std::string> open_graph_store(const std::filesystem::path& path) {
  BusyNotice notice(stderr);
  auto store = GraphStore::open_with_waiter(
      path, kOpenDeadline, [&notice](BusyWait wait) { notice(wait); });
  if (store) return std::move(*store);
  std::string text = store.error().message();
  if (is_lock_conflict(text)) {
    return std::unexpected(fmt::format(
        "graph database busy: another Dorrik process holds exclusive access to {}",
        display_path(path)));
  }
  return std::unexpected(fmt::format("failed to open graph db {}: {}", display_path(path), text));
}

}  // namespace graph
