// Watching a folder for new and changed files. A WatchSession holds one
// subscription to the file-system events below the folder for its whole
// life; each pass (next_pass) waits until at least one file is queued or
// its time limit passes, then drains every event already waiting into the
// same queue. Protected paths (sacred, or inside a ".git" folder) are
// recorded as skipped, once per pass, never queued; the program's own files
// (kit/own_files.h: its signing key, databases, journals and their
// companions, plans, run folders, and its transient files: a scan's locks
// and staged files, temporary copies; the scan's outputs; and the files a
// run holds in a quarantine or on an offload tier) are never queued either,
// and a root in a quarantine where a run holds files is refused.
// Nothing is moved or classified here; the queue is a report.
//
// A file is queued once it is complete: when it is closed after writing,
// moved in, or found in a folder that appeared (at every depth, links
// passed over) with a modification time at least the settle time old; else
// when its size and modification time have stood still for the settle
// time. It is not queued at creation nor once per chunk a slow writer adds.
// A file changed again after it was queued is queued again; a change of
// its mode or of both its times alone (as archivers and copies that keep
// times make after writing) is not.
//
// Events travel from the watcher's thread through a channel of at most
// `channel_capacity` events. When that channel or the kernel's own queue
// overflows, the session says so through `notice` (the number of events
// given up, when known) and re-lists the whole folder, so that every file
// present is queued once: never a silent loss.
//
// Thread rules: a session belongs to one thread (its passes block it); the
// watcher's thread only sends into the channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/time.h"
#include "policy/sacred_path.h"

namespace packs::watch {

inline constexpr std::size_t kMaxSkips = 512;
inline constexpr std::size_t kWatchChannelCapacity = 65536;
inline constexpr std::chrono::milliseconds kSettleTime{1000};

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

struct WatchOptions {
  std::size_t channel_capacity = kWatchChannelCapacity;
  std::chrono::nanoseconds settle = kSettleTime;
  // Told when events were lost and the folder is re-listed; when empty, the
  // notice goes to the "watch" log as a warning.
  std::function<void(const std::string&)> notice;
};

class WatchSession {
 public:
  // Validates the root (validate_watch_root) and subscribes to it.
  static std::expected<std::unique_ptr<WatchSession>, WatchError> open(std::string root,
                                                                      policy::SacredPathConfig policy,
                                                                      WatchOptions options = {});
  ~WatchSession();
  WatchSession(const WatchSession&) = delete;
  WatchSession& operator=(const WatchSession&) = delete;

  // One pass: a queue holding at least one file, TimedOut when `timeout`
  // passes first (what was skipped is then discarded; files still being
  // written stay tracked for the next pass), or WatcherFailed, which ends
  // the session: every later pass returns it again.
  std::expected<WatchQueue, WatchError> next_pass(std::chrono::nanoseconds timeout);

  struct State;

 private:
  explicit WatchSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One pass of a session of its own.
std::expected<WatchQueue, WatchError> watch_once(WatchConfig config);

// The queue's JSON text: packs/records_json.h.

}  // namespace packs::watch
