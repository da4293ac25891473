// A gate for a scan's lines on standard error. A scan started ahead of the
// lines that must come before its own (the caller's stage lines, printed
// once the graph store is open) holds its first line at the gate until the
// caller opens it, and leaves out its periodic walk lines while the gate is
// shut. Discarding the gate tells a scan held there to stop without a line.
//
// Thread rules: any thread may open, discard, wait or ask; once opened or
// discarded the gate stays so (the first of the two wins).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace scan::walk {

class LineGate {
 public:
  // The scan's lines may be printed.
  void open() { settle(State::Open); }
  // The scan's lines are not wanted: it is being given up.
  void discard() { settle(State::Discarded); }
  // Blocks until the gate is opened or discarded; true when opened.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::Shut; });
    return state_ == State::Open;
  }
  // Cheap enough for every worker to ask often.
  bool is_open() const { return opened_.load(std::memory_order_acquire); }

 private:
  enum class State { Shut, Open, Discarded };
  void settle(State to) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Shut) {
        state_ = to;
        opened_.store(to == State::Open, std::memory_order_release);
      }
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Shut;
  std::atomic<bool> opened_{false};
};

}  // namespace scan::walk
