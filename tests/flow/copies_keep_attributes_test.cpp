// Every copy the program makes of a user's file keeps its extended
// attributes, permission bits and modification time, whichever command
// makes it: an offload's copy (and what stays of it after evict), what
// offload-rollback copies back, a quarantine across file systems and its
// rollback, and the duplicate a hard link's rollback makes independent again.
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/engine.h"
#include "exec/rollback.h"
#include "offload/offload_fixture.h"
#include "support/xattrs.h"

namespace {

namespace ex = exec::executor;
using namespace offload_test;
using exec_test::action;
using exec_test::sealed_plan;
using plan::ActionType;

// A second in 2017, so a copy stamped with the time it was made cannot match.
constexpr std::int64_t kModified = 1'500'000'000;

// Call this after the content is written, since a later write would move the modification time.
// Mode 0640 is neither the 0644 nor the 0600 a new file commonly gets, so it has to be carried
// over.
void give_attributes(const std::string& path) {
  ASSERT_TRUE(vd_test::set_xattr(path, "user.tag", "blue")) << path;
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0) << path;
  // Access time first, modification time second; only the second is checked. The 7 nanoseconds
  // catch a copy that keeps whole seconds.
  const std::array<struct timespec, 2> times = {timespec{kModified, 7}, timespec{kModified, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW), 0) << path;
}

::testing::AssertionResult keeps_attributes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " is missing";
  const auto tag = vd_test::get_xattr(path, "user.tag");
  if (tag != "blue") return ::testing::AssertionFailure() << path << " lacks user.tag";
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a copy that
  // gains one of them fails too.
  if ((st.st_mode & 07777) != 0640) return ::testing::AssertionFailure() << path << " has mode " << std::oct << st.st_mode;
  if (st.st_mtim.tv_sec != kModified || st.st_mtim.tv_nsec != 7) {
    return ::testing::AssertionFailure() << path << " has another modification time";
  }
  return ::testing::AssertionSuccess();
}

void execute(const plan::ActionPlan& p, const std::string& journal) {
  exec_test::RecordingSink sink;
  auto result = ex::execute_approved_plan(exec_test::approve(p), journal, {}, sink, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // A run can return a result although actions in it failed, so the count is checked as well.
  ASSERT_EQ(result->failed, 0u);
}

void roll_back(const std::string& journal) {
  exec_test::RecordingSink sink;
  auto r = ex::rollback_journal(journal, sink);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->restored, 1u);
}

// A second file system whose files take user attributes, or none.
std::unique_ptr<vd_test::TempDir> other_file_system(const std::string& here) {
  auto shm = std::make_unique<vd_test::TempDir>("vd-attrs", "/dev/shm");
  struct stat a {}, b {};
  // The device numbers must differ: within one file system a rename could move the file with its
  // attributes, and no copy would be put to the test.
  if (!shm->ok() || ::stat(here.c_str(), &a) != 0 || ::stat(shm->path().c_str(), &b) != 0 || a.st_dev == b.st_dev ||
      !vd_test::keeps_user_xattrs(shm->path())) {
    return nullptr;
  }
  return shm;
}

TEST(CopiesKeepAttributes, EveryCommandThatCopiesAUsersFileKeepsThem) {
  const auto base = vd_test::xattr_scratch_base();
  if (!base) GTEST_SKIP() << "no folder here whose file system keeps user extended attributes";
  // The offload tiers are made in the system's temporary folder.
  struct TempFolderAt {
    // Stays empty when TMPDIR was not set, so the destructor can unset it rather than leave it as
    // an empty value.
    std::optional<std::string> before;
    bool set = false;
    explicit TempFolderAt(const std::filesystem::path& folder) {
      if (folder.empty()) return;
      // Copied into a string because setenv may invalidate the pointer getenv gave.
      if (const char* was = ::getenv("TMPDIR")) before = was;
      ::setenv("TMPDIR", folder.c_str(), 1);
      set = true;
    }
    // Runs when the test returns early as well, so later tests in the process see the old TMPDIR.
    ~TempFolderAt() {
      if (!set) return;
      if (before) {
        ::setenv("TMPDIR", before->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
  } temp_folder(*base);

  // Each row makes a copy of a file given the attributes and returns where
  // the copy is, or "" when this machine cannot run it.
  struct Row {
    const char* name;
    std::function<std::string(const vd_test::TempDir& dir)> copy;
  };
  const std::vector<Row> rows = {
      {"offload-copy, verify and evict",
       [](const vd_test::TempDir&) {
         Tiers t;
         give_attributes(t.src("a.bin"));
         t.make_plan();
         EXPECT_TRUE(t.copy().has_value());
         // Checked before the eviction too, so a loss in the copy step shows apart from one later
         // on.
         EXPECT_TRUE(keeps_attributes(t.dst("a.bin")));
         EXPECT_TRUE(t.verify().has_value());
         auto evicted = t.evict(3);
         EXPECT_TRUE(evicted.has_value()) << evicted.error();
         EXPECT_FALSE(exists(t.src("a.bin")));
         // The copy is now the only file that has them.
         return keeps_attributes(t.dst("a.bin")) ? std::string("ok") : std::string("lost");
       }},
      {"offload-rollback copies back",
       [](const vd_test::TempDir&) {
         Tiers t;
         give_attributes(t.src("a.bin"));
         t.make_plan();
         EXPECT_TRUE(t.copy().has_value());
         EXPECT_TRUE(t.verify().has_value());
         // With the source gone and its verified copy on the tier, the rollback has to write the
         // file anew from that copy.
         t.evict_cut_short({0});
         auto rolled = flow::run_offload_rollback(t.journal());
         EXPECT_TRUE(rolled.has_value()) << rolled.error();
         return keeps_attributes(t.src("a.bin")) ? std::string("ok") : std::string("lost");
       }},
      {"quarantine across file systems, and its rollback",
       [](const vd_test::TempDir& dir) {
         auto far = other_file_system(dir.path());
         if (!far) return std::string();
         const std::string source = dir / "src/a";
         write_file(source, "payload");
         give_attributes(source);
         // The source is absolute, so its own leading slash joins it to q: /t/src/a goes to
         // q/t/src/a below the far folder.
         const std::string target = *far / "q" + source;
         execute(sealed_plan({action(ActionType::Quarantine, source, target)}), dir / "j.json");
         EXPECT_TRUE(keeps_attributes(target));
         roll_back(dir / "j.json");
         return keeps_attributes(source) ? std::string("ok") : std::string("lost");
       }},
      {"rollback of a hard link",
       [](const vd_test::TempDir& dir) {
         write_file(dir / "keep", "same");
         write_file(dir / "dup", "same");
         give_attributes(dir / "keep");
         // Both names get the attributes, so whichever inode the link keeps carries them.
         give_attributes(dir / "dup");
         execute(sealed_plan({action(ActionType::Hardlink, dir / "keep", dir / "dup")}), dir / "j.json");
         // Shows the link was really made; otherwise the two files would differ from the start and
         // the inode check after the rollback would prove nothing.
         EXPECT_EQ(exec_test::inode(dir / "keep"), exec_test::inode(dir / "dup"));
         roll_back(dir / "j.json");
         EXPECT_NE(exec_test::inode(dir / "keep"), exec_test::inode(dir / "dup"));
         return keeps_attributes(dir / "dup") ? std::string("ok") : std::string("lost");
       }},
  };
  std::vector<std::string> skipped;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh folder for each row, since two rows write a journal of the same name.
    const vd_test::TempDir dir("vd-attrs", *base);
    const std::string outcome = row.copy(dir);
    if (outcome.empty()) {
      skipped.push_back(row.name);
      continue;
    }
    EXPECT_EQ(outcome, "ok");
  }
  // Reported at the end so that the other rows still run. Only the quarantine row can return an
  // empty outcome, so the first name is the whole list; a failed check still outweighs the skip.
  if (!skipped.empty()) GTEST_SKIP() << "no second file system with user attributes for: " << skipped.front();
}

}  // namespace
