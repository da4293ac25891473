/*
 * Drives a sync function on a helper thread through flags under one mutex: hint sets pending_,
 * loop turns it into running_, and begin_sync raises held_. Helper and owner wait on the same
 * condition variable, hence notify_all. Without a matching end_sync, later hints never run.
 */
#include "vorn/tree_store/page_store/file_backend/background_sync.h"

#include <exception>

namespace vorn::tree_store::page_store::file_backend {

BackgroundSync::~BackgroundSync() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundSync::hint() {
  std::lock_guard lock(mutex_);
  if (stop_ || failure_ != 0) return;
  pending_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::exception&) {
      // No thread (or no memory to start one): the owner's next sync does
      // all the work.
      pending_ = false;
      return;
    }
  }
  wake_.notify_all();
}

int BackgroundSync::begin_sync() {
  std::unique_lock lock(mutex_);
  // Raised before the wait, so the helper cannot slip in another run before this thread wakes.
  held_ = true;
  if (running_) ++owner_waits_;
  wake_.wait(lock, [this]() VD_REQUIRES(mutex_) { return !running_; });
  // What was written before this sync is made durable by it.
  pending_ = false;
  return failure_;
}

void BackgroundSync::end_sync() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  wake_.notify_all();
}

unsigned BackgroundSync::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

unsigned BackgroundSync::owner_waits() const {
  std::lock_guard lock(mutex_);
  return owner_waits_;
}

unsigned BackgroundSync::held_back() const {
  std::lock_guard lock(mutex_);
  return held_back_;
}

void BackgroundSync::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this]() VD_REQUIRES(mutex_) {
      if (!stop_ && pending_ && held_) ++held_back_;
      return stop_ || (pending_ && !held_);
    });
    // Stop wins over a pending hint, which is dropped.
    if (stop_) return;
    // Cleared before the sync: a hint arriving during it sets the flag again and gets another run.
    pending_ = false;
    running_ = true;
    lock.unlock();
    int failure = sync_();
    lock.lock();
    running_ = false;
    ++runs_;
    // The first errno stays, even if a hint already pending leads to another failed run.
    if (failure != 0 && failure_ == 0) failure_ = failure;
    wake_.notify_all();
  }
}

}  // namespace vorn::tree_store::page_store::file_backend
