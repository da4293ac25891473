/*
 * Opens the same database path from several handles, threads and processes and checks who gets in,
 * who queues and what the refused side is told. Two locks matter: a sidecar lock file beside the
 * database and the engine's own lock on the database itself. Where a wait must end, the holder
 * sits in an optional, so that resetting it is the release, and the opener's waiter callback or
 * its printed notices decide when that happens. Timing checks use bounds taken around the call
 * instead of exact durations, so a slow machine does not fail them.
 */
#include "graph/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "graph/open_graph_store.h"
#include "graph/store_lock.h"
#include "graph/store_fixture.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = graph::StoreError::Kind;

// A timeout of 0s makes a held database fail at once instead of queueing. With the default empty
// waiter a test hears nothing of the waits.
graph::StoreResult<graph::GraphStore> open(const std::filesystem::path& path,
                                           std::chrono::nanoseconds timeout,
                                           graph::OpenWaiter waiter = {}) {
  return graph::GraphStore::open_with_waiter(path, timeout, std::move(waiter));
}

// Tries the lock through a second open of the sidecar, which contends even with a holder in this
// same process. If the probe does get the lock, it gives it back on return. False also covers a
// sidecar that could not be opened, and the probe itself creates a missing one.
bool sidecar_is_locked(const std::filesystem::path& db) {
  auto probe = graph::LockFile::open(db);
  std::string error;
  return probe && probe->try_lock(error) == graph::LockFile::Attempt::Contended;
}

TEST(StoreOpen, CreatesTheDatabaseKeepsTheLockFileAndReopens) {
  vd_test::TempDir dir;
  auto db = dir.path() / "graph.vorn";
  {
    // The block ends the store's life before the checks below, which need its lock to be gone.
    auto store = open(db, 0s);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->put_file_nodes_batch(std::vector{graph_test::file_node("a")}));
    EXPECT_TRUE(sidecar_is_locked(db));
  }
  // Checked before the next probe, because that probe would create the file if it were missing.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "graph.vorn.dorrik.lock"));
  EXPECT_FALSE(sidecar_is_locked(db));
  auto again = open(db, 0s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again->file_node_count(), 1u);
}

// Commands that only read a graph refuse bad input as it is: no database is
// made where there was none, and no lock file is left beside it.
TEST(StoreOpen, ReadingCommandsNeverCreateADatabaseOrLeaveALockBesideBadInput) {
  vd_test::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string says;
  };
  // The database's header magic, then `size` bytes in all.
  auto magic_then = [](std::size_t size) {
    return [size](const std::filesystem::path& p) {
      std::string bytes = "vorn\x1A\x0A\xA9\x0D\x0A";
      // The magic takes 9 bytes and zeros fill the rest, so a size of 100 gives 91 zero bytes. A
      // size below 9 would cut the magic itself.
      bytes.resize(size, '\0');
      std::ofstream(p, std::ios::binary) << bytes;
    };
  };
  // The inputs get past one check after another. The 4096 letters are long enough to be refused
  // for their header, not their length, and the magic with 4096 bytes passes both and fails only
  // in the opening itself. The fifo has no writer, so a plain blocking open for reading would hang
  // on it: its type has to be looked at first.
  const std::vector<Case> cases = {
      {"missing", [](const std::filesystem::path&) {}, "graph db does not exist"},
      {"empty", [](const std::filesystem::path& p) { std::ofstream(p).flush(); }, "is not a graph database: it is empty"},
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "is not a graph database: it is a folder"},
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a graph database: it is not a regular file"},
      {"few bytes", [](const std::filesystem::path& p) { std::ofstream(p) << "not a database"; },
       "is not a graph database: it is 14 bytes long, too short to be one"},
      {"header cut short", magic_then(100), "is not a graph database: it is 100 bytes long, too short to be one"},
      {"text", [](const std::filesystem::path& p) { std::ofstream(p) << std::string(4096, 'x'); },
       "is not a graph database: it does not begin with a graph database's header"},
      {"damaged header", magic_then(4096), "failed to open graph db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = dir.path() / (c.name + ".vorn");
    c.make(db);
    std::error_code ec;
    const bool was_there = std::filesystem::exists(db, ec);
    // Only a regular file is measured, since file_size can throw for a folder or a fifo. The 0 is
    // a placeholder that is not compared for the other cases.
    const auto size_before = was_there && std::filesystem::is_regular_file(db) ? std::filesystem::file_size(db) : 0;
    // Called without the second argument, which a command that records into the graph passes as
    // true.
    auto store = graph::open_existing_graph_store(db);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find(c.says), std::string::npos) << store.error();
    // Equality covers both directions: a missing path stays missing, and an input that was there
    // is not removed.
    EXPECT_EQ(std::filesystem::exists(db, ec), was_there);
    if (was_there && std::filesystem::is_regular_file(db)) {
      EXPECT_EQ(std::filesystem::file_size(db), size_before);
    }
    EXPECT_FALSE(std::filesystem::exists(graph::lock_file_path(db), ec));
  }
}

// A machine that stalls past the deadline before the first wait is given
// a longer one.
TEST(StoreOpen, HeldDatabaseTimesOutWithTheRealWaitedTime) {
  vd_test::TempDir dir;
  auto db = dir.path() / "graph.vorn";
  auto holder = open(db, 0s);
  ASSERT_TRUE(holder) << holder.error().message();

  int calls = 0;
  auto at_once = open(db, 0s, [&](graph::BusyWait) { ++calls; });
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().kind, Kind::Busy);
  EXPECT_EQ(calls, 0);

  std::vector<std::chrono::nanoseconds> backoffs;
  // With 400 ms, waits of 50, 100 and 200 ms add up to 350, so at full pace a fourth one meets the
  // deadline. The longer timeouts are tried only if no wait was heard.
  for (const auto timeout : {400ms, 2000ms, 10000ms}) {
    SCOPED_TRACE(timeout.count());
    backoffs.clear();
    // The clock is read before and after the call, so the reported wait must lie between the
    // timeout and this elapsed time. Both are cut to whole milliseconds, which keeps their order.
    auto start = Clock::now();
    auto timed_out = open(db, timeout, [&](graph::BusyWait w) { backoffs.push_back(w.retry_in); });
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, Kind::Busy);
    EXPECT_GE(timed_out.error().waited_ms, static_cast<std::uint64_t>(timeout.count()));
    EXPECT_LE(timed_out.error().waited_ms,
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    EXPECT_EQ(timed_out.error().message(),
              fmt::format("graph database busy: another Dorrik process holds exclusive access to "
                          "{}; queued wait timed out after {}ms",
                          db.string(), timed_out.error().waited_ms));
    if (!backoffs.empty()) break;
  }
  ASSERT_FALSE(backoffs.empty()) << "every deadline passed before the first wait";
  EXPECT_EQ(backoffs[0], 50ms);
  // A machine that stalls during the first sleep can pass the deadline there, so a second wait is
  // not certain.
  if (backoffs.size() > 1) {
    EXPECT_EQ(backoffs[1], 100ms);
  }
}

// The holder lets go once the opener has waited three times.
TEST(StoreOpen, WaiterOpensOnceTheHolderLetsGo) {
  vd_test::TempDir dir;
  auto db = dir.path() / "graph.vorn";
  auto holder = open(db, 0s);
  ASSERT_TRUE(holder);
  // Held in an optional so that the release thread can destroy the store, and with it the lock,
  // while this thread is still inside open.
  std::optional<graph::GraphStore> held(std::move(*holder));
  std::promise<void> waited_thrice;
  std::thread release([&] {
    // The limit keeps the join below from hanging should the signal not come.
    waited_thrice.get_future().wait_for(60s);
    held.reset();
  });
  std::vector<std::chrono::nanoseconds> backoffs;
  auto store = open(db, 60s, [&](graph::BusyWait w) {
    backoffs.push_back(w.retry_in);
    if (backoffs.size() == 3) waited_thrice.set_value();
  });
  // A promise may be set only once, a second set_value throws. The callback sets it at exactly
  // three waits and this line only below three, so one of them does, and the thread need not sit
  // out its 60 s.
  if (backoffs.size() < 3) waited_thrice.set_value();
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  release.join();
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_GE(backoffs.size(), 3u);
  EXPECT_EQ(backoffs[0], 50ms);
  EXPECT_EQ(backoffs[1], 100ms);
  EXPECT_EQ(backoffs[2], 200ms);
}

// With the sidecar free but the engine's own file lock held, the open takes
// the sidecar and waits on the engine, keeping other openers out. The
// engine is let go once the opener waits.
TEST(StoreOpen, EngineHandleHeldIsWaitedForWithTheSidecarKept) {
  vd_test::TempDir dir;
  auto db = dir.path() / "graph.vorn";
  // Goes to the engine directly and so takes its lock without touching the sidecar.
  auto engine = vorn::Database::create(db);
  ASSERT_TRUE(engine) << engine.error().text();
  std::optional<vorn::Database> held(std::move(*engine));
  bool sidecar_kept = true;
  int calls = 0;
  std::promise<void> waiting;
  std::thread release([&] {
    waiting.get_future().wait_for(60s);
    held.reset();
  });
  auto store = open(db, 60s, [&](graph::BusyWait) {
    ++calls;
    // Runs inside the opener's wait, so a contended probe shows that the opener holds the sidecar
    // while it queues for the engine. Once false, the flag stays false.
    sidecar_kept = sidecar_kept && sidecar_is_locked(db);
    if (calls == 1) waiting.set_value();
  });
  if (calls == 0) waiting.set_value();
  release.join();
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(sidecar_kept);
}

TEST(StoreOpen, OtherFailuresAreReportedAtOnce) {
  vd_test::TempDir dir;
  auto plain = dir.write("plain", "x");
  // A failure taken for contention would come back as Busy after the 60 s. The exact lock file
  // text shows that this one was not queued.
  auto no_dir = open(plain / "graph.vorn", 60s);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(),
            "lock file: " + plain.string() + "/graph.vorn.dorrik.lock: Not a directory (os error 20)");

  // A file that is not a database: the engine's own text, and the lock is
  // let go.
  auto junk = dir.write("junk.vorn", std::string(8192, 'j'));
  auto not_db = open(junk, 60s);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().kind, Kind::Engine);
  EXPECT_TRUE(not_db.error().message().starts_with("vorn: ")) << not_db.error().message();
  // The sidecar was taken before the engine refused the file, so the failed open has to give it
  // back.
  EXPECT_FALSE(sidecar_is_locked(junk));
}

TEST(StoreOpen, BusyNoticeIsSpacedTwoSecondsApart) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  graph::BusyNotice notice(out);
  // The three calls follow one another far faster than two seconds, so only the first, with 50 ms,
  // may print.
  for (auto retry : {50ms, 100ms, 200ms}) notice(graph::BusyWait{"/d/graph.vorn", 0ns, retry});
  // A stream that was written to must be repositioned before it is read, and the reading has to
  // start at the first line.
  std::rewind(out);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  EXPECT_STREQ(line,
               "graph database busy: another Dorrik process holds exclusive access to "
               "/d/graph.vorn; queued, retrying in 50ms\n");
  EXPECT_EQ(std::fgets(line, sizeof line, out), nullptr);
  std::fclose(out);
}

// Run only as the child of the test below: opens the database named in the
// environment the way a command does.
TEST(StoreChild, DISABLED_OpenAsCommand) {
  const char* db = std::getenv("VD_STORE_CHILD_DB");
  // Skips when disabled tests are run by hand, where no parent has set the variable.
  if (db == nullptr) GTEST_SKIP();
  auto store = graph::open_graph_store(db);
  ASSERT_TRUE(store) << store.error();
}

// Runs this same test binary again, filtered to the one test above. That test is disabled by its
// name, so the filter alone would not run it. Standard output is dropped, and standard error goes
// to a file the parent can read while the child waits.
pid_t spawn_child_opener(const std::filesystem::path& db, const std::filesystem::path& err) {
  vd_test::ChildSpec spec;
  spec.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=StoreChild.DISABLED_OpenAsCommand", "--gtest_also_run_disabled_tests"};
  spec.env = vd_test::environment_with({"VD_STORE_CHILD_DB=" + db.string()});
  spec.out = vd_test::ChildStream::null();
  spec.err = vd_test::ChildStream::file(err);
  return vd_test::start_child(spec);
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Two processes on one database: the second announces its wait at once,
// then at most every two seconds, and opens soon after the first lets go,
// which it does once the second notice is out.
TEST(StoreOpen, SecondProcessQueuesWithNoticesAndOpensWhenTheFirstEnds) {
  vd_test::TempDir dir;
  auto db = dir.path() / "graph.vorn";
  auto err = dir.path() / "child.err";
  auto holder = open(db, 0s);
  ASSERT_TRUE(holder) << holder.error().message();
  std::optional<graph::GraphStore> held(std::move(*holder));

  // Taken before the child starts, so the span up to the release is no shorter than the child's
  // wait for the lock. Dividing it by 2s gives a whole number: 2.6 s yields 1, which allows two
  // notices.
  const auto spawned = Clock::now();
  pid_t child = spawn_child_opener(db, err);
  ASSERT_GT(child, 0);
  auto deadline = Clock::now() + 60s;
  // Polls for the second notice. A file that does not exist yet reads as no lines.
  while (lines_of(err).size() < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  held.reset();
  auto released = Clock::now();
  const vd_test::ChildEnd end = vd_test::wait_child(child);
  auto reopen = Clock::now() - released;
  EXPECT_EQ(end.status, 0);
  EXPECT_LT(reopen, 30s) << "the child opens at its next try, a second after the release";

  const std::string notice =
      "graph database busy: another Dorrik process holds exclusive access to " + db.string() +
      "; queued, retrying in ";
  // Read again after the child has ended, so that its last line is complete and later notices
  // count too.
  auto lines = lines_of(err);
  ASSERT_GE(lines.size(), 2u) << "the second notice never came";
  // No two notices less than two seconds apart: at most one per two
  // seconds the child could have waited.
  EXPECT_LE(lines.size(), 1u + static_cast<std::size_t>((released - spawned) / 2s));
  EXPECT_EQ(lines[0], notice + "50ms");
  // The first five waits add up to 1550 ms and the sixth, of 1000 ms, ends at 2550. That is the
  // first wait more than two seconds after the first notice, and by then the back-off has reached
  // its cap.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], notice + "1000ms") << i;
}

}  // namespace
