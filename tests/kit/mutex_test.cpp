/*
 * Runs real threads against kit::Mutex, kit::SharedMutex and kit::CondVar through the standard
 * scoped locks. Each test keeps its lock and the value it guards in one struct, and joins its
 * threads before the final check.
 */
#include "kit/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Counter {
  kit::Mutex mutex;
  kit::CondVar changed;
  int value VD_GUARDED_BY(mutex) = 0;
};

// The standard scoped locks over kit::Mutex exclude each other, unlock and
// lock again mid-scope, and wake a waiter through CondVar.
TEST(Mutex, ScopedLocksExcludeAndCondVarWakesTheWaiter) {
  Counter counter;
  std::thread waiter([&] {
    std::unique_lock lock(counter.mutex);
    // The predicate runs with the lock held and before the first sleep, so a waiter that starts
    // after the last notify still sees 4 * 1000 = 4000 and returns.
    counter.changed.wait(lock, [&]() VD_REQUIRES(counter.mutex) { return counter.value >= 4000; });
    counter.value = -1;
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < 4; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::unique_lock lock(counter.mutex);
        lock.unlock();
        lock.lock();
        ++counter.value;
        counter.changed.notify_all();
      }
    });
  }
  for (std::thread& adder : adders) adder.join();
  waiter.join();
  std::lock_guard lock(counter.mutex);
  EXPECT_EQ(counter.value, -1);
}

struct Shared {
  kit::SharedMutex mutex;
  int value VD_GUARDED_BY(mutex) = 0;
};

TEST(SharedMutex, ReadersShareAndAWriterExcludes) {
  Shared shared;
  {
    std::shared_lock reading(shared.mutex);
    // Another reader gets in while this one holds the lock.
    std::thread other([&] {
      std::shared_lock lock(shared.mutex);
      EXPECT_EQ(shared.value, 0);
    });
    // The join happens while the outer shared lock is held: if readers excluded each other, this
    // would hang, not fail.
    other.join();
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::unique_lock lock(shared.mutex);
        ++shared.value;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::lock_guard lock(shared.mutex);
  EXPECT_EQ(shared.value, 4000);
}

}  // namespace
