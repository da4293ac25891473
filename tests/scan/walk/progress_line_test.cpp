#include "scan/walk/progress_line.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A heartbeat's line says how far its step has come; before the step has
// a count, it gives the time alone.
TEST(Heartbeat, LinesCarryTheMetersCount) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> got;
  const scan::walk::LineSink sink = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    got.emplace_back(line);
    arrived.notify_all();
  };
  auto first_line = [&](const scan::walk::StageMeter* meter) {
    {
      std::lock_guard lock(mutex);
      got.clear();
    }
    scan::walk::Heartbeat heartbeat("[pipeline] persist_file_nodes", sink, meter);
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return !got.empty(); });
    return got.front();
  };

  EXPECT_EQ(first_line(nullptr), "[pipeline] persist_file_nodes | 0:01 elapsed");
  scan::walk::StageMeter meter;
  EXPECT_EQ(meter.text(), "");
  meter.begin(220000, "file nodes written");
  meter.set(5000);
  meter.add(5000);
  EXPECT_EQ(first_line(&meter), "[pipeline] persist_file_nodes | 10000/220000 file nodes written | 0:01 elapsed");
  meter.begin(0, "bytes written");  // a total not known ahead
  meter.set(4096);
  EXPECT_EQ(meter.text(), "4096 bytes written");
}

}  // namespace
