#include "kit/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

struct Tree {
  const vd_test::TempDir tmp{"vd-beneath"};
  const std::string dir = tmp.path().string();
  Tree() {
    std::filesystem::create_directories(dir + "/root/a");
    std::filesystem::create_directories(dir + "/outside");
    std::ofstream(dir + "/root/a/f") << "f";
    std::ofstream(dir + "/outside/secret") << "s";
    std::filesystem::create_directory_symlink("../outside", dir + "/root/door");
    std::filesystem::create_symlink("../outside/secret", dir + "/root/a/link");
  }
};

TEST(Beneath, WalksNeverLeaveTheRoot) {
  Tree t;
  auto b = kit::Beneath::open(t.dir + "/root");
  ASSERT_TRUE(b.has_value()) << b.error().text;
  struct Case {
    std::string path;
    int code;  // 0: found
  };
  const std::vector<Case> cases = {
      {t.dir + "/root/a/f", 0},
      {t.dir + "/root/door/secret", ELOOP},       // a link on the way
      {t.dir + "/root/a/../../outside/secret", EXDEV},
      {t.dir + "/outside/secret", EXDEV},         // not below the root at all
      {"door/secret", ELOOP},                      // relative to the root
  };
  for (const auto& c : cases) {
    auto st = b->lstat(c.path);
    if (c.code == 0) {
      ASSERT_TRUE(st.has_value()) << c.path << ": " << st.error().text;
      EXPECT_TRUE(st->has_value()) << c.path;
    } else {
      ASSERT_FALSE(st.has_value()) << c.path;
      EXPECT_EQ(st.error().code, c.code) << c.path << ": " << st.error().text;
    }
  }
  // The last name itself is never followed: a link is seen as a link.
  auto link = b->lstat(t.dir + "/root/a/link");
  ASSERT_TRUE(link.has_value() && link->has_value());
  EXPECT_TRUE(S_ISLNK((*link)->st_mode));
}

// A file opened below a folder's descriptor, as the scan opens the files it
// listed: no link on the way or at the end is followed, whichever way the
// kernel resolves the path.
TEST(Beneath, OpensAFileThroughNoLink) {
  Tree t;
  const int root = ::open((t.dir + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  struct Case {
    std::string rel;
    int code;  // 0: opened
  };
  const std::vector<Case> cases = {
      {"a/f", 0}, {"door/secret", ELOOP}, {"a/link", ELOOP}, {"a/../a/f", EXDEV}, {"a/missing", ENOENT}, {"", EISDIR},
  };
  for (const Case& c : cases) {
    errno = 0;
    const int fd = kit::open_file_beneath(root, c.rel, O_RDONLY | O_NONBLOCK);
    if (c.code == 0) {
      ASSERT_GE(fd, 0) << c.rel;
      char byte = 0;
      EXPECT_EQ(::read(fd, &byte, 1), 1);
      EXPECT_EQ(byte, 'f');
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.rel;
      // The component walk reports a link folder on the way as ENOTDIR.
      if (c.code == ELOOP) {
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << c.rel << " " << errno;
      } else {
        EXPECT_EQ(errno, c.code) << c.rel;
      }
    }
  }
  ::close(root);
}

TEST(Beneath, CreatesFoldersRecordsThemAndRemovesThemWhenEmpty) {
  Tree t;
  auto b = kit::Beneath::open(t.dir + "/root");
  ASSERT_TRUE(b.has_value());
  auto missing = b->missing_folders(t.dir + "/root/x/y/file");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, (std::vector<std::string>{t.dir + "/root/x", t.dir + "/root/x/y"}));
  std::vector<std::string> created;
  auto to = b->slot(t.dir + "/root/x/y/file", true, &created);
  ASSERT_TRUE(to.has_value()) << to.error().text;
  EXPECT_EQ(created, *missing);
  auto from = b->slot(t.dir + "/root/a/f");
  ASSERT_TRUE(from.has_value());
  ASSERT_TRUE(kit::rename_noreplace_at(*from, *to).has_value());
  EXPECT_TRUE(std::filesystem::exists(t.dir + "/root/x/y/file"));
  // Never replaces: the way back is refused once the name is taken.
  std::ofstream(t.dir + "/root/a/f") << "new";
  auto back = kit::rename_noreplace_at(*to, *b->slot(t.dir + "/root/a/f"));
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), EEXIST);

  EXPECT_EQ(b->remove_empty_folder(t.dir + "/root/x/y"), false);  // not empty
  std::filesystem::remove(t.dir + "/root/x/y/file");
  EXPECT_EQ(b->remove_empty_folder(t.dir + "/root/x/y"), true);
  EXPECT_EQ(b->remove_empty_folder(t.dir + "/root/x"), true);
  EXPECT_FALSE(std::filesystem::exists(t.dir + "/root/x"));
  // Creating through a link is refused and makes nothing outside.
  auto through = b->slot(t.dir + "/root/door/new/file", true, &created);
  EXPECT_FALSE(through.has_value());
  EXPECT_FALSE(std::filesystem::exists(t.dir + "/outside/new"));
}

// A root is walked from "/" through no link: as written, a link anywhere on
// its path refuses it; resolved once, the place the link leads to is opened.
// Its missing folders are made below the deepest one that exists, which the
// check is shown as opened first: a refusal makes nothing. The seam after
// the check sees the folder the check saw, and a swap there changes nothing
// for what is made below it.
TEST(Beneath, ARootIsOpenedThroughNoLinkAndCheckedBeforeAnythingIsMade) {
  Tree t;
  struct Case {
    std::string root;
    kit::LinksAbove links;
    int code;  // 0: opened
  };
  const std::vector<Case> cases = {
      {t.dir + "/root/a", kit::LinksAbove::kRefused, 0},
      {t.dir + "/root/door", kit::LinksAbove::kRefused, ELOOP},
      {t.dir + "/root/door/../a", kit::LinksAbove::kRefused, 0},  // ".." taken as written
      {t.dir + "/root/door", kit::LinksAbove::kResolvedOnce, 0},
      {t.dir + "/root/a/f", kit::LinksAbove::kRefused, ENOTDIR},
      {t.dir + "/root/none", kit::LinksAbove::kRefused, ENOENT},
  };
  for (const Case& c : cases) {
    kit::RootOpen how;
    how.links = c.links;
    auto b = kit::Beneath::open(c.root, how);
    if (c.code == 0) {
      EXPECT_TRUE(b.has_value()) << c.root << ": " << b.error().text;
    } else {
      ASSERT_FALSE(b.has_value()) << c.root;
      EXPECT_EQ(b.error().code, c.code) << c.root << ": " << b.error().text;
    }
  }
  kit::RootOpen resolved;
  resolved.links = kit::LinksAbove::kResolvedOnce;
  auto opened = kit::Beneath::open(t.dir + "/root/door", resolved);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->lstat("secret")->has_value());

  std::vector<std::string> shown;
  kit::RootOpen refuse;
  refuse.create = true;
  refuse.check = [&](int fd, const std::string& path) -> std::optional<std::string> {
    shown.push_back(path);
    struct stat st {};
    EXPECT_EQ(::fstatat(fd, "f", &st, AT_SYMLINK_NOFOLLOW), 0);
    return "not here";
  };
  auto refused = kit::Beneath::open(t.dir + "/root/a/x/y", refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().refused);
  EXPECT_EQ(refused.error().text, "not here");
  EXPECT_EQ(shown, std::vector<std::string>{t.dir + "/root/a"});
  EXPECT_FALSE(std::filesystem::exists(t.dir + "/root/a/x"));

  // Swapped for a link right after its check: the folders are made in the
  // folder that was checked, never through the link.
  kit::set_after_root_checked([&](const std::string& path) {
    std::filesystem::rename(path, t.dir + "/root/moved");
    std::filesystem::create_directory_symlink(t.dir + "/outside", path);
  });
  std::vector<std::string> created;
  kit::RootOpen make;
  make.create = true;
  make.created = &created;
  auto made = kit::Beneath::open(t.dir + "/root/a/x/y", make);
  kit::set_after_root_checked(nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  EXPECT_EQ(created, (std::vector<std::string>{t.dir + "/root/a/x", t.dir + "/root/a/x/y"}));
  EXPECT_TRUE(std::filesystem::is_directory(t.dir + "/root/moved/x/y"));
  EXPECT_FALSE(std::filesystem::exists(t.dir + "/outside/x"));
}

// Where a path leads: links followed where the kernel would follow them,
// ".." taken from the folder reached, the missing rest kept as a writer
// would make it.
TEST(ResolvedPlace, FollowsLinksAsTheKernelDoes) {
  Tree t;
  const std::string real = std::filesystem::canonical(t.dir).string();
  std::filesystem::create_directory_symlink(real + "/outside", t.dir + "/abs");
  std::filesystem::create_symlink("nowhere/deep", t.dir + "/root/dangling");
  std::filesystem::create_symlink("loop", t.dir + "/loop");
  struct Case {
    std::string path;
    bool follow_last;
    std::string place;  // below `real`
  };
  const std::vector<Case> cases = {
      {t.dir + "/root/a/f", true, "/root/a/f"},
      {t.dir + "/root/door/new/x", true, "/outside/new/x"},     // a relative link on the way
      {t.dir + "/abs/new", true, "/outside/new"},                // an absolute one
      {t.dir + "/root/door/../x", true, "/x"},                   // ".." above the link's target
      {t.dir + "/root/a/../door/x", true, "/outside/x"},         // ".." before a link
      {t.dir + "/root/gone/../door/x", true, "/outside/x"},      // a missing folder climbed out of
      {t.dir + "/root/gone/more/../../door", true, "/outside"},
      {t.dir + "/root/dangling/x", true, "/root/nowhere/deep/x"},  // a link to nothing leads where it names
      {t.dir + "/root/a/link", true, "/root/outside/secret"},  // the link names ../outside from root/a
      {t.dir + "/root/a/link", false, "/root/a/link"},           // the last name kept
      {t.dir + "/root/door", false, "/root/door"},
      {t.dir + "/root/a/f/x", true, "/root/a/f/x"},              // below a file: only a name
      {t.dir + "/loop/x", true, "/loop/x"},                      // a loop ends the following
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::resolved_place(c.path, c.follow_last), real + c.place) << c.path;
  }
  // A relative path is taken from the current folder.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.dir + "/root");
  EXPECT_EQ(kit::resolved_place("door/y"), real + "/outside/y");
  std::filesystem::current_path(cwd);
}

}  // namespace
