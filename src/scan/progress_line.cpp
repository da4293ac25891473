/*
 * Grants at most one go-ahead per interval by holding the next due time in a single atomic, which
 * racing callers try to advance by compare-exchange.
 */
#include "scan/progress_line.h"

namespace scanner {

ProgressThrottle::ProgressThrottle(Clock::duration interval)
    : interval_(interval), next_((Clock::now() + interval).time_since_epoch().count()) {}

bool ProgressThrottle::due(Clock::time_point now) {
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = next_.load(std::memory_order_relaxed);
  if (at < next) return false;
  return next_.compare_exchange_strong(next, at + interval_.count(), std::memory_order_relaxed);
}

}  // namespace scanner
