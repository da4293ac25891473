#include "vorn/tree_store/page_store/file_backend/background_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

namespace vorn::tree_store::page_store::file_backend {
namespace {

using namespace std::chrono_literals;

void wait_for_runs(const BackgroundSync& sync, unsigned runs) {
  for (int i = 0; i < 5000 && sync.runs() < runs; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(sync.runs(), runs);
}

// Waits (five seconds at most) until `reached` answers true.
template <typename Reached>
bool wait_until(const Reached& reached) {
  for (int i = 0; i < 5000 && !reached(); ++i) std::this_thread::sleep_for(1ms);
  return reached();
}

// A background sync can take a write-back failure that the system reports
// to no later sync of the file: the owner's next sync, and every one after
// it, must report it instead of succeeding.
TEST(BackgroundSync, AFailedRunIsReportedByEveryLaterSync) {
  std::atomic<int> calls{0};
  BackgroundSync sync([&] {
    ++calls;
    return EIO;
  });
  EXPECT_EQ(sync.begin_sync(), 0);
  sync.end_sync();
  sync.hint();
  wait_for_runs(sync, 1);
  EXPECT_EQ(sync.begin_sync(), EIO);
  sync.end_sync();
  sync.hint();  // after a failure no more runs
  EXPECT_EQ(sync.begin_sync(), EIO);
  sync.end_sync();
  EXPECT_EQ(calls, 1);
}

// The owner's sync waits for a run under way (whose failure it must see)
// and no run starts while it syncs; a hint given meanwhile still runs after.
TEST(BackgroundSync, TheOwnersSyncAndARunNeverOverlap) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_run{false};
  std::atomic<bool> owner_syncing{false};
  std::atomic<bool> ran_while_owner_synced{false};
  std::atomic<int> calls{0};
  BackgroundSync sync([&] {
    in_run = true;
    if (owner_syncing) ran_while_owner_synced = true;
    if (++calls == 1) released.wait();
    in_run = false;
    return 0;
  });
  sync.hint();
  while (!in_run) std::this_thread::sleep_for(1ms);
  auto owner = std::async(std::launch::async, [&] {
    int failure = sync.begin_sync();
    bool overlapped = in_run.load();
    return std::pair(failure, overlapped);
  });
  // The run is let go only once the owner is known to wait for it (or has
  // wrongly gone ahead).
  EXPECT_TRUE(wait_until([&] { return sync.owner_waits() == 1 || owner.wait_for(0s) == std::future_status::ready; }));
  release.set_value();
  auto [failure, overlapped] = owner.get();
  EXPECT_EQ(failure, 0);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(sync.owner_waits(), 1u);
  EXPECT_EQ(sync.runs(), 1u);

  // A hint while the owner syncs is seen and held back, not run.
  owner_syncing = true;
  sync.hint();
  EXPECT_TRUE(wait_until([&] { return sync.held_back() > 0; })) << "the hint was not held back";
  owner_syncing = false;
  sync.end_sync();
  wait_for_runs(sync, 2);
  EXPECT_FALSE(ran_while_owner_synced);
}

// A hint given before the owner's sync is answered by that sync; hints while
// a run is under way make exactly one more run.
TEST(BackgroundSync, HintsCoalesce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  {
    BackgroundSync sync([&] {
      if (++calls == 1) released.wait();
      return 0;
    });
    sync.hint();
    while (calls == 0) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 10; ++i) sync.hint();
    release.set_value();
    wait_for_runs(sync, 2);
    // A third run would have begun as the second ended: the owner's sync
    // waits for it, so the count it leaves is final.
    EXPECT_EQ(sync.begin_sync(), 0);
    sync.end_sync();
    EXPECT_EQ(calls, 2);
  }  // the destructor joins the helper
  EXPECT_EQ(calls, 2);
}

TEST(BackgroundSync, NoHintNoThreadNoRun) {
  std::atomic<int> calls{0};
  {
    BackgroundSync sync([&] { return ++calls, 0; });
    EXPECT_EQ(sync.begin_sync(), 0);
    sync.end_sync();
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vorn::tree_store::page_store::file_backend
