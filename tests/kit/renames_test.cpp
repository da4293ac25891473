/*
 * Tries renames and a removal that must act on the very file looked at earlier, using real files
 * in a temporary folder. The two table tests write the files, record them as LookedFile values,
 * then set a hook that changes the folder just before the rename. Each then compares the outcome
 * with the text left under both names. The hook is set outside any one case, so it must be cleared
 * before the case's locals go.
 */
#include "kit/renames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A name that cannot be opened reads as "(nothing)", so one table column can state either content
// or absence; an empty file would read as "" instead.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(nothing)";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct stat status(const std::string& path) {
  // Zeroed first, so a failed lstat leaves zeros rather than indeterminate fields. A symbolic link
  // is reported as itself, not as its target.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Gives `path` to a new file holding `text` in one rename, as an editor's
// save or `mv -f` does.
void save_over(const std::string& path, const std::string& text) {
  // The new file is made while the old one still exists, so the two cannot share an inode: the
  // name ends up with another file, not the same one rewritten.
  const std::string fresh = path + ".saving";
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the rename.
  std::ofstream(fresh) << text;
  fs::rename(fresh, path);
}

// One folder holding "moving" (the file the program renames) and, for a
// name in use, "held" (the file it was looked at holding).
struct Folder {
  // Declared before fd because fd opens this folder's path; destruction runs the other way, fd
  // first.
  vd_test::TempDir tmp{"vd-renames"};
  kit::UniqueFd fd{::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // The slot carries the bare descriptor number, so the Folder must outlive any use of the slot.
  kit::BeneathSlot slot(const std::string& name) const { return {nullptr, fd.get(), name, {}}; }
  std::string operator/(const std::string& name) const { return tmp / name; }
};

// A failed ASSERT returns from the test at once, so the hook is cleared by a destructor. The hook
// refers to the loop's locals; declaring this after the Folder clears it while they still exist.
struct HookReset {
  ~HookReset() { kit::set_before_name_taken(nullptr); }
};

TEST(Renames, AFreeNameIsTakenOnlyByTheFileLookedAtAndNeverReplaces) {
  struct Case {
    std::string name;
    bool taken;                                   // "to" holds a file before
    std::function<void(const Folder&)> meanwhile;  // in the instant before the rename
    kit::RenameFault fault;                       // kSystem with code 0: it went through
    int code;
    std::string at_from, at_to;                   // what each name holds afterwards
  };
  // In the last row "from" already names another inode when the rename runs: the call reports
  // ESTALE, and "new" is found under "from" again with "to" left empty.
  const std::vector<Case> cases = {
      {"nothing in the way", false, nullptr, kit::RenameFault::kSystem, 0, "(nothing)", "mine"},
      {"the name is taken", true, nullptr, kit::RenameFault::kSystem, EEXIST, "mine", "theirs"},
      {"the name is taken in the instant", false, [](const Folder& f) { save_over(f / "to", "theirs"); },
       kit::RenameFault::kSystem, EEXIST, "mine", "theirs"},
      {"the file moved is replaced in the instant", false, [](const Folder& f) { save_over(f / "from", "new"); },
       kit::RenameFault::kMovedOther, ESTALE, "new", "(nothing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Folder f;
    const HookReset reset;
    std::ofstream(f / "from") << "mine";
    if (c.taken) std::ofstream(f / "to") << "theirs";
    const kit::LookedFile moving = kit::LookedFile::of(status(f / "from"));
    kit::set_before_name_taken([&](const kit::BeneathSlot&, const kit::BeneathSlot&) {
      // A null entry makes an empty std::function, and calling one throws.
      if (c.meanwhile) c.meanwhile(f);
    });
    const auto moved = kit::take_free_name_at(f.slot("from"), f.slot("to"), &moving);
    if (c.code == 0) {
      EXPECT_TRUE(moved.has_value());
    } else {
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error().fault, c.fault);
      EXPECT_EQ(moved.error().code, c.code);
      // Expected of every failing row, EEXIST included: a refused move leaves the file under
      // "from".
      EXPECT_TRUE(moved.error().put_back);
    }
    EXPECT_EQ(read(f / "from"), c.at_from);
    EXPECT_EQ(read(f / "to"), c.at_to);
  }
}

// A name in use is taken only by an exchange, and only from the very file
// looked at there: whatever else came out goes back under its name.
TEST(Renames, ANameInUseIsTakenOnlyFromTheFileLookedAtThere) {
  struct Case {
    std::string name;
    std::function<void(const Folder&)> meanwhile;
    kit::RenameFault fault;
    int code;
    std::string at_from, at_to;
  };
  // Success leaves "old" under "from", as the two names are exchanged. The append keeps the inode
  // but grows the file from 3 to 12 bytes, and still counts as another file. With "to" gone there
  // is nothing to exchange, and the move goes through.
  const std::vector<Case> cases = {
      {"the file looked at", nullptr, kit::RenameFault::kSystem, 0, "old", "mine"},
      {"another file saved at the name", [](const Folder& f) { save_over(f / "to", "theirs"); },
       kit::RenameFault::kTookOther, ESTALE, "mine", "theirs"},
      {"the file looked at, written to since",
       [](const Folder& f) { std::ofstream(f / "to", std::ios::app) << " and more"; }, kit::RenameFault::kTookOther,
       ESTALE, "mine", "old and more"},
      {"the name freed", [](const Folder& f) { fs::remove(f / "to"); }, kit::RenameFault::kSystem, 0, "(nothing)",
       "mine"},
      {"the file moved replaced", [](const Folder& f) { save_over(f / "from", "new"); }, kit::RenameFault::kMovedOther,
       ESTALE, "new", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Folder f;
    const HookReset reset;
    std::ofstream(f / "from") << "mine";
    std::ofstream(f / "to") << "old";
    const kit::LookedFile moving = kit::LookedFile::of(status(f / "from"));
    const kit::LookedFile held = kit::LookedFile::of(status(f / "to"));
    kit::set_before_name_taken([&](const kit::BeneathSlot&, const kit::BeneathSlot&) {
      if (c.meanwhile) c.meanwhile(f);
    });
    const auto moved = kit::take_held_name_at(f.slot("from"), f.slot("to"), held, &moving);
    if (c.code == 0) {
      // The message is built only if the expectation fails, so error() is read only when there is
      // an error.
      EXPECT_TRUE(moved.has_value()) << kit::rename_text(moved.error(), "from", "to");
    } else {
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error().fault, c.fault);
      EXPECT_EQ(moved.error().code, c.code);
      EXPECT_TRUE(moved.error().put_back);
    }
    EXPECT_EQ(read(f / "from"), c.at_from);
    EXPECT_EQ(read(f / "to"), c.at_to);
  }
}

// Removal compares the file now under the name with the record: a replaced file stays, a matching
// one goes, and a second removal reports the name gone instead of failing.
TEST(Renames, WhatCameOutGoesOnlyWhileItIsStillThatFile) {
  const Folder f;
  std::ofstream(f / "old") << "old";
  const kit::LookedFile old = kit::LookedFile::of(status(f / "old"));
  save_over(f / "old", "theirs");
  EXPECT_EQ(kit::remove_looked_at(f.fd.get(), "old", old), kit::Removal::kOther);
  EXPECT_EQ(read(f / "old"), "theirs");
  // A record made by identity() is enough for removal, as one made by of() is for refusal above.
  const kit::LookedFile theirs = kit::LookedFile::identity(status(f / "old"));
  EXPECT_EQ(kit::remove_looked_at(f.fd.get(), "old", theirs), kit::Removal::kRemoved);
  EXPECT_EQ(kit::remove_looked_at(f.fd.get(), "old", theirs), kit::Removal::kGone);
}

}  // namespace
