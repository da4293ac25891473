#include "packs/watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "packs/watch_channel.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using packs::watch::WatchError;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vd-watchq-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(WatchQueue, TimeoutTexts) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {60000ms, "60s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {0ns, "0ns"}, {1500us, "1.5ms"}, {12us, "12µs"}, {999ns, "999ns"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(packs::watch::format_duration(d), text);
}

TEST(WatchQueue, RootChecksComeFirst) {
  TempDir t;
  touch(t.path / "file");
  fs::create_directories(t.path / "repo" / ".git");
  fs::create_directories(t.path / "in" / ".git" / "objects");
  const std::pair<fs::path, WatchError::Kind> cases[] = {
      {t.path / "missing", WatchError::Kind::RootMissing},
      {t.path / "file", WatchError::Kind::RootNotDirectory},
      {t.path / "repo", WatchError::Kind::ProtectedRoot},
      {t.path / "in" / ".git" / "objects", WatchError::Kind::ProtectedRoot},
  };
  for (const auto& [root, kind] : cases) {
    auto r = packs::watch::watch_once({root.string(), {}, 10s});
    ASSERT_FALSE(r) << root;
    EXPECT_EQ(r.error().kind, kind) << root;
  }
  auto r = packs::watch::watch_once({(t.path / "repo").string(), {}, 0ns});
  EXPECT_EQ(r.error().display(), "refusing to watch protected root: " + (t.path / "repo").string());
}

TEST(WatchQueue, RecordsOnlyRegularFilesOnceAndCapsSkips) {
  TempDir t;
  touch(t.path / "a.txt");
  fs::create_directory(t.path / "dir");
  packs::watch::WatchQueue q;
  const std::string a = (t.path / "a.txt").string();
  packs::watch::enqueue_changed_path(a, "Create(File)", {}, q);
  packs::watch::enqueue_changed_path(t.path.string() + "//a.txt", "Modify(Data(Content))", {}, q);  // same path
  packs::watch::enqueue_changed_path((t.path / "gone").string(), "Create(File)", {}, q);
  packs::watch::enqueue_changed_path((t.path / "dir").string(), "Create(Folder)", {}, q);
  ASSERT_EQ(q.queued.size(), 1u);
  EXPECT_EQ(q.queued[0].event_kind, "Create(File)");
  for (int i = 0; i < 513; ++i) {
    packs::watch::enqueue_changed_path((t.path / ".git" / std::to_string(i)).string(), "Create(File)", {}, q);
  }
  EXPECT_EQ(q.skipped.size(), 512u);
  EXPECT_EQ(q.skipped_dropped, 1u);
  EXPECT_EQ(q.skipped[0].reason, "sacred_path");
}

TEST(WatchQueue, FileCreatedInSubfolderEndsThePass) {
  TempDir t;
  fs::create_directories(t.path / "sub");
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    touch(t.path / "sub" / "new.pdf");
  });
  auto q = packs::watch::watch_once({t.path.string(), {}, 5s});
  writer.join();
  ASSERT_TRUE(q) << q.error().display();
  ASSERT_EQ(q->queued.size(), 1u);
  EXPECT_EQ(q->queued[0].path, (t.path / "sub" / "new.pdf").string());
  EXPECT_EQ(q->queued[0].event_kind, "Create(File)");
  auto json = packs::watch::watch_queue_to_json(*q);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"event_kind\": \"Create(File)\""), std::string::npos);
}

TEST(WatchQueue, GitOnlyChangesTimeOut) {
  TempDir t;
  fs::create_directories(t.path / "proj" / ".git");
  std::thread writer([&] {
    std::this_thread::sleep_for(200ms);
    touch(t.path / "proj" / ".git" / "index");
  });
  auto q = packs::watch::watch_once({t.path.string(), {}, 1500ms});
  writer.join();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().display(), "watch timed out after 1.5s");
}

TEST(WatchChannel, HoldsAtMost512AndReleasesSenderOnClose) {
  packs::watch::WatchChannel channel;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < 10000; ++i) {
      channel.send(platform::WatchEvent{platform::WatchEventKind::Create, "Create(File)", {"/x"}});
      ++sent;
    }
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(channel.size(), packs::watch::kWatchChannelCapacity);
  EXPECT_EQ(sent.load(), 512);
  ASSERT_TRUE(channel.receive(1ms));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(channel.size(), packs::watch::kWatchChannelCapacity);
  channel.close();  // the pass ended: the blocked sender's messages are dropped, it never hangs
  sender.join();
  EXPECT_EQ(channel.size(), 0u);
}

}  // namespace
