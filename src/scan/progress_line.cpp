#include "scan/progress_line.h"

#include <cstdio>

namespace scanner {

ProgressThrottle::ProgressThrottle(Clock::duration interval)
    : interval_(interval), next_((Clock::now() + interval).time_since_epoch().count()) {}

bool ProgressThrottle::due(Clock::time_point now) {
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = next_.load(std::memory_order_relaxed);
  if (at < next) return false;
  return next_.compare_exchange_strong(next, at + interval_.count(), std::memory_order_relaxed);
}

void write_progress_line(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace scanner
