#include "graph/store_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "graph/open_graph_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StoreError, DisplayTexts) {
  struct Case {
    graph::StoreError error;
    const char* text;
  };
  const Case cases[] = {
      {graph::StoreError::engine("Database already open. Cannot acquire lock."),
       "vorn: Database already open. Cannot acquire lock."},
      {graph::StoreError::serialization("missing field `id` at line 1 column 2"),
       "serialization: missing field `id` at line 1 column 2"},
      {graph::StoreError::not_found("file node n1"), "not found: file node n1"},
      {graph::StoreError::cancelled(), "cancelled"},
      {graph::StoreError::busy("/d/graph.vorn", 1234),
       "graph database busy: another Dorrik process holds exclusive access to /d/graph.vorn; "
       "queued wait timed out after 1234ms"},
      {graph::StoreError::lock_file("/d/x.dorrik.lock: Not a directory (os error 20)"),
       "lock file: /d/x.dorrik.lock: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(StoreError, BusyErrorCountsWholeMillisecondsSinceStart) {
  auto error = graph::store::busy_error("/d/g\xffx.vorn", Clock::now() - 1500ms);
  EXPECT_EQ(error.kind, graph::StoreError::Kind::Busy);
  EXPECT_EQ(error.text, "/d/g\uFFFDx.vorn");  // display form
  EXPECT_GE(error.waited_ms, 1500u);
  EXPECT_LT(error.waited_ms, 60000u);
}

TEST(LockFile, PathAppendsSuffixToLastComponent) {
  EXPECT_EQ(graph::lock_file_path("/d/graph.vorn"), "/d/graph.vorn.dorrik.lock");
  EXPECT_EQ(graph::lock_file_path("graph"), "graph.dorrik.lock");
}

TEST(LockFile, SecondOpenContendsUntilFirstIsClosedAndFileStays) {
  vd_test::TempDir dir;
  auto db = dir.path() / "graph.vorn";
  std::string error;
  auto second = graph::LockFile::open(db);
  ASSERT_TRUE(second.has_value());
  {
    auto first = graph::LockFile::open(db);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->try_lock(error), graph::LockFile::Attempt::Locked);
    EXPECT_EQ(second->try_lock(error), graph::LockFile::Attempt::Contended);
  }
  EXPECT_EQ(second->try_lock(error), graph::LockFile::Attempt::Locked);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "graph.vorn.dorrik.lock"));
  EXPECT_FALSE(std::filesystem::exists(db));  // the lock file never creates the database
}

TEST(LockFile, UncreatableLockFileNamesTheLockPath) {
  vd_test::TempDir dir;
  auto not_a_dir = dir.write("plain", "x");
  auto opened = graph::LockFile::open(not_a_dir / "graph.vorn");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "lock file: " + (not_a_dir / "graph.vorn.dorrik.lock").string() +
                ": Not a directory (os error 20)");
}

TEST(LockFile, ALinkAtTheLocksNameIsNotFollowed) {
  vd_test::TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_symlink(elsewhere / "made.lock", dir.path() / "graph.vorn.dorrik.lock");
  auto opened = graph::LockFile::open(dir.path() / "graph.vorn");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().message().find((dir.path() / "graph.vorn.dorrik.lock").string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(BusyWaiter, BackoffDoublesFrom50msAndCapsAtOneSecond) {
  std::vector<long> seen;
  std::chrono::milliseconds b = graph::BusyWaiter::kFirstBackoff;
  for (int i = 0; i < 8; ++i, b = graph::next_backoff(b)) seen.push_back(b.count());
  EXPECT_EQ(seen, (std::vector<long>{50, 100, 200, 400, 800, 1000, 1000, 1000}));
}

TEST(BusyWaiter, ZeroTimeoutFailsAtOnceWithoutCallingTheWaiter) {
  int calls = 0;
  graph::OpenWaiter waiter = [&](graph::BusyWait) { ++calls; };
  graph::BusyWaiter busy("/d/graph.vorn", Clock::now(), 0ns, waiter);
  auto waited = busy.wait("graph database busy; queued for exclusive access");
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().kind, graph::StoreError::Kind::Busy);
  EXPECT_EQ(calls, 0);
}

// A deadline inside a sleep ends the wait right after that sleep, and the
// error reports the time actually waited, not the timeout. The waits heard
// follow the back-off, each after the full sleeps before it, and none comes
// once the sleeps reach the deadline. A machine that stalls past the
// deadline before the first wait is given a longer one.
TEST(BusyWaiter, DeadlineInsideSleepEndsAfterItWithRealWaitedTime) {
  std::vector<graph::BusyWait> heard;
  for (const auto timeout : {120ms, 1000ms, 5000ms, 20000ms}) {
    SCOPED_TRACE(timeout.count());
    heard.clear();
    graph::OpenWaiter waiter = [&](graph::BusyWait w) { heard.push_back(std::move(w)); };
    auto start = Clock::now();
    graph::BusyWaiter busy("/d/graph.vorn", start, timeout, waiter);
    std::optional<graph::StoreError> error;
    for (int i = 0; i < 40 && !error; ++i) {
      auto waited = busy.wait("graph database busy; queued for exclusive access");
      if (!waited) error = waited.error();
    }
    auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, graph::StoreError::Kind::Busy);
    EXPECT_GE(error->waited_ms, static_cast<std::uint64_t>(timeout.count()));
    EXPECT_LE(error->waited_ms, static_cast<std::uint64_t>(elapsed_ms.count()));
    // The waits that fit: 50 ms, 100 ms, ... until their sum reaches the
    // deadline, the last one cut short.
    std::chrono::milliseconds backoff = graph::BusyWaiter::kFirstBackoff, slept{0};
    std::size_t fit = 0;
    while (slept < timeout) {
      if (fit < heard.size()) {
        EXPECT_EQ(heard[fit].retry_in, backoff) << "wait " << fit;
        EXPECT_EQ(heard[fit].path, "/d/graph.vorn");
        EXPECT_GE(heard[fit].waited, slept) << "wait " << fit;
      }
      slept += backoff;
      backoff = graph::next_backoff(backoff);
      ++fit;
    }
    EXPECT_LE(heard.size(), fit) << "a wait past the deadline";
    if (!heard.empty()) return;
  }
  FAIL() << "every deadline passed before the first wait";
}

// A child process holds the lock until the parent has heard three waits;
// the waits go on, with the back-off growing, until the child exits and
// the lock is free.
TEST(BusyWaiter, LockHeldByAnotherProcessIsTakenOnceItExits) {
  vd_test::TempDir dir;
  auto db = dir.path() / "graph.vorn";
  auto lock_path = graph::lock_file_path(db);
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const char* const lock_name = lock_path.c_str();
  const pid_t child = vd_test::start_plain_child([&] {
    ::close(release[1]);
    const int fd = ::open(lock_name, O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) return 1;
    // Holds the lock until told (or until the parent is gone).
    if (::read(release[0], &byte, 1) < 0) return 1;
    return 0;
  });
  ASSERT_GE(child, 0);
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  auto lock = graph::LockFile::open(db);
  ASSERT_TRUE(lock.has_value());
  std::vector<std::chrono::nanoseconds> backoffs;
  graph::OpenWaiter waiter = [&](graph::BusyWait w) {
    backoffs.push_back(w.retry_in);
    if (backoffs.size() == 3) ::close(release[1]);  // the child lets go
  };
  graph::BusyWaiter busy(db, Clock::now(), 60s, waiter);
  std::string error;
  graph::LockFile::Attempt attempt;
  while ((attempt = lock->try_lock(error)) == graph::LockFile::Attempt::Contended) {
    if (!busy.wait("graph database busy; queued for exclusive access").has_value()) break;
  }
  if (backoffs.size() < 3) ::close(release[1]);
  EXPECT_EQ(attempt, graph::LockFile::Attempt::Locked);
  EXPECT_EQ(vd_test::wait_child(child).status, 0);
  ASSERT_GE(backoffs.size(), 3u);
  std::chrono::milliseconds expected = graph::BusyWaiter::kFirstBackoff;
  for (auto b : backoffs) {
    EXPECT_EQ(b, expected);
    expected = graph::next_backoff(expected);
  }
}

// A removable lock's file is there only while it is held. A process that
// opened it before its holder removed it, and locks it afterwards, holds a
// file that is no longer at the path and sees so: the one made anew there
// is what counts, so two never hold the lock at once.
TEST(RemovableLock, ItsFileGoesWithItsHolderAndAWaiterTakesTheOneMadeAnew) {
  vd_test::TempDir dir;
  const auto path = dir.path() / ".graph.vorn.cli-scan.lock";
  std::string error;
  std::optional<graph::RemovableLock> first;
  {
    auto lock = graph::LockFile::open_at(path);
    ASSERT_TRUE(lock.has_value());
    ASSERT_EQ(lock->try_lock(error), graph::LockFile::Attempt::Locked);
    first.emplace(std::move(*lock), graph::file_at_path(path));
  }
  auto waiter = graph::LockFile::open_at(path);
  ASSERT_TRUE(waiter.has_value());
  EXPECT_EQ(waiter->try_lock(error), graph::LockFile::Attempt::Contended);
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(waiter->try_lock(error), graph::LockFile::Attempt::Locked);
  EXPECT_FALSE(waiter->is_at(path));

  // Taken through the store's wait: the holder lets go while it waits.
  auto lock = graph::LockFile::open_at(path);
  ASSERT_TRUE(lock.has_value());
  ASSERT_EQ(lock->try_lock(error), graph::LockFile::Attempt::Locked);
  first.emplace(std::move(*lock), graph::file_at_path(path));
  int waits = 0;
  auto taken = graph::hold_removable_lock_file(graph::file_at_path(dir.path() / "graph.vorn"), graph::file_at_path(path), [&] {
    ++waits;
    first.reset();
    return false;
  });
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_GE(waits, 1);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto third = graph::LockFile::open_at(path);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->try_lock(error), graph::LockFile::Attempt::Contended);
  *taken = graph::RemovableLock();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
