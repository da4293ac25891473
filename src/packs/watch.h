// One watch pass over a folder: subscribes to file-system events below it,
// queues every new or changed regular file (first accepted event wins) and
// records protected paths (sacred, or inside a ".git" folder) as skipped,
// until at least one file is queued or the time limit passes. Nothing is
// moved or classified here; the queue is a report.
//
// Events travel from the watcher's thread to the caller through a channel
// that holds at most kWatchChannelCapacity events: a burst waits in the
// kernel's own queue, and when that overflows the pass fails with
// WatcherFailed instead of losing events.
//
// Thread rules: watch_once blocks its caller; the watcher thread only sends
// into the channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kit/time.h"
#include "policy/sacred_path.h"

namespace packs::watch {

inline constexpr std::size_t kMaxSkips = 512;
inline constexpr std::size_t kWatchChannelCapacity = 512;

struct WatchConfig {
  std::string root;
  policy::SacredPathConfig policy;
  std::chrono::nanoseconds timeout{std::chrono::milliseconds(60000)};
};

struct QueuedClassification {
  std::string path;
  std::string event_kind;
  kit::Timestamp enqueued_at{};
};

struct WatchSkip {
  std::string path;
  std::string reason;  // "sacred_path"
};

struct WatchQueue {
  std::vector<QueuedClassification> queued;
  std::vector<WatchSkip> skipped;  // at most kMaxSkips
  std::uint64_t skipped_dropped = 0;
};

struct WatchError {
  enum class Kind { RootMissing, RootNotDirectory, ProtectedRoot, WatcherFailed, TimedOut };
  Kind kind = Kind::WatcherFailed;
  std::string detail;                   // root or facility text
  std::chrono::nanoseconds timeout{0};  // TimedOut
  std::string display() const;
};

// "60s", "1.5s", "250ms", "12µs", "0ns".
std::string format_duration(std::chrono::nanoseconds d);


std::expected<void, WatchError> validate_watch_root(const std::string& root, const policy::SacredPathConfig& policy);
void enqueue_changed_path(const std::string& path, const std::string& event_kind,
                          const policy::SacredPathConfig& policy, WatchQueue& queue);
std::expected<WatchQueue, WatchError> watch_once(WatchConfig config);

// Pretty JSON: "queued", "skipped", "skipped_dropped".
std::expected<std::string, std::string> watch_queue_to_json(const WatchQueue& queue);

}  // namespace packs::watch
