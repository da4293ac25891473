// The channel from the watcher's thread to the watch session: holds at most
// `capacity` events. The sender never waits: when the channel is full its
// events are given up and counted, and the receiver is told so first thing,
// so it re-lists instead of losing files in silence. A failure always gets
// through (it ends delivery). A closed channel refuses every send.
//
// Thread rules: one sending thread (the watcher's), one receiving thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/file_watch.h"

namespace packs::watch {

class WatchChannel {
 public:
  explicit WatchChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void send(platform::WatchMessage message) {
    std::lock_guard lock(mu_);
    if (closed_) return;  // the session has ended: ignored
    if (message && items_.size() >= capacity_) {
      // Everything still waiting is covered by the re-list the receiver
      // makes when it learns of the loss: free the room at once.
      dropped_ += items_.size() + 1;
      items_.clear();
    } else {
      items_.push_back(std::move(message));
    }
    if (waiting_) ready_.notify_one();
  }

  // What one receive hands over: how many events were given up since the
  // last receive (re-list before handling `messages`: those came after),
  // and every message waiting, in the order sent.
  struct Batch {
    std::uint64_t dropped = 0;
    std::vector<platform::WatchMessage> messages;
    bool empty() const { return dropped == 0 && messages.empty(); }
  };

  // Everything waiting, after waiting at most `wait` for something;
  // `batch` is replaced.
  void receive(std::chrono::nanoseconds wait, Batch& batch) {
    batch.messages.clear();
    std::unique_lock lock(mu_);
    if (items_.empty() && dropped_ == 0 && wait > std::chrono::nanoseconds::zero()) {
      waiting_ = true;
      ready_.wait_for(lock, wait, [&] { return !items_.empty() || dropped_ != 0; });
      waiting_ = false;
    }
    batch.dropped = dropped_;
    dropped_ = 0;
    batch.messages.swap(items_);
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<platform::WatchMessage> items_;
  std::uint64_t dropped_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
};

}  // namespace packs::watch
