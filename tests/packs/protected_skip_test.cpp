// The watcher's decision for a changed path: a new file in or below an
// application bundle or a Git working tree is skipped, never queued.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packs/skip_path.h"
#include "packs/watch.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(ProtectedSkip, WatchQueuesNothingBelowAProtectedFolder) {
  const vd_test::TempDir tmp("vd-skip");
  const fs::path& root = tmp.path();
  auto write = [&](const std::string& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
    return (root / rel).string();
  };
  write("a/proj/.git/config");
  const std::vector<std::string> skipped = {
      write("Foo.app/Contents/MacOS/Helper"),
      write("a/b/Tool.app/Contents/Resources/x.png"),
      write("a/proj/main.py"),
      write("a/proj/src/deep/util.py"),
  };
  const std::string loose = write("a/notes.txt");
  packs::watch::WatchQueue queue;
  for (const std::string& path : skipped) packs::watch::enqueue_changed_path(path, "create", {}, queue);
  packs::watch::enqueue_changed_path(loose, "create", {}, queue);
  ASSERT_EQ(queue.queued.size(), 1u);
  EXPECT_EQ(queue.queued[0].path, loose);
  ASSERT_EQ(queue.skipped.size(), skipped.size());
  for (std::size_t i = 0; i < skipped.size(); ++i) EXPECT_EQ(queue.skipped[i].path, skipped[i]);
  EXPECT_FALSE(packs::should_skip_path(loose, policy::SacredPathConfig{}));
}
