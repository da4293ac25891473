// Crash tests at the process level: a child process writes seeded, chunked
// commits into a database file and is killed with SIGKILL at a random
// moment; after every kill the database must open, pass the integrity
// checker and hold exactly the commits up to some point at or after the
// last one the child acknowledged as durable.
//
// The same file carries on from kill to kill, so later children start from
// files that were repaired, cleanly closed or killed during their own open.
// VORN_KILLS sets the number of kills (default 200), VORN_KILL_WAIT_US the
// longest wait before a kill and VORN_CRASH_SEED the seed;
// tools/vorn-process-crash-soak runs long series.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vorn/db_checker.h"
#include "vorn/db_harness.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Commit i writes entries that depend only on i, so the expected contents
// after commits 1..n are a replay of the script.
struct Script {
  static std::string key(uint64_t i, int j) { return "k" + std::to_string((i * 7 + j) % 400); }
  static std::string value(uint64_t i, int j) {
    std::mt19937 rng(uint32_t(i * 1000 + j));
    size_t len = rng() % 8 == 0 ? 1500 + rng() % 2500 : rng() % 120;
    return std::to_string(i) + ":" + std::string(len, char('a' + (i + j) % 26));
  }
  static int chunk(uint64_t i) { return 1 + int(i % 37); }
  static std::string queue_key(uint64_t i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "q%08llu", static_cast<unsigned long long>(i));
    return buf;
  }
  static CommitDurability durability(uint64_t i) {
    switch (i % 5) {
      case 0: return CommitDurability::NoSync;
      case 1: case 3: return CommitDurability::BarrierSync;
      default: return CommitDurability::FullSync;
    }
  }

  // The contents of "data" and "queue" after commits 1..n.
  static void replay(uint64_t n, std::map<std::string, std::string>& data,
                     std::map<std::string, std::string>& queue) {
    for (uint64_t i = 1; i <= n; ++i) {
      for (int j = 0; j < chunk(i); ++j) data[key(i, j)] = value(i, j);
      queue[queue_key(i)] = std::to_string(i);
      if (i % 2 == 0) queue.erase(queue.begin());
    }
  }
};

// A kill is not a power loss: the file's pages survive in the operating
// system either way, so a folder in memory keeps the syncs cheap. It goes,
// with the files in it, when the test ends, failed or not.
std::unique_ptr<vd_test::TempDir> kill_dir() {
  auto in_memory = std::make_unique<vd_test::TempDir>("vorn-kill", "/dev/shm");
  if (in_memory->ok()) return in_memory;
  return std::make_unique<vd_test::TempDir>("vorn-kill");
}

// Small regions: the file spans several, and saving the allocator state
// stays cheap in unoptimised builds.
std::expected<Database, DatabaseError> open_file(const fs::path& path) {
  Builder builder = testing::small_builder();
  builder.region_size = uint64_t(1) << 20;
  return Database::create_with(path, builder);
}

uint64_t last_commit(const Database& db) {
  auto rx = db.begin_read();
  if (!rx) return 0;
  auto meta = rx->open_table("meta");
  if (!meta) return 0;
  auto last = meta->get("last");
  if (!last || !*last) return 0;
  return std::stoull(testing::text_of(**last));
}

// The child: commits forever, reporting each finished commit on `out` as
// "<i> <durable>\n". Reopens the file now and then.
[[noreturn]] void child_main(const fs::path& path, int out) {
  while (true) {
    auto db = open_file(path);
    if (!db) _exit(3);
    uint64_t i = last_commit(*db);
    for (int n = 0; n < 30; ++n) {
      ++i;
      auto tx = db->begin_write();
      if (!tx) _exit(4);
      tx->set_durability(Script::durability(i));
      {
        auto data = tx->open_table("data");
        auto queue = tx->open_table("queue");
        auto meta = tx->open_table("meta");
        if (!data || !queue || !meta) _exit(5);
        for (int j = 0; j < Script::chunk(i); ++j) {
          if (!data->insert(Script::key(i, j), as_bytes(Script::value(i, j)))) _exit(6);
        }
        if (!queue->insert(Script::queue_key(i), as_bytes(std::to_string(i)))) _exit(6);
        if (i % 2 == 0 && !queue->pop_first()) _exit(6);
        if (!meta->insert("last", as_bytes(std::to_string(i)))) _exit(6);
      }
      if (!tx->commit()) _exit(7);
      std::string line = std::to_string(i) + (Script::durability(i) == CommitDurability::NoSync ? " 0\n" : " 1\n");
      if (::write(out, line.data(), line.size()) != ssize_t(line.size())) _exit(8);
    }
  }
}

constexpr std::string_view kReady = "ready\n";

// The child as a process of its own, on the database file args[0], its
// reports on its standard output: it says "ready" first, once started and
// before it opens the file, so that the kills are timed from there.
VD_TEST_CHILD_WORK(vorn_crash_writer) {
  if (args.size() != 1) return 2;
  if (::write(STDOUT_FILENO, kReady.data(), kReady.size()) != ssize_t(kReady.size())) return 8;
  child_main(args[0], STDOUT_FILENO);
}

// One database file and what is known of its commits.
struct Lane {
  fs::path path;
  uint64_t durable = 0;   // the newest commit acknowledged as durable
  uint64_t verified = 0;  // the commit the file held at the last check
  pid_t pid = -1;         // the child, until it is reaped
  int reports_fd = -1;
  std::string reports;  // read so far from the child
};

// Kills and reaps the children still running and closes their pipes when a
// failed check ends the test early, before the folder goes.
struct LaneReaper {
  std::vector<Lane>& lanes;
  ~LaneReaper() {
    for (Lane& lane : lanes) {
      if (lane.pid > 0) {
        ::kill(lane.pid, SIGKILL);
        ::waitpid(lane.pid, nullptr, 0);
      }
      if (lane.reports_fd >= 0) ::close(lane.reports_fd);
    }
  }
};

// Blocks until the child has said it is ready, and takes that line from
// its reports; false when it died first.
bool wait_until_ready(Lane& lane) {
  char buf[4096];
  while (lane.reports.find('\n') == std::string::npos) {
    ssize_t got = ::read(lane.reports_fd, buf, sizeof buf);
    if (got <= 0) return false;
    lane.reports.append(buf, size_t(got));
  }
  if (!lane.reports.starts_with(kReady)) return false;
  lane.reports.erase(0, kReady.size());
  return true;
}

// Blocks until the child has reported `commits` commits (or died).
void wait_for_commits(Lane& lane, int commits) {
  char buf[4096];
  while (std::count(lane.reports.begin(), lane.reports.end(), '\n') < commits) {
    ssize_t got = ::read(lane.reports_fd, buf, sizeof buf);
    if (got <= 0) return;
    lane.reports.append(buf, size_t(got));
  }
}

// Reads the child's reports and updates what the lane knows; returns the
// newest commit reported at all.
uint64_t collect_reports(Lane& lane) {
  uint64_t acked = lane.verified;
  std::string reports = std::move(lane.reports);
  lane.reports.clear();
  char buf[4096];
  ssize_t got;
  while ((got = ::read(lane.reports_fd, buf, sizeof buf)) > 0) reports.append(buf, size_t(got));
  ::close(lane.reports_fd);
  lane.reports_fd = -1;
  for (size_t pos = 0; pos < reports.size();) {
    size_t end = reports.find('\n', pos);
    if (end == std::string::npos) break;  // a report cut by the kill
    std::string line = reports.substr(pos, end - pos);
    uint64_t i = std::stoull(line);
    acked = std::max(acked, i);
    if (line.back() == '1') lane.durable = std::max(lane.durable, i);
    pos = end + 1;
  }
  return acked;
}

void verify_lane(Lane& lane, uint64_t acked, int run) {
  auto db = open_file(lane.path);
  ASSERT_TRUE(db) << "run " << run << ": " << db.error().text();
  auto check = testing::check_database(*db);
  ASSERT_TRUE(check.ok()) << "run " << run << ":\n" << check.text();
  uint64_t n = last_commit(*db);
  ASSERT_GE(n, lane.durable) << "run " << run << ": a durable commit was lost";
  ASSERT_LE(n, acked + 1) << "run " << run;
  std::map<std::string, std::string> data, queue;
  Script::replay(n, data, queue);
  if (n > 0) {
    ASSERT_EQ(testing::read_all(*db, "data"), data) << "run " << run << " at commit " << n;
    ASSERT_EQ(testing::read_all(*db, "queue"), queue) << "run " << run << " at commit " << n;
  }
  lane.verified = n;
  lane.durable = n;  // what the file holds now is durable: the next child starts from it
}

TEST(ProcessCrash, KilledWritersLeaveAPrefixOfTheirCommits) {
  const char* kills_text = std::getenv("VORN_KILLS");
  const char* seed_text = std::getenv("VORN_CRASH_SEED");
  const char* wait_text = std::getenv("VORN_KILL_WAIT_US");
  int kills = kills_text ? std::atoi(kills_text) : 200;
  int max_wait_us = wait_text ? std::atoi(wait_text) : 60000;
  std::mt19937 rng(seed_text ? uint32_t(std::strtoul(seed_text, nullptr, 10)) : 6);
  // Several files, each with its own child, killed at their own moments.
  const auto dir = kill_dir();
  ASSERT_TRUE(dir->ok());
  std::vector<Lane> lanes(4);
  const LaneReaper reaper{lanes};
  for (size_t l = 0; l < lanes.size(); ++l) lanes[l].path = dir->path() / ("lane_" + std::to_string(l) + ".vorn");
  for (int run = 0; run < kills; run += int(lanes.size())) {
    for (Lane& lane : lanes) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      vd_test::ChildSpec spec = vd_test::child_work("vorn_crash_writer", {lane.path.string()});
      spec.out = vd_test::ChildStream::descriptor(fds[1]);
      lane.pid = vd_test::start_child(spec);
      ::close(fds[1]);
      lane.reports_fd = fds[0];
      ASSERT_GT(lane.pid, 0);
    }
    for (Lane& lane : lanes) ASSERT_TRUE(wait_until_ready(lane)) << "a child died before it started";
    // Two kills in three strike at a random moment after the start (often
    // while the child opens or repairs the file), the others a few
    // milliseconds after the child reported one or two commits.
    auto start = std::chrono::steady_clock::now();
    for (Lane& lane : lanes) {
      if (rng() % 3 == 0) {
        wait_for_commits(lane, 1 + int(rng() % 2));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
      } else {
        std::this_thread::sleep_until(start + std::chrono::microseconds(rng() % uint32_t(max_wait_us + 1)));
      }
      ::kill(lane.pid, SIGKILL);
    }
    for (size_t l = 0; l < lanes.size(); ++l) {
      Lane& lane = lanes[l];
      const vd_test::ChildEnd end = vd_test::wait_child(lane.pid);
      lane.pid = -1;
      ASSERT_NE(end.signal, 0) << "the child ended by itself with " << end.status;
      uint64_t acked = collect_reports(lane);
      ASSERT_NO_FATAL_FAILURE(verify_lane(lane, acked, run + int(l)));
    }
  }
  for (const Lane& lane : lanes) {
    if (kills >= 200) {
      EXPECT_GT(lane.verified, 10u);
    }
  }
}

}  // namespace
}  // namespace vorn
