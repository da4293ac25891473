// The lines a scan has for its operator: the sink they go to, the throttle
// of the progress lines of its long parts (files hashed, images
// fingerprinted), and the meter and heartbeat of a long step. The scan
// writes no line itself: each goes to the caller's sink.
//
// Thread rules: `due` may be called from any number of threads at once;
// exactly one caller per interval is told to write. A sink is called from
// any thread, at times from several at once. A meter is set from any
// thread and read by its heartbeat's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace scan::walk {

class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // The first line is due one interval after construction.
  explicit ProgressThrottle(Clock::duration interval = std::chrono::seconds(1));

  // True when a line is due at `now`; the next one is then due an interval
  // later.
  bool due(Clock::time_point now = Clock::now());

 private:
  Clock::duration interval_;
  std::atomic<Clock::rep> next_;
};

// Receives one whole line at a time, without its line feed. The lines of
// one thread come in the order they were made.
using LineSink = std::function<void(std::string_view line)>;

// Hands `text` to the sink; without one the line goes nowhere.
inline void write_line(const LineSink& sink, std::string_view text) {
  if (sink) sink(text);
}

// How far one long step has come: `done` of `total` `what`, set by the
// threads doing the step, read by its heartbeat. `what` names the unit
// ("file nodes written") and outlives the step.
class StageMeter {
 public:
  // Starts a count (done back to 0).
  void begin(std::uint64_t total, const char* what) {
    done_.store(0, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
    what_.store(what, std::memory_order_release);
  }
  void set(std::uint64_t done) { done_.store(done, std::memory_order_relaxed); }
  void add(std::uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
  // "{done}/{total} {what}", or "{done} {what}" for a total of 0 (not
  // known ahead); empty before the first begin.
  std::string text() const;

 private:
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<const char*> what_{nullptr};
};

// What a long step is given so that it can be stopped and watched: `stop`,
// cheap and asked often (every few thousand items at most), ends the step
// early when true; `meter`, when set, counts its progress.
struct StepWatch {
  std::function<bool()> stop;
  StageMeter* meter = nullptr;

  bool stopped() const { return stop && stop(); }
  void begin(std::uint64_t total, const char* what) const {
    if (meter) meter->begin(total, what);
  }
  void set(std::uint64_t done) const {
    if (meter) meter->set(done);
  }
  void add(std::uint64_t n) const {
    if (meter) meter->add(n);
  }
};

// While it lives, a line to `lines` every second: "{label} | {meter} |
// m:ss elapsed", or "{label} | m:ss elapsed" while the meter has no count,
// so that a long step is never silent for more than a second and says how
// far it has come.
//
// Thread rules: one thread of its own, stopped and joined by the destructor.
class Heartbeat {
 public:
  Heartbeat(std::string label, const LineSink& lines, const StageMeter* meter = nullptr);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat();

 private:
  void run();

  std::string label_;
  const LineSink& lines_;
  const StageMeter* meter_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace scan::walk
