#include "exec/plan_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/unique_fd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ex = exec::executor;

// XDG_RUNTIME_DIR set for one scope.
class RuntimeDir {
 public:
  explicit RuntimeDir(const fs::path& dir) {
    if (const char* was = std::getenv("XDG_RUNTIME_DIR")) before_ = was;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDir() {
    if (before_) {
      ::setenv("XDG_RUNTIME_DIR", before_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;

 private:
  std::optional<std::string> before_;
};

// The lock folder swapped for a link into a home's ".ssh" and back, over
// and over, while one run after another takes and lets go of its plan's
// lock: the lock is made in the folder opened or refused, never made
// through the link (".ssh", watched, sees nothing made in it).
TEST(PlanLock, ALockFolderSwappedForALinkNeverCarriesTheLockThroughIt) {
  vd_test::TempDir tmp("vd-plan-lock");
  const fs::path ssh = tmp.path() / "home/.ssh";
  const fs::path run = tmp.path() / "run";
  fs::create_directories(ssh);
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  const RuntimeDir runtime(run);
  const fs::path folder = run / "vantrel-dorrik";
  const fs::path door = run / "door";
  ASSERT_TRUE(ex::PlanLock::lock_path_for("plan-1", "sum").has_value());  // makes the folder
  fs::create_directory_symlink(ssh, door);

  const kit::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), ssh.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, door.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int held = 0;
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    auto lock = ex::PlanLock::acquire("plan-1", "sum");
    if (lock) {
      ++held;
    } else {
      ++refused;
      EXPECT_NE(lock.error().find(folder.string()), std::string::npos) << lock.error();
    }
  }
  stop = true;
  swapper.join();
  char events[4096];
  EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "something was made in .ssh";
  EXPECT_TRUE(fs::is_empty(ssh));
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(held + refused, 0);
}

// The lock folder must be a private folder of this user, reached without a
// link, in a folder nobody else can take it from.
TEST(PlanLock, AnUnsafeLockFolderIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& run)> make;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a link", [](const fs::path& run) { fs::create_directory_symlink(run / "elsewhere", run / "vantrel-dorrik"); },
       "is a symbolic link"},
      {"open to others",
       [](const fs::path& run) {
         fs::create_directory(run / "vantrel-dorrik");
         fs::permissions(run / "vantrel-dorrik", fs::perms::all, fs::perm_options::replace);
       },
       "is not a private folder of this user"},
      {"in a shared folder that is not sticky",
       [](const fs::path& run) { fs::permissions(run, fs::perms::all, fs::perm_options::replace); },
       "which others may write to and which is not sticky"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vd_test::TempDir tmp("vd-plan-lock");
    const fs::path run = tmp.path() / "run";
    fs::create_directories(run / "elsewhere");
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    c.make(run);
    const RuntimeDir runtime(run);
    auto lock = ex::PlanLock::acquire("plan-1", "sum");
    ASSERT_FALSE(lock.has_value());
    EXPECT_NE(lock.error().find(c.refusal), std::string::npos) << lock.error();
    EXPECT_TRUE(fs::is_empty(run / "elsewhere"));
  }
}

}  // namespace
