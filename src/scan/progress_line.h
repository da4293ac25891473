// The lines a scan has for its operator, and the throttle of the progress
// lines of its long parts (files hashed, images fingerprinted, records
// written): at most one per interval however often they are offered. The
// scan writes no line itself: each goes to the caller's sink.
//
// Thread rules: `due` may be called from any number of threads at once;
// exactly one caller per interval is told to write. A sink is called from
// any thread, at times from several at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace scanner {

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

}  // namespace scanner
