// A log another program writes a line at a time, opening it, appending
// and closing it again every millisecond (as a shell's ">>" does), meets
// every road that moves a file: route, a structure plan, a quarantine
// within one file system and onto another. A line lands between the file's
// hash and its move on every road (the seam before a move waits for one):
// the log is not moved, its action fails naming it, and every line the
// program wrote is in the one log at its own path.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec/engine.h"
#include "exec/exec_fixture.h"
#include "exec/fs_ops.h"
#include "exec/receipts/keys.h"
#include "flow/route.h"
#include "flow/signing_key.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

namespace ex = exec::executor;
namespace fs = std::filesystem;
using exec_test::action;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

// "line {n}\n" into `out` (room for 32 bytes); its length. Written without
// the allocator, in a child of a process that has threads.
int line_text(unsigned n, char* out) { return static_cast<int>(vd_test::put_line("line ", n, "\n", out)); }

// A program that opens the log, appends its next line and closes it again,
// every millisecond, until it is stopped.
class LineWriter {
 public:
  explicit LineWriter(const std::string& path) {
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return;
    pid_ = vd_test::start_plain_child([&] {
      ::close(stop[1]);
      char text[32];
      for (unsigned n = 1;; ++n) {
        struct pollfd asked {
          stop[0], POLLIN, 0
        };
        if (::poll(&asked, 1, 0) != 0) return 0;
        const int length = line_text(n, text);
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, text, static_cast<std::size_t>(length)) != length) return 1;
        ::close(fd);
        const struct timespec ms { 0, 1000000 };
        ::nanosleep(&ms, nullptr);
      }
    });
    ::close(stop[0]);
    stop_ = stop[1];
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter() { (void)stop(); }

  // Stops it after the line it is at; true when it wrote every line well.
  bool stop() {
    if (pid_ <= 0) return false;
    ::close(stop_);
    const vd_test::ChildEnd end = vd_test::wait_child(pid_);
    pid_ = -1;
    return end.status == 0;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// The size of the file at `path`; -1 when nothing is there.
off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Until the file at `path` grew past the size it has now (a line landed),
// for as long as a loaded machine may take.
bool grows(const std::string& path) {
  const off_t before = size_of(path);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (size_of(path) > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The seam before a move, set for one scope: a move of the log waits for a
// line to land first.
class LineBeforeMove {
 public:
  explicit LineBeforeMove(const std::string& log) {
    exec::fsops::set_before_move([this, log](const std::string& path) {
      if (path == log) landed_ = landed_ && grows(log);
    });
  }
  ~LineBeforeMove() { exec::fsops::set_before_move(nullptr); }
  LineBeforeMove(const LineBeforeMove&) = delete;
  LineBeforeMove& operator=(const LineBeforeMove&) = delete;
  bool landed() const { return landed_; }

 private:
  bool landed_ = true;
};

// What is wrong with the log at `path` once its writer stopped: it must
// hold `first` and then "line 1" up to its last line, each once and in
// order (two lines at least: one landed before the move was looked at).
std::string whole_log(const std::string& path, const std::string& first) {
  const std::string text = read_file(path);
  if (!text.starts_with(first)) return "the log lost what it held first: " + text.substr(0, 80);
  std::string expected = first;
  char line[32];
  for (unsigned n = 1; expected.size() < text.size(); ++n) {
    expected.append(line, static_cast<std::size_t>(line_text(n, line)));
  }
  if (expected != text) return "the log is not every line in order: it ends " + text.substr(text.size() - 40);
  if (std::count(text.begin(), text.end(), '\n') < 3) return "the writer wrote fewer than two lines";
  return {};
}

using flow_test::SigningKey;

// What a road's run said: whether it ended as a run whose actions failed
// alone (execute, route: exit 4), and the failures' text.
struct Ran {
  bool partial = false;
  std::string said;
};

Ran executed(const plan::ActionPlan& p, const std::string& journal) {
  exec_test::RecordingSink sink;
  auto ran = ex::execute_approved_plan(exec_test::approve(p), journal, {}, sink, std::nullopt);
  if (ran) return {false, "the run succeeded"};
  std::string said = ran.error().display();
  for (const auto& line : ran.error().failures) said += "\n" + line;
  return {ran.error().kind == ex::ExecutionErrorKind::CompletedWithFailures, said};
}

bool same_device(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

TEST(GrowingLog, ALogWrittenALineAtATimeStaysWholeWhereItIsOnEveryRoad) {
  vd_test::TempDir disk("vd-glog");
  vd_test::TempDir shm("vd-glog", "/dev/shm");
  const bool other_fs = shm.ok() && !same_device(shm.path(), disk.path());
  const std::string first = "started\n";
  struct Road {
    const char* name;
    bool needs_other_fs;
    // Runs the road over `log` (and a file beside it, `other`, which moves)
    // in the folder `n`; what the run said.
    std::function<Ran(const std::string& n, const std::string& log, const std::string& other)> run;
    // What the failure says of the log.
    const char* said;
  };
  const std::vector<Road> roads = {
      {"route within one file system", false,
       [&](const std::string& n, const std::string&, const std::string&) {
         SigningKey key(disk / (n + "/key.json"));
         const std::string in = disk / (n + "/in");
         const std::string dest = in + "/Vantrel Routed";
         const std::string plan_file = disk / (n + "/rp.json");
         auto planned = flow::route_plan({in, dest, plan_file});
         if (!planned) return Ran{false, planned.error()};
         flow::RouteExecuteRequest request{in, dest, plan_file, disk / (n + "/j.json"), "op", planned->acknowledgement};
         auto result = flow::route_execute(request);
         if (!result) return Ran{false, result.error()};
         Ran ran{result->failed > 0, ""};
         for (const auto& item : result->failed_items) ran.said += item.source + ": " + item.error + "\n";
         return ran;
       },
       "changed after it was hashed"},
      {"a structure plan within one file system", false,
       [&](const std::string& n, const std::string& log, const std::string& other) {
         const std::string dest = disk / (n + "/in/Sorted");
         return executed(sealed_plan({action(ActionType::Move, log, dest + "/service.log"),
                                      action(ActionType::Move, other, dest + "/Photo.JPG")}),
                         disk / (n + "/j.json"));
       },
       "changed after it was hashed"},
      // A quarantine holds its file to the content it was decided on, which
      // a line written since refuses first.
      {"a quarantine within one file system", false,
       [&](const std::string& n, const std::string& log, const std::string& other) {
         const std::string q = disk / (n + "/q");
         return executed(sealed_plan({action(ActionType::Quarantine, log, q + log),
                                      action(ActionType::Quarantine, other, q + other)}),
                         disk / (n + "/j.json"));
       },
       "service.log"},
      {"a quarantine onto another file system", true,
       [&](const std::string& n, const std::string& log, const std::string& other) {
         const std::string q = shm / (n + "/q");
         return executed(sealed_plan({action(ActionType::Quarantine, log, q + log),
                                      action(ActionType::Quarantine, other, q + other)}),
                         disk / (n + "/j.json"));
       },
       "service.log"},
  };
  int k = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    if (road.needs_other_fs && !other_fs) {
      GTEST_LOG_(INFO) << "skipped, no second file system at /dev/shm: " << road.name;
      continue;
    }
    const std::string n = "road" + std::to_string(++k);
    const std::string log = disk / (n + "/in/service.log");
    const std::string other = disk / (n + "/in/Photo.JPG");
    write_file(log, first);
    write_file(other, "jpeg bytes");
    LineWriter writer(log);
    Ran ran;
    {
      LineBeforeMove seam(log);
      ran = road.run(n, log, other);
      EXPECT_TRUE(seam.landed()) << "no line landed before the log's move";
    }
    ASSERT_TRUE(writer.stop()) << "the writer failed";
    EXPECT_TRUE(ran.partial) << ran.said;
    EXPECT_NE(ran.said.find(log), std::string::npos) << ran.said;
    EXPECT_NE(ran.said.find(road.said), std::string::npos) << ran.said;
    EXPECT_EQ(whole_log(log, first), "");
    EXPECT_FALSE(fs::exists(other)) << "the file beside the log moves";
    // Nothing of the log is anywhere else.
    for (const vd_test::TempDir* below : {&disk, &shm}) {
      if (!below->ok() || !fs::exists(below->path() / n)) continue;
      for (const auto& e : fs::recursive_directory_iterator(below->path() / n)) {
        if (e.is_regular_file() && e.path().string() != log) {
          EXPECT_EQ(read_file(e.path()).find("line 1\n"), std::string::npos) << e.path();
        }
      }
    }
  }
}

}  // namespace
