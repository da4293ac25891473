#include "packs/watch.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/path_text.h"
#include "packs/skip_path.h"
#include "packs/watch_channel.h"
#include "platform/file_watch.h"

namespace packs::watch {

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string trim_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string f = fmt::format("{:0{}}", fraction, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000) return trim_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return trim_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return trim_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string WatchError::display() const {
  switch (kind) {
    case Kind::RootMissing: return fmt::format("target root does not exist: {}", detail);
    case Kind::RootNotDirectory: return fmt::format("target root is not a directory: {}", detail);
    case Kind::ProtectedRoot: return fmt::format("refusing to watch protected root: {}", detail);
    case Kind::WatcherFailed: return fmt::format("notify watcher failed: {}", detail);
    case Kind::TimedOut: return fmt::format("watch timed out after {}", format_duration(timeout));
  }
  return detail;
}

std::expected<void, WatchError> validate_watch_root(const std::string& root, const policy::SacredPathConfig& policy) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(WatchError{WatchError::Kind::RootMissing, root, {}});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(WatchError{WatchError::Kind::RootNotDirectory, root, {}});
  if (should_skip_path(root, policy) || exists(kit::path_join(root, ".git"))) {
    return std::unexpected(WatchError{WatchError::Kind::ProtectedRoot, root, {}});
  }
  return {};
}

void enqueue_changed_path(const std::string& path, const std::string& event_kind,
                          const policy::SacredPathConfig& policy, WatchQueue& queue) {
  if (should_skip_path(path, policy)) {
    if (queue.skipped.size() < kMaxSkips) {
      queue.skipped.push_back({path, "sacred_path"});
    } else if (queue.skipped_dropped != UINT64_MAX) {
      ++queue.skipped_dropped;
    }
    return;
  }
  if (!is_regular_file(path)) return;
  for (const auto& q : queue.queued) {
    if (kit::compare_paths(q.path, path) == 0) return;
  }
  queue.queued.push_back({path, event_kind, kit::now_utc()});
}

std::expected<WatchQueue, WatchError> watch_once(WatchConfig config) {
  if (auto ok = validate_watch_root(config.root, config.policy); !ok) return std::unexpected(ok.error());
  auto channel = std::make_shared<WatchChannel>();
  auto watcher = platform::FileWatcher::watch_recursive(
      config.root, [channel](platform::WatchMessage m) { channel->send(std::move(m)); });
  if (!watcher) return std::unexpected(WatchError{WatchError::Kind::WatcherFailed, watcher.error(), {}});
  // On every return: refuse further sends first (a sender blocked on a full
  // channel is released), then drop the subscription.
  struct Ender {
    std::shared_ptr<WatchChannel> channel;
    std::unique_ptr<platform::FileWatcher>& watcher;
    ~Ender() {
      channel->close();
      watcher.reset();
    }
  } ender{channel, *watcher};

  const auto start = Clock::now();
  const bool unbounded = config.timeout > Clock::time_point::max() - start;
  const auto deadline = unbounded ? Clock::time_point::max() : start + config.timeout;
  WatchQueue queue;
  std::unordered_set<std::string> seen;
  const auto slice = std::chrono::nanoseconds(std::chrono::milliseconds(250));
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(WatchError{WatchError::Kind::TimedOut, {}, config.timeout});
    auto message = channel->receive(std::min<std::chrono::nanoseconds>(deadline - now, slice));
    if (!message) continue;
    if (!*message) return std::unexpected(WatchError{WatchError::Kind::WatcherFailed, message->error().message, {}});
    const platform::WatchEvent& ev = **message;
    using K = platform::WatchEventKind;
    if (ev.kind != K::Any && ev.kind != K::Create && ev.kind != K::Modify) continue;
    for (const auto& path : ev.paths) {
      if (seen.insert(path).second) enqueue_changed_path(path, ev.kind_text, config.policy, queue);
    }
    if (!queue.queued.empty()) return queue;
  }
}

std::expected<std::string, std::string> watch_queue_to_json(const WatchQueue& queue) {
  kit::json::Writer w(kit::json::Style::Pretty);
  w.begin_object();
  w.key("queued");
  w.begin_array();
  for (const auto& q : queue.queued) {
    w.begin_object();
    w.key("path");
    w.path(q.path);
    w.key("event_kind");
    w.string(q.event_kind);
    w.key("enqueued_at");
    w.string(kit::format_rfc3339(q.enqueued_at));
    w.end_object();
  }
  w.end_array();
  w.key("skipped");
  w.begin_array();
  for (const auto& s : queue.skipped) {
    w.begin_object();
    w.key("path");
    w.path(s.path);
    w.key("reason");
    w.string(s.reason);
    w.end_object();
  }
  w.end_array();
  w.key("skipped_dropped");
  w.u64(queue.skipped_dropped);
  w.end_object();
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  return *text;
}

}  // namespace packs::watch
