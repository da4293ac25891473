// The worker pool's place in the process: the thread library's global limit
// is always the threads the pool holds; parallel algorithms and task groups
// run in the pool's arena whatever thread calls them; however many threads
// use them at once, the library starts no thread beyond the pool's; and
// ending the pool ends its workers.
#include "kit/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/task_scheduler_observer.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

// The threads that entered one arena.
class Entered : public tbb::task_scheduler_observer {
 public:
  explicit Entered(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~Entered() override { observe(false); }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  void on_scheduler_entry(bool) override {
    const std::lock_guard lock(mutex_);
    ids_.insert(std::this_thread::get_id());
  }
  bool saw(std::thread::id id) {
    const std::lock_guard lock(mutex_);
    return ids_.contains(id);
  }

 private:
  std::mutex mutex_;
  std::set<std::thread::id> ids_;
};

// The threads of this process now.
std::size_t thread_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(WorkerPool, TheLibraryIsLimitedToThePoolWhereEveryParallelAlgorithmRuns) {
  kit::start_worker_pool();
  EXPECT_GE(kit::worker_pool_width(), 1u);
  EXPECT_LE(kit::worker_pool_width(), kit::usable_cpu_count());
  EXPECT_EQ(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism),
            kit::worker_pool_width());

  // A sort and a task group called from a thread outside any arena run in
  // the pool's.
  Entered pool(kit::worker_arena());
  std::vector<int> values(200000);
  std::iota(values.rbegin(), values.rend(), 0);
  std::thread::id outside;
  long sum = 0;
  std::thread([&] {
    outside = std::this_thread::get_id();
    kit::parallel_sort(values.begin(), values.end());
    kit::WorkerTaskGroup group;
    group.run([&] {
      sum = kit::parallel_reduce(
          tbb::blocked_range<int>(0, 1000), 0L,
          [](const tbb::blocked_range<int>& r, long s) {
            for (int i = r.begin(); i != r.end(); ++i) s += i;
            return s;
          },
          std::plus<>());
    });
    group.wait();
  }).join();
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(sum, 499500);
  EXPECT_TRUE(pool.saw(outside)) << "a sort called outside any arena ran elsewhere than the pool";

  // Threads of their own using the pool side by side, as a scan's do: the
  // workers the library has are the pool's, and it keeps every thread it
  // starts, so a thread it started meanwhile is still there after.
  const auto settle = [](std::size_t most) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (thread_count() > most && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return thread_count();
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t before = thread_count();
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 10; ++t) {
    users.emplace_back([&stop] {
      std::vector<int> own(20000);
      while (!stop.load()) {
        std::iota(own.rbegin(), own.rend(), 0);
        kit::WorkerTaskGroup group;
        group.run([&] { kit::parallel_sort(own.begin(), own.end()); });
        group.run([] {
          kit::parallel_for(0, 64, [](int) {
            volatile int spun = 0;
            for (int k = 0; k < 2000; ++k) spun = spun + k;
          });
        });
        group.wait();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop.store(true);
  for (std::thread& user : users) user.join();
  EXPECT_LE(settle(before), before) << "the thread library started threads beyond the pool's";
}

// Run only as the child of the test below, in a process of its own (the
// pool, once ended, is not used again): makes the pool and ends it, with a
// thread of its own still working in it ("busy") or not ("idle").
TEST(WorkerPoolChild, DISABLED_EndsThePool) {
  const char* mode = std::getenv("VD_POOL_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "run by EndingThePoolEndsItsWorkersUnlessAThreadStillWorksThere";
  const std::size_t before = thread_count();
  kit::start_worker_pool();
  if (kit::worker_pool_width() == 1) GTEST_SKIP() << "a pool without workers";
  ASSERT_GT(thread_count(), before);
  if (std::string_view(mode) == "idle") {
    // A child forked since has none of the workers: it ends nothing, at once.
    // A plain child, though the workers run: in a process that did not make
    // the pool, end_worker_pool reads an atomic pointer and compares the
    // pool's maker with getpid(), and returns; it neither allocates nor
    // takes a lock.
    const pid_t forked = vd_test::start_plain_child([] { return kit::end_worker_pool() ? 1 : 0; });
    ASSERT_GT(forked, 0);
    EXPECT_EQ(vd_test::wait_child(forked).status, 0) << "a forked child ended the pool";

    EXPECT_TRUE(kit::end_worker_pool());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (thread_count() > before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(thread_count(), before) << "a worker outlived the pool";
    EXPECT_FALSE(kit::end_worker_pool()) << "ended twice";
    return;
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread user([&] {
    kit::on_worker_pool([&] {
      inside.store(true);
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!inside.load()) std::this_thread::yield();
  EXPECT_FALSE(kit::end_worker_pool());
  release.store(true);
  user.join();
}

// A process ends its pool's workers and waits for them; one of its threads
// still working in the pool is never waited for: the workers are then left
// to the end of the process. Either way the call returns, and the process
// ends well.
TEST(WorkerPool, EndingThePoolEndsItsWorkersUnlessAThreadStillWorksThere) {
  vd_test::TempDir dir("vd-pool");
  ASSERT_TRUE(dir.ok());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const std::string mode : {"idle", "busy"}) {
    SCOPED_TRACE(mode);
    const std::string out = dir / (mode + ".out");
    vd_test::ChildSpec spec;
    spec.argv = {self, "--gtest_filter=WorkerPoolChild.DISABLED_EndsThePool", "--gtest_also_run_disabled_tests"};
    spec.env = vd_test::environment_with({"VD_POOL_CHILD=" + mode});
    spec.out = vd_test::ChildStream::file(out);
    spec.err = vd_test::ChildStream::same_as_output();
    const pid_t child = vd_test::start_child(spec);
    ASSERT_GT(child, 0);
    const vd_test::ChildEnd end = vd_test::wait_child(child, std::chrono::seconds(120));
    std::ifstream in(out);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(end.timed_out) << "the child hung:\n" << said;
    if (said.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << said;
    EXPECT_EQ(end.status, 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
  }
}

}  // namespace
