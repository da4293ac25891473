#include "exec/fs_ops.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec_fixture.h"
#include "kit/beneath.h"
#include "support/child_process.h"

namespace {

namespace fsops = exec::fsops;
using vd_test::TempDir;

// Each caller reads the refusals of one open in its own words; the errno
// underneath is the same whichever wording, and a refused file leaves the
// status untouched.
TEST(FsOps, OpenRegularWordsEachRefusalAsItsCallerAsks) {
  TempDir dir;
  exec_test::file_link_and_folder(dir.path());
  auto folder = kit::Beneath::open(dir.path().string());
  ASSERT_TRUE(folder.has_value());

  using W = fsops::OpenWording;
  struct Case {
    std::string name;
    W wording;
    int code;
    std::string text;  // after the path
  };
  const std::vector<Case> cases = {
      {"missing", W::kStep, ENOENT, "open {}: No such file or directory"},
      {"missing", W::kAfterPath, ENOENT, "{}: No such file or directory"},
      {"missing", W::kLeftAlone, ENOENT, "IO error reading {}: No such file or directory"},
      {"link", W::kStep, ELOOP, "open {}: Too many levels of symbolic links"},
      {"link", W::kAfterPath, ELOOP, "{}: is a symbolic link"},
      {"link", W::kLeftAlone, ELOOP, "{} is a symbolic link; it is left alone"},
      {"folder", W::kStep, EINVAL, "{} is not a regular file"},
      {"folder", W::kAfterPath, EINVAL, "{}: not a regular file"},
      {"folder", W::kLeftAlone, EINVAL, "{} is not a regular file; it is left alone"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    const std::string expected = fmt::format(fmt::runtime(c.text), path);
    auto slot = folder->slot(path);
    ASSERT_TRUE(slot.has_value()) << path;
    struct stat st {};
    st.st_size = 77;
    auto at = fsops::open_regular_at(*slot, path, {c.wording, &st});
    auto by_path = fsops::open_regular(path, {c.wording, &st});
    for (const auto* opened : {&at, &by_path}) {
      ASSERT_FALSE(opened->has_value()) << expected;
      EXPECT_EQ(opened->error().code, c.code) << expected;
      EXPECT_EQ(opened->error().text, expected);
    }
    EXPECT_EQ(st.st_size, 77) << expected;
  }

  struct stat st {};
  auto file = fsops::open_regular(dir / "a.txt", {W::kLeftAlone, &st});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(st.st_size, 5);
  // The flush of the file system takes the folder's path-only descriptor.
  EXPECT_EQ(fsops::sync_file_system_at(folder->fd()), 0);
  EXPECT_EQ(fsops::sync_file_system_at(-1), EBADF);
}

// A copy whose source no longer holds what it was checked as fails, and
// the failure names the two digests it compared; nothing is left beside
// the destination.
TEST(FsOps, AFailedCopyVerificationNamesTheTwoDigestsItCompared) {
  TempDir dir;
  exec_test::write_file(dir / "from/a.txt", "hello, and a line written since");
  std::filesystem::create_directories(dir.path() / "to");
  auto to = kit::Beneath::open((dir.path() / "to").string());
  ASSERT_TRUE(to.has_value());
  auto slot = to->slot(dir / "to/a.txt");
  ASSERT_TRUE(slot.has_value());
  auto in = fsops::open_regular(dir / "from/a.txt");
  ASSERT_TRUE(in.has_value());
  const std::string checked = exec_test::b3("hello");
  auto copied = fsops::copy_verified_at(in->get(), dir / "from/a.txt", *slot, dir / "to/a.txt", "t", checked);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().code, 0);
  EXPECT_EQ(copied.error().text,
            fmt::format("copy verification failed: {} was checked as {} but held {} when it was copied (it changed "
                        "in between)",
                        dir / "from/a.txt", checked, exec_test::b3("hello, and a line written since")));
  EXPECT_TRUE(exec_test::names_in(dir / "to").empty());
}

// What a file held, written back beside its name when that name is taken
// (a FIFO put there as it went) once the copy that stays changed in the
// last moment: beside the longest name that can be put aside (its name
// aside adds the tag), of characters of several bytes, the name written
// fits the system's limit, is cut between characters, and holds the bytes,
// the file's bits and times with them.
TEST(FsOps, WhatALongNameHeldIsWrittenBackBesideItUnderANameThatFits) {
  TempDir dir;
  const std::string tag = "3fd31c57-a53f-4e30-ba07-2477ddd5d246";
  std::string name;
  while (name.size() + 2 <= NAME_MAX - tag.size() - 6) name += "\xC3\xA9";  // é
  name += "x";
  const std::string going = dir / name;
  const std::string kept = dir / "kept";
  exec_test::write_file(going, "what both hold");
  exec_test::write_file(kept, "what both hold");
  ASSERT_EQ(::chmod(going.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(going.c_str(), &before), 0);
  auto folder = kit::Beneath::open(dir.path().string());
  ASSERT_TRUE(folder.has_value());
  auto going_at = folder->slot(going);
  auto kept_at = folder->slot(kept);
  ASSERT_TRUE(going_at && kept_at);
  auto staying = fsops::StayingCopy::begin(*kept_at, kept);
  auto losing = fsops::LosingName::begin(*going_at, going);
  ASSERT_TRUE(staying && losing);
  fsops::set_before_last_unlink([&](const std::string&) {
    exec_test::write_file(kept, "written in the last moment");
    EXPECT_EQ(::mkfifo(going.c_str(), 0600), 0);
  });
  auto removed = losing->remove(tag, &*staying);
  fsops::set_before_last_unlink(nullptr);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().name_gone && removed.error().staying);
  EXPECT_FALSE(removed.error().back_in_place);
  const std::string where = removed.error().written_back;
  EXPECT_NE(removed.error().text.find("what it held is written back to " + where), std::string::npos)
      << removed.error().text;
  const std::string beside = std::filesystem::path(where).filename().string();
  EXPECT_LE(beside.size(), static_cast<std::size_t>(NAME_MAX));
  EXPECT_TRUE(beside.ends_with(".restored-" + tag)) << beside;
  EXPECT_TRUE(name.starts_with(beside.substr(0, beside.find(".restored-")))) << beside;
  EXPECT_EQ(beside.find(".restored-") % 2, 0u) << "cut within a character: " << beside;
  EXPECT_EQ(exec_test::read_file(where), "what both hold");
  struct stat after {};
  ASSERT_EQ(::stat(where.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  struct stat fifo {};
  EXPECT_TRUE(::lstat(going.c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode)) << "the FIFO is left as it is";
}

// The same for one of two names of a file: its other name still holds
// what it held, and nothing is written beside it (a copy would split the
// names).
TEST(FsOps, WhatAFileOfOtherNamesHeldStaysUnderThem) {
  TempDir dir;
  const std::string going = dir / "a";
  const std::string other = dir / "b";
  const std::string kept = dir / "kept";
  exec_test::write_file(going, "what both hold");
  std::filesystem::create_hard_link(going, other);
  exec_test::write_file(kept, "what both hold");
  auto folder = kit::Beneath::open(dir.path().string());
  ASSERT_TRUE(folder.has_value());
  auto going_at = folder->slot(going);
  auto kept_at = folder->slot(kept);
  ASSERT_TRUE(going_at && kept_at);
  auto staying = fsops::StayingCopy::begin(*kept_at, kept);
  auto losing = fsops::LosingName::begin(*going_at, going);
  ASSERT_TRUE(staying && losing);
  fsops::set_before_last_unlink([&](const std::string&) { exec_test::write_file(kept, "written in the last moment"); });
  auto removed = losing->remove("t", &*staying);
  fsops::set_before_last_unlink(nullptr);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().name_gone && removed.error().staying);
  EXPECT_TRUE(removed.error().written_back.empty());
  EXPECT_NE(removed.error().text.find(going + " lost its name all the same; what it held stays under the 1 other "
                                              "name of its file"),
            std::string::npos)
      << removed.error().text;
  EXPECT_EQ(exec_test::read_file(other), "what both hold");
  EXPECT_EQ(exec_test::names_in(dir.path().string()), (std::vector<std::string>{"b", "kept"}));
}

void append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A file written to between its hash and its move (a line appended by
// open, append, close) is not moved, by a rename within its file system
// nor by a copy onto another, and the refusal names it; one as it was
// hashed is.
TEST(FsOps, AFileIsMovedOnlyAsItWasHashed) {
  TempDir disk;
  TempDir shm("vd-fsops", "/dev/shm");
  struct stat disk_st {
  }, shm_st{};
  const bool other_fs = shm.ok() && ::stat(shm.path().c_str(), &shm_st) == 0 &&
                        ::stat(disk.path().c_str(), &disk_st) == 0 && shm_st.st_dev != disk_st.st_dev;
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "onto another file system" : "within one file system");
    if (across && !other_fs) continue;
    const TempDir& far = across ? shm : disk;
    for (const bool written : {true, false}) {
      const std::string tag = fmt::format("{}-{}", across, written);
      const std::string log = disk / (tag + "/service.log");
      const std::string moved = far / (tag + "/moved/service.log");
      exec_test::write_file(log, "started\n");
      std::filesystem::create_directories(far / (tag + "/moved"));
      struct stat hashed {};
      ASSERT_EQ(::lstat(log.c_str(), &hashed), 0);
      if (written) append(log, "a line\n");
      auto from_root = kit::Beneath::open(disk / tag);
      auto to_root = kit::Beneath::open(far / (tag + "/moved"));
      ASSERT_TRUE(from_root && to_root);
      auto from = from_root->slot(log);
      auto to = to_root->slot(moved);
      ASSERT_TRUE(from && to);
      fsops::OpenWriters writers;
      std::expected<void, fsops::FsError> went;
      if (across) {
        auto copied = fsops::move_across_devices_at(*from, log, *to, moved, "t", exec_test::b3("started\n"), &hashed);
        if (!copied) went = std::unexpected(copied.error());
      } else {
        went = fsops::rename_unheld_at(*from, log, *to, moved, writers, &hashed);
      }
      if (!written) {
        EXPECT_TRUE(went.has_value()) << went.error().text;
        EXPECT_EQ(exec_test::read_file(moved), "started\n");
        continue;
      }
      ASSERT_FALSE(went.has_value());
      EXPECT_EQ(went.error().code, 0);
      EXPECT_EQ(went.error().text, log +
                                       " changed after it was hashed (it held 8 bytes, and holds 15: a file still "
                                       "written to is not moved); it is left in place" +
                                       (across ? " and nothing was copied" : ""));
      EXPECT_EQ(exec_test::read_file(log), "started\na line\n");
      EXPECT_TRUE(std::filesystem::is_empty(far / (tag + "/moved")));
    }
  }
}

// Gives `name` to a file of its own holding `content`, in one step, as a
// rename by another program does.
void give_name_to_another_file(const std::string& name, const std::string& content) {
  exec_test::write_file(name + ".swap", content);
  ASSERT_EQ(::rename((name + ".swap").c_str(), name.c_str()), 0);
}

// A source that cannot lose its name (it changed once renamed aside) stays,
// and the verified copy made for it goes again, but only while the copy's
// name is still the copy: a file another program gave that name in the
// meantime stays byte for byte, and the failure says so. For a copy and for
// a link of a copy made before.
TEST(FsOps, ACopyTakenBackRemovesOnlyTheCopyItMade) {
  for (const bool by_link : {false, true}) {
    SCOPED_TRACE(by_link ? "a link of a copy" : "a copy");
    TempDir dir;
    const std::string from = dir / "from/a.txt";
    const std::string to = dir / "to/a.txt";
    const std::string copy = dir / "to/copy.txt";
    exec_test::write_file(from, "the bytes moved");
    exec_test::write_file(copy, "the bytes moved");
    ASSERT_EQ(::chmod(from.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
    struct stat source_id {}, copy_st{};
    ASSERT_EQ(::lstat(from.c_str(), &source_id), 0);
    ASSERT_EQ(::lstat(copy.c_str(), &copy_st), 0);
    auto from_root = kit::Beneath::open(dir / "from");
    auto to_root = kit::Beneath::open(dir / "to");
    ASSERT_TRUE(from_root && to_root);
    auto from_at = from_root->slot(from);
    auto to_at = to_root->slot(to);
    auto copy_at = to_root->slot(copy);
    ASSERT_TRUE(from_at && to_at && copy_at);
    // Once the source is aside: its times move (so it stays), and the
    // destination's name goes to another file.
    fsops::set_once_aside([&](const std::string&) {
      const std::string aside = fsops::temp_path_beside(from, "t");
      const std::array<struct timespec, 2> times = {timespec{0, UTIME_OMIT}, timespec{1000, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, aside.c_str(), times.data(), 0), 0);
      give_name_to_another_file(to, "another program's file");
    });
    std::optional<fsops::FsError> failed;
    const std::string digest = exec_test::b3("the bytes moved");
    if (by_link) {
      auto moved = fsops::move_by_link_at(*from_at, from, source_id, *copy_at, copy_st, *to_at, to, digest, "t");
      if (!moved) failed = moved.error();
      EXPECT_TRUE(!moved || *moved) << "the link was not made";
    } else {
      auto moved = fsops::move_across_devices_at(*from_at, from, *to_at, to, "t", digest);
      if (!moved) failed = moved.error();
    }
    fsops::set_once_aside(nullptr);
    ASSERT_TRUE(failed.has_value()) << "a source that changed aside lost its name";
    EXPECT_EQ(failed->code, 0);
    EXPECT_EQ(failed->text, from + " changed while it was being copied; it is left in place, and its copy is not "
                                   "removed: " + to + " now holds another file than the copy, which is left as it is");
    EXPECT_EQ(exec_test::read_file(to), "another program's file");
    EXPECT_EQ(exec_test::read_file(from), "the bytes moved");
    EXPECT_EQ(exec_test::read_file(copy), "the bytes moved");
  }
}

// Every rename that takes or leaves a file's name, with another program's
// file saved at that name in the instant before it (after the last look):
// the set-aside of a move across file systems, the set-aside of a removal
// whose copy stays (an eviction, a purge), the exchange of a hard link's
// replacement and the exchange of a hard link's split. That file is back
// at its name with its bytes, the action fails naming it and where the
// file it acted on lies, and nothing is left under a temporary name.
TEST(FsOps, AFileSavedAtTheNameInTheInstantStaysThereAndTheActionSaysWhere) {
  const std::string mine = "the bytes the program read";
  const std::string theirs = "another program's file";
  struct Case {
    std::string name;
    // Runs the action on `at` in `dir` ("at" and "kept" made there, one
    // file when `linked`); what it said, or empty when it went through.
    std::function<std::optional<fsops::FsError>(const TempDir& dir, kit::Beneath& folder)> act;
    bool linked;
    std::string where;  // what the failure says of the file acted on, after the other file
  };
  const auto slot = [](kit::Beneath& folder, const std::string& path) {
    auto at = folder.slot(path);
    EXPECT_TRUE(at.has_value()) << path;
    return *at;
  };
  const std::vector<Case> cases = {
      {"a move across file systems",
       [&](const TempDir& dir, kit::Beneath& folder) -> std::optional<fsops::FsError> {
         std::filesystem::create_directories(dir.path() / "to");
         auto moved = fsops::move_across_devices_at(slot(folder, dir / "at"), dir / "at", slot(folder, dir / "to/at"),
                                                    dir / "to/at", "t", exec_test::b3(mine));
         if (moved) return std::nullopt;
         EXPECT_EQ(exec_test::read_file(dir / "to/at"), mine) << "the verified copy stays";
         return moved.error();
       },
       false, "the file read there before has no name left; its verified copy stays at {dir}/to/at"},
      {"a removal whose copy stays",
       [&](const TempDir& dir, kit::Beneath& folder) -> std::optional<fsops::FsError> {
         auto kept = fsops::StayingCopy::begin(slot(folder, dir / "kept"), dir / "kept");
         auto losing = fsops::LosingName::begin(slot(folder, dir / "at"), dir / "at");
         EXPECT_TRUE(kept && losing);
         if (!kept || !losing) return fsops::FsError{};
         kept->compared_as(exec_test::b3(mine));
         auto removed = losing->remove("t", &*kept);
         return removed ? std::nullopt : std::optional(removed.error());
       },
       false, "the file read there before has no name left, and what it held is in {dir}/kept"},
      {"a hard link's replacement",
       [&](const TempDir& dir, kit::Beneath& folder) -> std::optional<fsops::FsError> {
         auto linked = fsops::replace_with_link_at(slot(folder, dir / "kept"), dir / "kept", slot(folder, dir / "at"),
                                                   dir / "at", "t", nullptr, exec_test::b3(mine));
         return linked ? std::nullopt : std::optional(linked.error());
       },
       false, "the file read there before has no name left, and what it held is in {dir}/kept"},
      {"a hard link's split",
       [&](const TempDir& dir, kit::Beneath& folder) -> std::optional<fsops::FsError> {
         auto losing = fsops::LosingName::begin(slot(folder, dir / "at"), dir / "at");
         EXPECT_TRUE(losing.has_value());
         if (!losing) return fsops::FsError{};
         auto split = losing->give_name_to_copy("t", exec_test::b3(mine));
         return split ? std::nullopt : std::optional(split.error());
       },
       true, "the file read there before keeps its 1 other name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string at = dir / "at";
    const std::string kept = dir / "kept";
    exec_test::write_file(at, mine);
    if (c.linked) {
      std::filesystem::create_hard_link(at, kept);
    } else {
      exec_test::write_file(kept, mine);
    }
    auto folder = kit::Beneath::open(dir.path().string());
    ASSERT_TRUE(folder.has_value());
    fsops::set_after_last_look([&, done = false](const std::string& path) mutable {
      if (done || path != at) return;
      done = true;
      give_name_to_another_file(at, theirs);
    });
    const std::optional<fsops::FsError> failed = c.act(dir, *folder);
    fsops::set_after_last_look(nullptr);
    ASSERT_TRUE(failed.has_value()) << "the action took the other file's name";
    EXPECT_TRUE(failed->replaced) << failed->text;
    EXPECT_FALSE(failed->name_gone) << failed->text;
    EXPECT_NE(failed->text.find(at + " was replaced by another file between the last look at it and"),
              std::string::npos)
        << failed->text;
    EXPECT_NE(failed->text.find("that file is put back under its name"), std::string::npos) << failed->text;
    const std::string where = fmt::format(fmt::runtime(c.where), fmt::arg("dir", dir.path().string()));
    EXPECT_NE(failed->text.find(where), std::string::npos) << failed->text;
    EXPECT_EQ(exec_test::read_file(at), theirs);
    EXPECT_EQ(exec_test::read_file(kept), mine);
    EXPECT_EQ(std::filesystem::hard_link_count(kept), 1u);
    std::vector<std::string> names = {"at", "kept"};
    if (std::filesystem::exists(dir / "to")) names.push_back("to");
    EXPECT_EQ(exec_test::names_in(dir.path().string()), names);
  }
}

// A hard link's split against a program that opens the linked name for
// writing once the split is looked at last, and writes after it: the
// names stay one file, its line is in the file at that name, and the split
// fails naming the program; nothing is left beside it.
TEST(FsOps, AWriterThatOpensTheLinkedNameKeepsTheNamesOneFile) {
  const std::string mine = "the bytes both names hold\n";
  for (const bool after_exchange : {false, true}) {
    SCOPED_TRACE(after_exchange ? "opened once the copy took the name" : "opened right before the copy takes it");
    TempDir dir;
    const std::string at = dir / "b.log";
    const std::string kept = dir / "a.log";
    exec_test::write_file(at, mine);
    std::filesystem::create_hard_link(at, kept);
    auto folder = kit::Beneath::open(dir.path().string());
    ASSERT_TRUE(folder.has_value());
    auto at_slot = folder->slot(at);
    ASSERT_TRUE(at_slot.has_value());
    auto losing = fsops::LosingName::begin(*at_slot, at);
    ASSERT_TRUE(losing.has_value()) << losing.error().text;
    // Opened by the file's other name once the copy has this one: the
    // same file, which the split would take this name from.
    int writer = -1;
    const auto open_writer = [&](const std::string& path) {
      if (writer >= 0 || path != at) return;
      writer = ::open((after_exchange ? kept : at).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    };
    if (after_exchange) {
      fsops::set_once_aside(open_writer);
    } else {
      fsops::set_after_last_look(open_writer);
    }
    auto split = losing->give_name_to_copy("t", exec_test::b3(mine));
    fsops::set_once_aside(nullptr);
    fsops::set_after_last_look(nullptr);
    ASSERT_GE(writer, 0);
    const std::string line = "a line written after the split\n";
    ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(writer);
    ASSERT_FALSE(split.has_value()) << "the names were split under a writer";
    EXPECT_EQ(split.error().code, EBUSY);
    EXPECT_NE(split.error().text.find(at + " was opened for writing by process " + std::to_string(::getpid())),
              std::string::npos)
        << split.error().text;
    EXPECT_NE(split.error().text.find("it is a name of its file again, and its copy is removed"), std::string::npos)
        << split.error().text;
    EXPECT_EQ(exec_test::inode(at), exec_test::inode(kept));
    EXPECT_EQ(exec_test::read_file(at), mine + line);
    EXPECT_EQ(exec_test::names_in(dir.path().string()), (std::vector<std::string>{"a.log", "b.log"}));
  }
}

// A write-back under a lowered file-size limit, in a process of its own
// (whose limits it lowers for good): args are the folder, the file whose
// name goes, its kept copy, and "hard" when the hard limit is lowered too.
// Writes what came of the removal to its standard output.
VD_TEST_CHILD_WORK(fs_ops_write_back_under_size_limit) {
  if (args.size() != 4) return 2;
  const std::string& going = args[1];
  const std::string& kept = args[2];
  const bool hard_too = args[3] == "hard";
  const auto said = [&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t below = 4096;
    const struct rlimit limit { below, hard_too ? below : RLIM_INFINITY };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    auto folder = kit::Beneath::open(args[0]);
    if (!folder) return "no folder";
    auto going_at = folder->slot(going);
    auto kept_at = folder->slot(kept);
    if (!going_at || !kept_at) return "no slots";
    auto staying = fsops::StayingCopy::begin(*kept_at, kept);
    auto losing = fsops::LosingName::begin(*going_at, going);
    if (!staying || !losing) return "not held";
    fsops::set_before_last_unlink([&](const std::string&) { exec_test::write_file(kept, "changed"); });
    auto removed = losing->remove("t", &*staying);
    fsops::set_before_last_unlink(nullptr);
    if (removed) return "removed";
    return fmt::format("{}|{}|{}", removed.error().code, removed.error().back_in_place, removed.error().text);
  }();
  const bool sent = std::fwrite(said.data(), 1, said.size(), stdout) == said.size();
  return std::fflush(stdout) == 0 && sent ? 0 : 1;
}

// The program's own file-size limit never stops a write-back: a soft
// limit below the file's size is raised to the hard one before the file's
// name goes, and what the file held comes back whole when its kept copy
// changes in the last moment; where the hard limit is below the file's
// size too, the file keeps its name, named, and nothing is changed.
TEST(FsOps, AWriteBackIsNotStoppedByTheFileSizeLimit) {
  const std::string held(64 * 1024, 'h');
  for (const bool hard_too : {false, true}) {
    SCOPED_TRACE(hard_too ? "the hard limit below the file's size" : "the soft limit alone below it");
    TempDir dir;
    const std::string going = dir / "going";
    const std::string kept = dir / "kept";
    exec_test::write_file(going, held);
    exec_test::write_file(kept, held);
    TempDir scratch;
    vd_test::ChildSpec work = vd_test::child_work(
        "fs_ops_write_back_under_size_limit", {dir.path().string(), going, kept, hard_too ? "hard" : "soft"});
    work.err = vd_test::ChildStream::descriptor(2);
    const vd_test::ChildRun run = vd_test::run_child(std::move(work), scratch.path(), std::chrono::minutes(2));
    const std::string said = run.end.status == 0 ? run.out
                                                 : fmt::format("child ended: status {}, signal {}{}", run.end.status,
                                                               run.end.signal, run.end.timed_out ? ", timed out" : "");
    if (hard_too) {
      EXPECT_EQ(said, fmt::format("{}|false|{} is not removed: what it holds (65536 bytes) could not be written back "
                                  "whole should {} change as it goes: this process may write no more than 4096 "
                                  "bytes to a file (its file-size limit, raised as far as it may go)",
                                  EFBIG, going, kept));
      EXPECT_EQ(exec_test::read_file(kept), held) << "nothing is looked at past the refusal";
    } else {
      EXPECT_TRUE(said.starts_with("0|true|")) << said;
      EXPECT_NE(said.find("what it held is written back to " + going), std::string::npos) << said;
      EXPECT_EQ(exec_test::read_file(kept), "changed");
    }
    EXPECT_EQ(exec_test::read_file(going), held);
  }
}

}  // namespace
