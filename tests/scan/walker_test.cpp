/*
 * Checks how walk_tree reports a real tree of folders, files, a folder link and a fifo, which the
 * fixture lays down anew for each test in the temporary folder. The walk helper turns the
 * visitor's calls into a Seen, and the tests compare that record with what was laid down: order,
 * depth, types and errors. Paths in Seen are relative to the walked root, so the root itself
 * appears as ".". The stop test calls walk_tree directly, since the helper's visitor asks to go on
 * each time.
 */
#include "scan/walker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using scanner::EntryType;

struct Seen {
  std::vector<std::pair<std::string, std::uint32_t>> entries;  // relative path, depth
  std::map<std::string, EntryType> types;
  std::vector<std::string> errors;
};

Seen walk(const fs::path& root, std::optional<std::uint32_t> depth) {
  Seen seen;
  scanner::walk_tree(root, depth, [&](const scanner::WalkEntry* e, const scanner::WalkError* err) {
    if (err) {
      seen.errors.push_back(err->message);
      return true;
    }
    std::string rel = fs::path(e->path).lexically_relative(root).generic_string();
    seen.entries.emplace_back(rel, e->depth);
    seen.types[rel] = e->type;
    return true;
  });
  return seen;
}

class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep apart test processes that run at the same time; a
    // tree left under the same name is removed before the new one is made.
    root_ = fs::temp_directory_path() / ("vd-walk-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "a/b/c");
    std::ofstream(root_ / "a/b/c/file") << "x";
    std::ofstream(root_ / "a/b/file") << "x";
    std::ofstream(root_ / "top") << "x";
    fs::create_directories(root_ / "elsewhere/inner");
    std::ofstream(root_ / "elsewhere/inner/hidden") << "x";
    fs::create_directory_symlink(root_ / "elsewhere/inner", root_ / "a/link");
    ::mkfifo((root_ / "fifo").c_str(), 0600);
  }
  void TearDown() override {
    // The unreadable-folder test takes the owner's rights from a; unless they are given back,
    // remove_all cannot enter it to delete what it holds.
    fs::permissions(root_ / "a", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(WalkerTest, ParentsFirstLinksNotFollowedTypesFromListing) {
  Seen seen = walk(root_, std::nullopt);
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < seen.entries.size(); ++i) position[seen.entries[i].first] = i;
  EXPECT_EQ(seen.entries.front(), (std::pair<std::string, std::uint32_t>{".", 0}));
  EXPECT_LT(position["a"], position["a/b"]);
  EXPECT_LT(position["a/b"], position["a/b/c/file"]);
  EXPECT_EQ(seen.types["a/link"], EntryType::Symlink);
  EXPECT_EQ(seen.types["fifo"], EntryType::Other);
  EXPECT_EQ(seen.types["a/b/c/file"], EntryType::Regular);
  EXPECT_FALSE(position.contains("a/link/hidden"));
  EXPECT_EQ(seen.entries.size(), 12u);  // root, a, a/b, a/b/c, 2 files, top, link, elsewhere, inner, hidden, fifo
  EXPECT_TRUE(seen.errors.empty());
}

TEST_F(WalkerTest, DepthLimitListsButDoesNotEnter) {
  Seen seen = walk(root_, 2);
  std::map<std::string, std::uint32_t> depth(seen.entries.begin(), seen.entries.end());
  // a/b sits at depth 2, the limit itself, so it is reported; its file and c would be at depth 3.
  EXPECT_TRUE(depth.contains("a/b"));
  EXPECT_EQ(depth["a/b"], 2u);
  EXPECT_FALSE(depth.contains("a/b/file"));
  EXPECT_FALSE(depth.contains("a/b/c"));
}

TEST_F(WalkerTest, SymlinkedRootIsFollowed) {
  fs::path link = root_.string() + "-link";
  fs::create_directory_symlink(root_ / "elsewhere", link);
  Seen seen = walk(link, std::nullopt);
  // The link lies beside root_, not in it, so TearDown would miss it; it goes before the checks
  // because a failed ASSERT returns at once.
  fs::remove(link);
  ASSERT_EQ(seen.entries.size(), 3u);
  EXPECT_EQ(seen.types["inner/hidden"], EntryType::Regular);
}

TEST_F(WalkerTest, UnreadableDirectoryIsAnErrorAndTheWalkGoesOn) {
  if (::geteuid() == 0) {
    // Root reads everything; drop to a user without rights is not possible here,
    // so prove the error path with a directory that vanished instead.
    Seen seen = walk(root_ / "missing", std::nullopt);
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_NE(seen.errors[0].find("missing"), std::string::npos);
    return;
  }
  fs::permissions(root_ / "a", fs::perms::owner_all, fs::perm_options::remove);
  Seen seen = walk(root_, std::nullopt);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_TRUE(seen.types.contains("top"));
}

TEST_F(WalkerTest, VisitorStopsTheWalk) {
  int calls = 0;
  // Calls 1 and 2 return true, call 3 returns false (3 < 3 does not hold), and a fourth must not
  // come.
  bool finished = scanner::walk_tree(root_, std::nullopt, [&](auto*, auto*) { return ++calls < 3; });
  EXPECT_FALSE(finished);
  EXPECT_EQ(calls, 3);
}

}  // namespace
