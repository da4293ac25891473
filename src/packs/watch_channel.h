#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "packs/watch.h"
#include "platform/file_watch.h"

namespace packs::watch {

// A bounded channel from the watcher thread to the pass. A full channel
// makes the sender wait (the kernel keeps queueing, and reports an overflow
// rather than dropping); a closed one refuses every send.
class WatchChannel {
 public:
  void send(platform::WatchMessage message) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < kWatchChannelCapacity; });
    if (closed_) return;  // the pass has ended: ignored
    items_.push_back(std::move(message));
    not_empty_.notify_one();
  }
  // Next message within `wait`; none on time-out.
  std::optional<platform::WatchMessage> receive(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, wait, [&] { return !items_.empty(); })) return std::nullopt;
    platform::WatchMessage m = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return m;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<platform::WatchMessage> items_;
  bool closed_ = false;
};

}  // namespace packs::watch
