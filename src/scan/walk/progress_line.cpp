/*
 * Decides when a progress line is due, words the count of a long step, and repeats that count from
 * a background thread. The working threads touch only atomics; the heartbeat's mutex guards
 * nothing but its stop flag and wait.
 */
#include "scan/walk/progress_line.h"

#include <exception>

#include <fmt/format.h>

#include "kit/time.h"

namespace scan::walk {

ProgressThrottle::ProgressThrottle(Clock::duration interval)
    : interval_(interval), next_((Clock::now() + interval).time_since_epoch().count()) {}

bool ProgressThrottle::due(Clock::time_point now) {
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = next_.load(std::memory_order_relaxed);
  if (at < next) return false;
  // Of several threads that find the line due, one swaps the deadline and the rest fail. The next
  // deadline counts from `at`, so missed lines are not made up: due at 5.0 s but asked at 7.3 s,
  // the next is 8.3 s.
  return next_.compare_exchange_strong(next, at + interval_.count(), std::memory_order_relaxed);
}

std::string StageMeter::text() const {
  // Pairs with the release store in begin(), so a unit name seen here comes with its total.
  const char* what = what_.load(std::memory_order_acquire);
  if (!what) return {};
  const std::uint64_t total = total_.load(std::memory_order_relaxed);
  const std::uint64_t done = done_.load(std::memory_order_relaxed);
  if (total == 0) return fmt::format("{} {}", done, what);
  return fmt::format("{}/{} {}", done, total, what);
}

// Only a reference to the sink is kept, so the sink must outlive the heartbeat.
Heartbeat::Heartbeat(std::string label, const LineSink& lines, const StageMeter* meter)
    : label_(std::move(label)), lines_(lines), meter_(meter), start_(std::chrono::steady_clock::now()) {
  if (!lines_) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {  // no thread, or no memory to start one
    // The step does not depend on its heartbeat.
  }
}

Heartbeat::~Heartbeat() {
  {
    // Set under the mutex, so run() cannot miss it between its check and its wait.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Heartbeat::run() {
  std::unique_lock lock(mutex_);
  // False means a second passed without a stop. A step shorter than that prints nothing, and
  // stopping adds no last line.
  while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    // A line that cannot be made (the process ran out of memory) is left
    // out: the step does not depend on its heartbeat.
    try {
      const std::string when = kit::format_minutes_seconds(static_cast<std::uint64_t>(seconds.count()));
      const std::string count = meter_ ? meter_->text() : std::string();
      write_line(lines_, count.empty() ? fmt::format("{} | {} elapsed", label_, when)
                                       : fmt::format("{} | {} | {} elapsed", label_, count, when));
    } catch (const std::exception&) {
    }
  }
}

}  // namespace scan::walk
