#include "kit/beneath.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/mount_namespace.h"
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

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The process's soft limit on file handles, lowered for a test's life.
class FewHandles {
 public:
  explicit FewHandles(rlim_t handles) {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    rlimit lower = before_;
    lower.rlim_cur = std::min(handles, before_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~FewHandles() { ::setrlimit(RLIMIT_NOFILE, &before_); }

 private:
  rlimit before_{};
};

// However many folders a walk reaches, it keeps few of them open: those it
// used last, so a folder it keeps coming back to is not opened again.
TEST(Beneath, KeepsAFewFoldersOpenWhateverItReaches) {
  Tree t;
  const FewHandles few(256);
  const std::size_t limit = kit::folder_cache_limit();
  ASSERT_EQ(limit, 16u);
  EXPECT_EQ(kit::held_folder_limit(), 64u);
  const std::size_t folders = limit * 3;
  for (std::size_t i = 0; i < folders; ++i) {
    std::filesystem::create_directories(t.dir + "/root/many/d" + std::to_string(i));
  }
  auto b = kit::Beneath::open(t.dir + "/root");
  ASSERT_TRUE(b.has_value());
  const std::size_t before = open_descriptors();
  std::weak_ptr<kit::UniqueFd> kept;
  {
    auto often = b->slot(t.dir + "/root/a/f");
    ASSERT_TRUE(often.has_value());
    kept = often->hold;
  }
  for (std::size_t i = 0; i < folders; ++i) {
    ASSERT_TRUE(b->lstat(t.dir + "/root/many/d" + std::to_string(i) + "/f").has_value());
    if (i % (limit / 2) == 0) {
      auto again = b->slot(t.dir + "/root/a/f");
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->hold, kept.lock()) << "a folder used again and again was opened again";
    }
    EXPECT_LE(open_descriptors(), before + limit) << "after " << i + 1 << " folders";
  }
  // A made folder is kept the same way.
  for (std::size_t i = 0; i < folders; ++i) {
    ASSERT_TRUE(b->slot(t.dir + "/root/made/e" + std::to_string(i) + "/f", true).has_value());
  }
  EXPECT_LE(open_descriptors(), before + limit);
}

// What a caller holding slots counts: each folder once, by its descriptor.
TEST(Beneath, HeldFoldersCountEachOpenFolderOnce) {
  Tree t;
  std::filesystem::create_directories(t.dir + "/root/b");
  std::filesystem::create_directories(t.dir + "/root/c");
  auto b = kit::Beneath::open(t.dir + "/root");
  ASSERT_TRUE(b.has_value());
  auto a1 = b->slot("a/f");
  auto a2 = b->slot("a/g");
  auto in_b = b->slot("b/f");
  auto in_c = b->slot("c/f");
  ASSERT_TRUE(a1 && a2 && in_b && in_c);
  kit::HeldFolders held(2);
  EXPECT_TRUE(held.room_for(&*a1, &*a2));
  held.add(&*a1);
  held.add(&*a2);
  EXPECT_EQ(held.size(), 1u);
  EXPECT_TRUE(held.room_for(&*in_b));
  EXPECT_TRUE(held.room_for(&*a2, &*in_b));
  EXPECT_FALSE(held.room_for(&*in_b, &*in_c));
  held.add(&*in_b);
  EXPECT_FALSE(held.room_for(&*in_c));
  EXPECT_TRUE(held.room_for(&*a1, nullptr));
  held.clear();
  EXPECT_TRUE(held.room_for(&*in_b, &*in_c));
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
      {t.dir + "/root/a/../a", kit::LinksAbove::kRefused, 0},
      // A ".." after a link is taken from where the link leads, never from
      // its text: a root taken as written is refused there.
      {t.dir + "/root/door/../a", kit::LinksAbove::kRefused, ELOOP},
      {t.dir + "/root/door/../a", kit::LinksAbove::kResolvedOnce, ENOENT},  // outside/../a
      {t.dir + "/root/a/f/../x", kit::LinksAbove::kResolvedOnce, ENOTDIR},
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
  refuse.check = [&](const kit::CheckedFolder& folder) -> std::optional<std::string> {
    shown.push_back(folder.path);
    EXPECT_FALSE(folder.below);
    struct stat st {};
    EXPECT_EQ(::fstatat(folder.fd, "f", &st, AT_SYMLINK_NOFOLLOW), 0);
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

// Below a checked root, every folder the walk enters or makes on another
// mount than the folder above it is shown to the check as opened (once
// while the same folder is mounted there), whether the mount was there
// before or came the moment the folder was made, for the root's own
// missing folders too; a refusal fails the walk and nothing is made in the
// mounted folder. A walk with no check crosses mounts as it always did.
TEST(Beneath, AFolderOnAnotherMountBelowACheckedRootIsShownToTheCheck) {
  Tree t;
  for (const char* folder : {"/bad", "/good", "/root/a/m", "/root/a/g", "/root/a/t"}) {
    std::filesystem::create_directories(t.dir + folder);
  }
  std::ofstream(t.dir + "/bad/BAD") << "refuse me";
  const std::string root = t.dir + "/root";
  auto report = vd_test::in_mount_namespace([&]() -> std::string {
    std::string out;
    auto bind = [&](const std::string& what, const std::string& at) {
      if (::mount((t.dir + what).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) out += "no bind at " + at + "\n";
    };
    bind("/bad", root + "/a/m");
    bind("/good", root + "/a/g");
    if (::mount("tmpfs", (root + "/a/t").c_str(), "tmpfs", 0, "size=1m") != 0) out += "no tmpfs\n";
    kit::RootOpen how;
    how.check = [&](const kit::CheckedFolder& f) -> std::optional<std::string> {
      out += "shown " + f.path + (f.below ? " below" : "") + "\n";
      struct stat st {};
      if (::fstatat(f.fd, "BAD", &st, 0) == 0) return "refused " + f.path;
      return std::nullopt;
    };
    auto b = kit::Beneath::open(root, how);
    if (!b) return out + b.error().text;
    auto try_slot = [&](const std::string& path) {
      auto slot = b->slot(root + path, true);
      out += path + ": " + (slot ? std::string("ok") : slot.error().text + (slot.error().refused ? " (refused)" : "")) +
             "\n";
    };
    try_slot("/a/m/f");
    try_slot("/a/m/x/f");
    try_slot("/a/g/x/f");
    try_slot("/a/g/y/f");
    try_slot("/a/t/f");
    // Mounted the moment the walk made it.
    kit::set_after_folder_made([&](const std::string& path) {
      if (path == root + "/a/n" || path == root + "/a/p") bind("/bad", path);
    });
    try_slot("/a/n/f");
    auto own = kit::Beneath::open(root + "/a/p/q", [&] {
      kit::RootOpen made = how;
      made.create = true;
      return made;
    }());
    out += "own: " + (own ? std::string("ok") : own.error().text) + "\n";
    kit::set_after_folder_made(nullptr);
    // No check: the walk reaches the mounted folder as before.
    auto free = kit::Beneath::open(root);
    out += "free: " + std::string(free && free->slot(root + "/a/m/BAD") ? "ok" : "failed") + "\n";
    return out;
  });
  if (!report) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(*report, "shown " + root +
                         "\n"
                         "shown " +
                         root +
                         "/a/m below\n"
                         "/a/m/f: refused " +
                         root +
                         "/a/m (refused)\n"
                         "/a/m/x/f: refused " +
                         root +
                         "/a/m (refused)\n"
                         "shown " +
                         root +
                         "/a/g below\n"
                         "/a/g/x/f: ok\n"
                         "/a/g/y/f: ok\n"
                         "shown " +
                         root +
                         "/a/t below\n"
                         "/a/t/f: ok\n"
                         "shown " +
                         root +
                         "/a/n below\n"
                         "/a/n/f: refused " +
                         root +
                         "/a/n (refused)\n"
                         "shown " +
                         root +
                         "/a\n"
                         "shown " +
                         root +
                         "/a/p\n"
                         "own: refused " +
                         root +
                         "/a/p\n"
                         "free: ok\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.dir + "/bad"), {}), 1) << "made in the mounted folder";
  EXPECT_TRUE(std::filesystem::is_directory(t.dir + "/good/x") && std::filesystem::is_directory(t.dir + "/good/y"));
}

// A mount put, while the walk lives, at a folder it already went through
// (a plain folder, or a mount it judged fine, swapped for another) is
// judged when the walk reaches that folder again once it let its
// descriptor go: nothing is made in the folder mounted there.
TEST(Beneath, AMountSwappedInWhileTheWalkLivesIsJudgedWhenReachedAgain) {
  Tree t;
  for (const char* folder : {"/bad", "/good", "/root/plain", "/root/g"}) {
    std::filesystem::create_directories(t.dir + folder);
  }
  std::ofstream(t.dir + "/bad/BAD") << "refuse me";
  const std::string root = t.dir + "/root";
  auto report = vd_test::in_mount_namespace([&]() -> std::string {
    // Few handles, so that the walk keeps few folders open.
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return "no limit";
    rl.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return "no limit";
    std::string out;
    auto bind = [&](const std::string& what, const std::string& at) {
      if (::mount((t.dir + what).c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) out += "no bind at " + at + "\n";
    };
    bind("/good", root + "/g");
    kit::RootOpen how;
    how.check = [&](const kit::CheckedFolder& f) -> std::optional<std::string> {
      out += "shown " + f.path.substr(root.size()) + "\n";
      struct stat st {};
      if (::fstatat(f.fd, "BAD", &st, 0) == 0) return "refused";
      return std::nullopt;
    };
    auto b = kit::Beneath::open(root, how);
    if (!b) return out + b.error().text;
    auto try_slot = [&](const std::string& path) {
      auto slot = b->slot(root + path, true);
      out += path + ": " + (slot ? std::string("ok") : slot.error().text) + "\n";
    };
    try_slot("/plain/f");
    try_slot("/g/f");
    bind("/bad", root + "/plain");
    if (::umount2((root + "/g").c_str(), MNT_DETACH) != 0) out += "no unmount\n";
    bind("/bad", root + "/g");
    try_slot("/plain/f");  // still the folder the walk holds
    for (int i = 0; i < 8; ++i) {
      if (!b->slot(root + "/e" + std::to_string(i) + "/f", true)) out += "no folder e" + std::to_string(i) + "\n";
    }
    try_slot("/plain/f");
    try_slot("/g/f");
    return out;
  });
  if (!report) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(*report,
            "shown \n"
            "/plain/f: ok\n"
            "shown /g\n"
            "/g/f: ok\n"
            "/plain/f: ok\n"
            "shown /plain\n"
            "/plain/f: refused\n"
            "shown /g\n"
            "/g/f: refused\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.dir + "/bad"), {}), 1) << "made in the mounted folder";
}

// Where a path leads: links followed where the kernel would follow them,
// ".." taken from the folder reached, the missing rest kept as a writer
// would make it. What the kernel would refuse is refused, never read as
// text, naming the path as given up to the name that fails; so is a link
// to nothing that is followed, as `mkdir -p` refuses to make folders
// through it.
TEST(ResolvedPlace, FollowsLinksAsTheKernelDoes) {
  Tree t;
  const std::string real = std::filesystem::canonical(t.dir).string();
  std::filesystem::create_directory_symlink(real + "/outside", t.dir + "/abs");
  std::filesystem::create_symlink("nowhere/deep", t.dir + "/root/dangling");
  // A link into a disk that is not mounted: its mount point is a bare folder.
  std::filesystem::create_directory_symlink(real + "/outside/Photos", t.dir + "/unplugged");
  std::filesystem::create_symlink("loop", t.dir + "/loop");
  std::filesystem::create_symlink("a/f", t.dir + "/root/filelink");
  // c1 -> c2 -> ... -> c41 -> outside: 41 links from c1, 40 from c2.
  for (int i = 1; i <= 41; ++i) {
    std::filesystem::create_symlink(i == 41 ? std::string("outside") : "c" + std::to_string(i + 1),
                                    t.dir + "/c" + std::to_string(i));
  }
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
      {t.dir + "/root/dangling", false, "/root/dangling"},       // a link to nothing kept as the last name
      {t.dir + "/root/a/link", false, "/root/a/link"},           // the last name kept
      {t.dir + "/root/door", false, "/root/door"},
      {t.dir + "/root/door/", false, "/outside"},                // but a trailing "/" follows it
      {t.dir + "/root/./a/.", true, "/root/a"},
      {t.dir + "/c2/..", true, ""},                              // 40 links: as many as the kernel follows
      {t.dir + "/loop", false, "/loop"},
  };
  for (const Case& c : cases) {
    auto place = kit::resolved_place(c.path, c.follow_last);
    ASSERT_TRUE(place.has_value()) << c.path << ": " << place.error().text;
    EXPECT_EQ(*place, real + c.place) << c.path;
  }
  EXPECT_EQ(kit::resolved_place("/../..").value_or(""), "/");  // ".." at "/" stays there

  struct Refused {
    std::string path;
    int code;
    std::string part;  // the path as given, up to the name that fails
    std::string why;
  };
  const std::string loops = "is a symbolic link that leads round in a loop, or through more than 40 links";
  const std::string nowhere = "does not exist, so the \"..\" after it leads nowhere";
  const std::string to_nothing =
      ": a symbolic link to nothing is not followed, and nothing is made where it leads (mount the disk it leads "
      "to, put back the folder, or name another place)";
  const std::string dangling = "leads to " + real + "/root/nowhere/deep, which does not exist (nothing is there from " +
                               real + "/root/nowhere on)" + to_nothing;
  const std::vector<Refused> refused = {
      {t.dir + "/loop/..", ELOOP, t.dir + "/loop", loops},
      {t.dir + "/loop/x", ELOOP, t.dir + "/loop", loops},
      {t.dir + "/loop", ELOOP, t.dir + "/loop", loops},
      {t.dir + "/c1/..", ELOOP, t.dir + "/c1", loops},
      {t.dir + "/root/dangling/..", ENOENT, t.dir + "/root/dangling", dangling},
      {t.dir + "/root/dangling/x", ENOENT, t.dir + "/root/dangling", dangling},
      {t.dir + "/root/dangling", ENOENT, t.dir + "/root/dangling", dangling},
      // The link names ../outside from root/a: nothing is there.
      {t.dir + "/root/a/link", ENOENT, t.dir + "/root/a/link",
       "leads to " + real + "/root/outside/secret, which does not exist (nothing is there from " + real +
           "/root/outside on)" + to_nothing},
      {t.dir + "/unplugged/2024/x", ENOENT, t.dir + "/unplugged",
       "leads to " + real + "/outside/Photos, which does not exist" + to_nothing},
      {t.dir + "/root/gone/../door", ENOENT, t.dir + "/root/gone", nowhere},
      {t.dir + "/root/gone/more/../../door", ENOENT, t.dir + "/root/gone", nowhere},
      {t.dir + "/root/filelink/..", ENOTDIR, t.dir + "/root/filelink",
       "leads to " + real + "/root/a/f, which is not a folder"},
      {t.dir + "/root/filelink/", ENOTDIR, t.dir + "/root/filelink",
       "leads to " + real + "/root/a/f, which is not a folder"},
      {t.dir + "/root/a/f/..", ENOTDIR, t.dir + "/root/a/f", "is not a folder"},
      {t.dir + "/root/a/f/x", ENOTDIR, t.dir + "/root/a/f", "is not a folder"},
      {t.dir + "/root/a/f/.", ENOTDIR, t.dir + "/root/a/f", "is not a folder"},
  };
  for (const Refused& c : refused) {
    auto place = kit::resolved_place(c.path);
    ASSERT_FALSE(place.has_value()) << c.path << " -> " << *place;
    EXPECT_EQ(place.error().code, c.code) << c.path;
    EXPECT_TRUE(place.error().unresolved) << c.path;
    EXPECT_EQ(place.error().text, c.path + " cannot be resolved: " + c.part + " " + c.why);
  }

  // A relative path is taken from the current folder, and named as given.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(t.dir + "/root");
  EXPECT_EQ(kit::resolved_place("door/y").value_or(""), real + "/outside/y");
  EXPECT_EQ(kit::resolved_place("../loop/..").error().text,
            "../loop/.. cannot be resolved: ../loop " + loops);
  std::filesystem::current_path(cwd);

  // A root opened through the resolver is refused alike, before anything
  // is made.
  kit::RootOpen make;
  make.links = kit::LinksAbove::kResolvedOnce;
  make.create = true;
  for (const std::string root :
       {t.dir + "/loop/../made", t.dir + "/root/dangling/../made", t.dir + "/root/dangling/made",
        t.dir + "/unplugged/made"}) {
    auto opened = kit::Beneath::open(root, make);
    ASSERT_FALSE(opened.has_value()) << root;
    EXPECT_TRUE(opened.error().unresolved) << opened.error().text;
  }
  EXPECT_FALSE(std::filesystem::exists(t.dir + "/made"));
  EXPECT_FALSE(std::filesystem::exists(t.dir + "/root/made"));
  EXPECT_FALSE(std::filesystem::exists(t.dir + "/root/nowhere"));
  EXPECT_FALSE(std::filesystem::exists(t.dir + "/outside/Photos"));
}

}  // namespace
