// Names of one file moved across file systems by one run stay one file
// there and come back as one file, and nothing the journal says makes two
// files one: a journal that claims an unrelated file is another name, a
// name made another file or written to between the plan and the act, a
// journal of an earlier build without the record, a sparse file of several
// names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec/engine.h"
#include "exec/fs_ops.h"
#include "exec/rollback.h"
#include "exec/simulation.h"
#include "exec_fixture.h"
#include "kit/unique_fd.h"

namespace {

namespace ex = exec::executor;
using exec_test::action;
using exec_test::exists;
using exec_test::inode;
using exec_test::read_file;
using exec_test::sealed_plan;
using exec_test::write_file;
using plan::ActionType;

// The seam of the copy-and-remove routines, set for one scope.
class LastLook {
 public:
  explicit LastLook(std::function<void(const std::string&)> hook) { exec::fsops::set_before_last_look(std::move(hook)); }
  ~LastLook() { exec::fsops::set_before_last_look(nullptr); }
  LastLook(const LastLook&) = delete;
  LastLook& operator=(const LastLook&) = delete;
};

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A disk beside a tmpfs; the test is skipped without one.
class NamesOfOneFile : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat a {}, b {};
    if (!shm_.ok() || ::stat(disk_.path().c_str(), &a) != 0 || ::stat(shm_.path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
      GTEST_SKIP() << "no tmpfs beside the disk";
    }
  }

  std::string src(const std::string& name) const { return disk_ / ("src/" + name); }
  std::string far(const std::string& name) const { return shm_ / "q" + src(name); }
  std::string journal() const { return disk_ / "j.json"; }

  // The names, the first one written and the others linked to it.
  void one_file(const std::vector<std::string>& names, const std::string& content) const {
    write_file(src(names.front()), content);
    for (std::size_t k = 1; k < names.size(); ++k) {
      std::filesystem::create_directories(std::filesystem::path(src(names[k])).parent_path());
      std::filesystem::create_hard_link(src(names.front()), src(names[k]));
    }
  }

  // Quarantines the names onto the tmpfs; the run's failures, if any.
  std::string quarantine(const std::vector<std::string>& names) const {
    std::vector<plan::PlannedAction> actions;
    for (const auto& n : names) actions.push_back(action(ActionType::Quarantine, src(n), far(n)));
    exec_test::RecordingSink sink;
    auto ran = ex::execute_approved_plan(exec_test::approve(sealed_plan(actions)), journal(), {}, sink, std::nullopt);
    if (ran) return "";
    std::string text = ran.error().display();
    for (const auto& line : ran.error().failures) text += "\n" + line;
    return text;
  }

  std::expected<ex::RollbackSummary, ex::RollbackError> roll_back() const {
    exec_test::RecordingSink sink;
    return ex::rollback_journal(journal(), sink);
  }

  vd_test::TempDir disk_{"vd-names"};
  vd_test::TempDir shm_{"vd-names", "/dev/shm"};
};

// The journal is edited to claim that a file with the same content, but
// another file, was a name of the others: the far side shows it is not,
// and it comes back as a file of its own.
TEST_F(NamesOfOneFile, AJournalClaimingAnotherFileIsANameLinksNothing) {
  write_file(src("x"), "same bytes");
  one_file({"a", "b"}, "same bytes");
  ASSERT_EQ(quarantine({"x", "a", "b"}), "");
  ASSERT_EQ(inode(far("a")), inode(far("b")));
  ASSERT_NE(inode(far("x")), inode(far("a")));
  auto entries = ex::read_journal(journal());
  ASSERT_TRUE(entries.has_value());
  ASSERT_TRUE((*entries)[1].source_inode.has_value());
  (*entries)[0].source_device = (*entries)[1].source_device;
  (*entries)[0].source_inode = (*entries)[1].source_inode;
  ASSERT_TRUE(ex::write_journal(journal(), *entries).has_value());

  auto rolled = roll_back();
  ASSERT_TRUE(rolled.has_value()) << rolled.error().display();
  EXPECT_EQ(rolled->restored, 3u);
  EXPECT_EQ(inode(src("a")), inode(src("b")));
  EXPECT_NE(inode(src("x")), inode(src("a")));
  EXPECT_EQ(status_of(src("x")).st_nlink, 1u);
  EXPECT_EQ(read_file(src("x")), "same bytes");
}

// A journal of an earlier build records no names of one file: each name
// comes back as a copy of its own, nothing is lost.
TEST_F(NamesOfOneFile, AJournalWithoutTheRecordBringsEachNameBackAsACopy) {
  one_file({"a", "b", "sub/c"}, "three names");
  ASSERT_EQ(quarantine({"a", "b", "sub/c"}), "");
  auto entries = ex::read_journal(journal());
  ASSERT_TRUE(entries.has_value());
  for (auto& e : *entries) {
    ASSERT_TRUE(e.source_inode.has_value());
    e.source_device.reset();
    e.source_inode.reset();
  }
  ASSERT_TRUE(ex::write_journal(journal(), *entries).has_value());
  ASSERT_EQ(read_file(journal()).find("source_inode"), std::string::npos);
  auto rolled = roll_back();
  ASSERT_TRUE(rolled.has_value()) << rolled.error().display();
  EXPECT_EQ(rolled->restored, 3u);
  for (const char* n : {"a", "b", "sub/c"}) EXPECT_EQ(read_file(src(n)), "three names") << n;
}

// A name made another file between the plan and the act is moved as the
// file it now is; the others stay one file, there and back.
TEST_F(NamesOfOneFile, ANameMadeAnotherFileBeforeTheActMovesAsItsOwnFile) {
  one_file({"a", "b", "c"}, "the shared content");
  std::filesystem::remove(src("b"));
  write_file(src("b"), "a file of its own");
  ASSERT_EQ(quarantine({"a", "b", "c"}), "");
  EXPECT_EQ(inode(far("a")), inode(far("c")));
  EXPECT_NE(inode(far("b")), inode(far("a")));
  EXPECT_EQ(read_file(far("b")), "a file of its own");
  auto rolled = roll_back();
  ASSERT_TRUE(rolled.has_value()) << rolled.error().display();
  EXPECT_EQ(inode(src("a")), inode(src("c")));
  EXPECT_NE(inode(src("b")), inode(src("a")));
  EXPECT_EQ(read_file(src("b")), "a file of its own");
  EXPECT_EQ(read_file(src("c")), "the shared content");
}

// The file is written to through another name right before a later name's
// source goes: that name's link is taken back and it stays, with what was
// written; the name after it is copied, and refused, as it no longer holds
// what was hashed. The first name's copy holds what it held when it went.
TEST_F(NamesOfOneFile, AWriteWhileANameIsLinkedLeavesItInPlace) {
  one_file({"a", "b", "c"}, "before");
  std::string error;
  {
    LastLook look([&](const std::string& path) {
      if (path == src("b")) std::ofstream(src("c"), std::ios::app) << " and after";
    });
    error = quarantine({"a", "b", "c"});
  }
  EXPECT_NE(error.find(src("b") + " changed while it was being copied; it is left in place and its copy removed"),
            std::string::npos)
      << error;
  EXPECT_EQ(read_file(far("a")), "before");
  for (const char* n : {"b", "c"}) {
    EXPECT_EQ(read_file(src(n)), "before and after") << n;
    EXPECT_FALSE(exists(far(n))) << n;
  }
  EXPECT_EQ(inode(src("b")), inode(src("c")));
  EXPECT_EQ(status_of(far("a")).st_nlink, 1u);
}

// A file with a name the plan does not move (a backup tool's hard link
// outside the scanned folder) is not copied to another file system, which
// would make its names two files: its action fails alone, saying so, and
// simulate says the same; the names stay one file, and the plan's other
// files move.
TEST_F(NamesOfOneFile, ANameThePlanDoesNotMoveKeepsItsFileFromAnotherFileSystem) {
  one_file({"a"}, "kept by a backup tool too");
  const std::string outside = disk_ / "backup/a";
  std::filesystem::create_directories(disk_ / "backup");
  std::filesystem::create_hard_link(src("a"), outside);
  write_file(src("x"), "a file of one name");
  const auto p = sealed_plan({action(ActionType::Quarantine, src("a"), far("a")),
                              action(ActionType::Quarantine, src("x"), far("x"))});
  const std::string says = src("a") + " has 1 other names this plan does not move; moving it to another file system "
                                      "would split them";
  const ex::SimulationResult simulated = ex::simulate_plan(p, {});
  EXPECT_FALSE(simulated.would_succeed);
  EXPECT_NE(ex::simulation_issue_lines(simulated, p).find(says), std::string::npos)
      << ex::simulation_issue_lines(simulated, p);

  exec_test::RecordingSink sink;
  auto ran = ex::execute_approved_plan(exec_test::approve(p), journal(), {}, sink, std::nullopt);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind, ex::ExecutionErrorKind::CompletedWithFailures);
  EXPECT_EQ(ran.error().failed, 1u);
  ASSERT_EQ(ran.error().failures.size(), 1u);
  EXPECT_NE(ran.error().failures.front().find(says), std::string::npos) << ran.error().failures.front();
  EXPECT_EQ(inode(src("a")), inode(outside));
  EXPECT_EQ(status_of(src("a")).st_nlink, 2u);
  EXPECT_FALSE(exists(far("a")));
  EXPECT_EQ(read_file(far("x")), "a file of one name");
}

// A name prepared after another name of its file had gone (in a later
// batch of the run) recorded fewer names than its file has on the far side:
// that is no other run's link, and the names come back as one file.
TEST_F(NamesOfOneFile, ANameThatFoundFewerNamesComesBackWithTheOthers) {
  one_file({"a", "b"}, "two names, one file");
  ASSERT_EQ(quarantine({"a", "b"}), "");
  ASSERT_EQ(inode(far("a")), inode(far("b")));
  auto entries = ex::read_journal(journal());
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ((*entries)[1].source_links, std::optional<std::uint64_t>(2));
  (*entries)[1].source_links = 1;
  ASSERT_TRUE(ex::write_journal(journal(), *entries).has_value());

  auto rolled = roll_back();
  ASSERT_TRUE(rolled.has_value()) << rolled.error().display();
  EXPECT_EQ(rolled->restored, 2u);
  EXPECT_EQ(inode(src("a")), inode(src("b")));
  EXPECT_EQ(read_file(src("a")), "two names, one file");
}

// A sparse image of two names: one file of the blocks it held on the far
// side, and again when it is back.
TEST_F(NamesOfOneFile, ASparseFileOfTwoNamesKeepsItsHolesAndItsNames) {
  {
    std::filesystem::create_directories(disk_ / "src");
    kit::UniqueFd fd(::open(src("disk.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    const std::string data(50000, 'd');
    ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), 3 << 20), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(::ftruncate(fd.get(), 32 << 20), 0);
  }
  std::filesystem::create_hard_link(src("disk.img"), src("copy of disk.img"));
  const std::uint64_t held = static_cast<std::uint64_t>(status_of(src("disk.img")).st_blocks) * 512;
  const std::string content = read_file(src("disk.img"));
  const std::uint64_t slack = 3 * 4096;
  ASSERT_EQ(quarantine({"disk.img", "copy of disk.img"}), "");
  const struct stat there = status_of(far("disk.img"));
  EXPECT_EQ(inode(far("copy of disk.img")), there.st_ino);
  EXPECT_LE(static_cast<std::uint64_t>(there.st_blocks) * 512, held + slack);
  auto rolled = roll_back();
  ASSERT_TRUE(rolled.has_value()) << rolled.error().display();
  const struct stat back = status_of(src("disk.img"));
  EXPECT_EQ(inode(src("copy of disk.img")), back.st_ino);
  EXPECT_EQ(back.st_nlink, 2u);
  EXPECT_EQ(back.st_size, 32 << 20);
  EXPECT_LE(static_cast<std::uint64_t>(back.st_blocks) * 512, held + slack);
  EXPECT_TRUE(read_file(src("copy of disk.img")) == content);
}

}  // namespace
