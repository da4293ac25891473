#include "platform/file_watch.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

using vd_test::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Collects messages from the watcher thread.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::WatchMessage> messages;

  platform::WatchHandler handler() {
    return [this](platform::WatchMessage m) {
      std::lock_guard lock(mu);
      messages.push_back(std::move(m));
      cv.notify_all();
    };
  }
  // Waits until some event names `path` with `kind_text` (a minute at
  // most: a loaded machine may be slow to deliver).
  bool wait_for(const std::string& path, const std::string& kind_text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const auto& m : messages) {
        if (!m) continue;
        if (m->kind_text != kind_text) continue;
        for (const auto& p : m->paths) {
          if (p == path) return true;
        }
      }
      return false;
    });
  }
  bool mentions(const std::string& needle) {
    std::lock_guard lock(mu);
    for (const auto& m : messages) {
      if (!m) continue;
      for (const auto& p : m->paths) {
        if (p.find(needle) != std::string::npos) return true;
      }
    }
    return false;
  }
};

TEST(FileWatcher, WatchesNewAndMovedInFoldersWithAbsolutePaths) {
  TempDir root;
  TempDir outside;
  fs::create_directories(root.path() / "sub");
  Collector c;
  auto w = platform::FileWatcher::watch_recursive(root.path().string(), c.handler());
  ASSERT_TRUE(w) << w.error();

  touch(root.path() / "sub" / "a.txt");
  EXPECT_TRUE(c.wait_for((root.path() / "sub" / "a.txt").string(), "Create(File)"));

  // A folder created later is watched too.
  fs::create_directories(root.path() / "new");
  ASSERT_TRUE(c.wait_for((root.path() / "new").string(), "Create(Folder)"));
  touch(root.path() / "new" / "b.txt");
  EXPECT_TRUE(c.wait_for((root.path() / "new" / "b.txt").string(), "Create(File)"));

  // A folder moved in brings its existing files as created, and is watched.
  fs::create_directories(outside.path() / "moved" / "deep");
  touch(outside.path() / "moved" / "deep" / "old.txt");
  fs::rename(outside.path() / "moved", root.path() / "moved");
  EXPECT_TRUE(c.wait_for((root.path() / "moved" / "deep" / "old.txt").string(), "Create(File)"));
  touch(root.path() / "moved" / "deep" / "later.txt");
  EXPECT_TRUE(c.wait_for((root.path() / "moved" / "deep" / "later.txt").string(), "Create(File)"));
}

TEST(FileWatcher, NeverFollowsSymbolicLinksAndStopsWhenDropped) {
  TempDir root;
  TempDir outside;
  fs::create_directory_symlink(outside.path(), root.path() / "link");
  Collector c;
  // The handler holds `alive` for as long as the watcher keeps it: once
  // the watcher is dropped nobody may call it any more.
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> held = alive;
  std::atomic<bool> dropped{false};
  std::atomic<bool> called_after_drop{false};
  auto w = platform::FileWatcher::watch_recursive(
      root.path().string(), [collect = c.handler(), alive = std::move(alive), &dropped,
                             &called_after_drop](platform::WatchMessage m) {
        if (dropped) called_after_drop = true;
        collect(std::move(m));
      });
  ASSERT_TRUE(w) << w.error();
  touch(outside.path() / "through-link.txt");
  touch(root.path() / "marker.txt");
  ASSERT_TRUE(c.wait_for((root.path() / "marker.txt").string(), "Create(File)"));
  EXPECT_FALSE(c.mentions("through-link.txt"));

  w->reset();
  dropped = true;
  EXPECT_TRUE(held.expired()) << "the dropped watcher still holds its handler";
  touch(root.path() / "after-drop.txt");
  EXPECT_FALSE(called_after_drop);

  // A symbolic link as the root itself is refused.
  EXPECT_FALSE(platform::FileWatcher::watch_recursive((root.path() / "link").string(), [](platform::WatchMessage) {}));
}

TEST(FileWatcher, FolderMovedOutIsNoLongerReported) {
  TempDir root;
  TempDir outside;
  fs::create_directories(root.path() / "away" / "deep");
  Collector c;
  auto w = platform::FileWatcher::watch_recursive(root.path().string(), c.handler());
  ASSERT_TRUE(w) << w.error();
  fs::rename(root.path() / "away", outside.path() / "away");
  ASSERT_TRUE(c.wait_for((root.path() / "away").string(), "Modify(Name(From))"));
  touch(outside.path() / "away" / "deep" / "ghost.txt");
  touch(root.path() / "marker.txt");
  ASSERT_TRUE(c.wait_for((root.path() / "marker.txt").string(), "Create(File)"));
  EXPECT_FALSE(c.mentions("ghost.txt"));
}

TEST(FileWatcher, KernelQueueOverflowRenewsWatchesAndIsReported) {
  TempDir root;
  std::mutex gate;
  gate.lock();  // the handler stalls on its first event while the burst fills the kernel queue
  std::atomic<bool> overflowed{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> first{true};
  std::promise<void> stalled;
  Collector c;
  auto collect = c.handler();
  auto w = platform::FileWatcher::watch_recursive(root.path().string(), [&](platform::WatchMessage m) {
    if (first.exchange(false)) {
      stalled.set_value();
      std::lock_guard hold(gate);
    }
    if (!m) failed = true;
    if (m && m->origin == platform::WatchOrigin::Overflow) overflowed = true;
    collect(std::move(m));
  });
  if (!w) gate.unlock();
  ASSERT_TRUE(w) << w.error();
  touch(root.path() / "first");
  // The burst starts once the handler is held on the first event.
  if (stalled.get_future().wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    gate.unlock();
    FAIL() << "the first event never came";
  }
  for (int i = 0; i < 20000; ++i) {
    int fd = ::open((root.path() / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) gate.unlock();
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directory(root.path() / "made-while-lost");  // its event is lost with the rest
  gate.unlock();
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!overflowed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(overflowed);
  EXPECT_FALSE(failed);
  // Delivery goes on, and the folder made while events were lost is watched.
  touch(root.path() / "made-while-lost" / "after.txt");
  EXPECT_TRUE(c.wait_for((root.path() / "made-while-lost" / "after.txt").string(), "Create(File)"));
}

}  // namespace
