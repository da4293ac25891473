// Progress lines of the long parts of a scan (files hashed, images
// fingerprinted, records written), written to standard error at most once
// per interval however often they are offered.
//
// Thread rules: `due` may be called from any number of threads at once;
// exactly one caller per interval is told to write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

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

// Writes one line (a line feed is added) to standard error in one call.
void write_progress_line(const std::string& text);

}  // namespace scanner
