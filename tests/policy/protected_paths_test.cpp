#include "policy/protected_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/mount_namespace.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Scratch {
  const vd_test::TempDir tmp{"vd-protected"};
  const fs::path root = tmp.path();
  fs::path write(const std::string& rel) const { return tmp.write(rel); }
};

}  // namespace

// Every kind of protected folder, at several depths: everything below it is
// protected, its neighbours are not.
TEST(ProtectedPaths, EverythingBelowAProtectedFolderIsProtected) {
  Scratch s;
  struct Kind {
    std::string folder;  // relative to a depth prefix
    std::string marker;  // what makes it protected, relative to the folder ("" for its name alone)
  };
  const std::vector<Kind> kinds = {
      {"Foo.app", ""},          {"Tool.APP", ""},            {"proj", ".git/config"},
      {"linked", ".git"},  // a ".git" file: a linked working tree
      {"bare/.git", ""},        {"keys/.ssh", ""},
  };
  const std::vector<std::string> depths = {"", "a/", "a/b/c/"};
  policy::SacredPathConfig config;
  config.patterns = {"**/.ssh/**"};
  policy::ProtectedPaths paths = policy::protected_paths(config);
  for (const std::string& depth : depths) {
    for (const Kind& k : kinds) {
      const std::string folder = depth + k.folder;
      if (!k.marker.empty()) s.write(folder + "/" + k.marker);
      const std::vector<std::string> inside = {folder + "/main.py", folder + "/Contents/MacOS/Foo",
                                               folder + "/x/y/z/photo.jpg"};
      for (const std::string& rel : inside) {
        const fs::path file = s.write(rel);
        EXPECT_TRUE(policy::is_protected_path(paths, file.native())) << rel;
      }
      const fs::path neighbour = s.write(depth + "loose/" + k.folder.substr(0, 2) + "-photo.jpg");
      EXPECT_FALSE(policy::is_protected_path(paths, neighbour.native())) << neighbour;
    }
  }
  // The folder itself and the way it is named are protected too.
  EXPECT_TRUE(policy::is_protected_path(paths, (s.root / "a/proj").native()));
  EXPECT_TRUE(policy::is_protected_path(paths, (s.root / "a/proj/").native()));
  EXPECT_TRUE(policy::is_protected_path(paths, (s.root / "a/proj/./sub/../main.py").native()));
  EXPECT_EQ(policy::protecting_path(paths, (s.root / "a/b/c/Foo.app/Contents/MacOS/Foo").native()),
            (s.root / "a/b/c/Foo.app").native());
  EXPECT_EQ(policy::protecting_path(paths, (s.root / "loose.jpg").native()), std::nullopt);
}

// A Git working tree above the folder being looked at protects all of it,
// relative paths included; the answer for a folder is kept once found.
TEST(ProtectedPaths, AGitTreeAboveProtectsAndRelativePathsAreResolved) {
  Scratch s;
  s.write("repo/.git/HEAD");
  const fs::path deep = s.write("repo/sub/deeper/file.txt");
  policy::ProtectedPaths paths = policy::protected_paths();
  EXPECT_EQ(policy::protecting_path(paths, deep.native()), (s.root / "repo").native());

  const fs::path before = fs::current_path();
  fs::current_path(s.root / "repo/sub");
  EXPECT_TRUE(policy::is_protected_path(paths, "deeper/file.txt"));
  fs::current_path(before);

  // Without the marker nothing is protected; the default rules know no
  // sacred patterns.
  const fs::path plain = s.write("plain/.ssh/id");
  policy::ProtectedPaths fresh = policy::protected_paths();
  EXPECT_FALSE(policy::is_protected_path(fresh, plain.native()));
}

// A folder written into is judged as it was opened: a link on its path is
// followed once and the place judged (a sacred folder refuses outputs and
// destinations alike), a Git working tree above it refuses a destination
// but not an output, and a refused folder gets nothing made in it.
TEST(ProtectedPaths, AFolderWrittenIntoIsJudgedAsOpened) {
  Scratch s;
  fs::create_directories(s.root / "home/.ssh");
  fs::create_directories(s.root / "repo/.git");
  fs::create_directories(s.root / "repo/reports");
  fs::create_directories(s.root / "plain");
  fs::create_directory_symlink(s.root / "home/.ssh", s.root / "plain/door");
  policy::ProtectedPaths paths = policy::protected_paths({{"**/.ssh/**"}, {}, {}});
  using W = policy::WrittenFolder;
  struct Case {
    std::string folder;
    W use;
    std::string refusal;  // "" when it opens
  };
  const std::string ssh = (s.root / "home/.ssh").string();
  const std::vector<Case> cases = {
      {"plain", W::kDestination, ""},
      {"plain", W::kOutput, ""},
      {"plain/door/new", W::kOutput,
       "output folder " + (s.root / "plain/door/new").string() + " leads to " + ssh + "/new, which lies in " + ssh +
           ", which is protected (a sacred path); no output is written there"},
      {"plain/door", W::kDestination,
       "destination " + (s.root / "plain/door").string() + " leads to " + ssh +
           ", which is protected (a sacred path, an application bundle or a Git working tree); nothing is planned "
           "or written there"},
      {"repo/reports", W::kOutput, ""},
      {"repo/reports", W::kDestination,
       "destination " + (s.root / "repo/reports").string() + " lies in " + (s.root / "repo").string() +
           ", which is protected (a sacred path, an application bundle or a Git working tree); nothing is planned "
           "or written there"},
  };
  for (const Case& c : cases) {
    const std::string folder = (s.root / c.folder).string();
    kit::RootOpen how;
    how.links = kit::LinksAbove::kResolvedOnce;
    how.create = true;
    auto opened = policy::open_written_folder(paths, folder, c.use, how);
    if (c.refusal.empty()) {
      EXPECT_TRUE(opened.has_value()) << c.folder << ": " << opened.error();
    } else {
      ASSERT_FALSE(opened.has_value()) << c.folder;
      EXPECT_EQ(opened.error(), c.refusal);
    }
  }
  EXPECT_FALSE(fs::exists(s.root / "home/.ssh/new"));
}

// The protected folders at known places are found in the home folder by
// the bundle's literal names, and the judge knows a folder by its device
// and inode whatever path reached it: the home's ".ssh" opened as such.
TEST(ProtectedPaths, AKnownProtectedFolderIsKnownByItsIdentity) {
  Scratch s;
  fs::create_directories(s.root / "home/.ssh/inner");
  const char* before = std::getenv("HOME");
  const std::string saved = before ? before : "";
  ::setenv("HOME", (s.root / "home").c_str(), 1);
  policy::ProtectedPaths paths = policy::protected_paths({{"**/.ssh/**", "**/*.pem"}, {}, {}});
  const auto& known = policy::known_protected_folders(paths);
  if (before) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_FALSE(known.empty());
  EXPECT_EQ(known.front().path, (s.root / "home/.ssh").string());
  // Opened at a path whose words say nothing of it (as a bind mount would
  // show it), the folder below is still judged as lying in ".ssh".
  const int fd = ::open((s.root / "home/.ssh/inner").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto refusal =
      policy::protected_folder(paths, fd, "/elsewhere/b/inner", "/elsewhere/b/inner", policy::WrittenFolder::kOutput);
  ::close(fd);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, "output folder /elsewhere/b/inner leads to " + (s.root / "home/.ssh/inner").string() +
                          ", which lies in " + (s.root / "home/.ssh").string() +
                          ", which is protected (a sacred path); no output is written there");
}

// A bind mount of a folder below a protected one is judged where the folder
// lies in its file system: through the mount that shows the folders above
// it (the root's, or the home's own), else by that place's names and the
// places of the known protected folders there (one hidden under another
// mount too); an ordinary folder so bound opens, whether or not its file
// system is seen elsewhere, and so does one bound over the folder holding
// it (a private temporary folder). A folder that a mount would show but
// another mount hides there cannot be told. An overlay is judged by where
// it writes: its upper folder (one named by no absolute path cannot be
// told).
TEST(ProtectedPaths, ABoundFolderIsJudgedWhereItLiesInItsFileSystem) {
  Scratch s;
  const fs::path r = s.root;
  for (const char* folder : {"home/.gnupg/private-keys",
                             "repo/.git/objects",
                             "repo/src",
                             "plain/sub",
                             "own",
                             "hidden",
                             "keys",
                             "keyhome/.ssh",
                             "bm/K",
                             "bm/O",
                             "bm/S",
                             "bm/P",
                             "bm/T",
                             "bm/U",
                             "bm/V",
                             "bm/W",
                             "keyhome/.gnupg",
                             "bm/Y",
                             "repo2/.git",
                             "repo2/src",
                             "bm/Z",
                             "private/tmp",
                             "ovl/lower",
                             "ovl/up",
                             "ovl/work",
                             "ovl/up2",
                             "ovl/work2",
                             "home/.ssh/up",
                             "home/.ssh/work",
                             "bm/X",
                             "bm/XR",
                             "bm/XP"}) {
    fs::create_directories(r / folder);
  }
  struct Case {
    std::string name;
    std::string bound;  // below bm
    policy::WrittenFolder use;
    std::string refusal;  // what the refusal holds; "" when the folder opens
    std::string folder = {};  // the folder judged, below the scratch; "" for bm/{bound}/q
  };
  using W = policy::WrittenFolder;
  const std::string destination_why = "which is protected (a sacred path, an application bundle or a Git working tree)";
  const std::vector<Case> cases = {
      {"below .gnupg", "K", W::kDestination,
       "leads to " + (r / "home/.gnupg/private-keys/q").string() + ", which lies in " + (r / "home/.gnupg").string() +
           ", " + destination_why},
      {"below .gnupg, an output", "K", W::kOutput, "which lies in " + (r / "home/.gnupg").string()},
      {"the objects of a Git tree, an output", "O", W::kOutput, "which lies in " + (r / "repo/.git").string()},
      {"in a Git tree", "S", W::kDestination,
       "leads to " + (r / "repo/src/q").string() + ", which lies in " + (r / "repo").string() + ", " + destination_why},
      {"in a Git tree, an output", "S", W::kOutput, ""},
      {"an ordinary folder", "P", W::kDestination, ""},
      {"below .ssh on the home's own mount", "T", W::kDestination,
       "leads to " + (r / "own/.ssh/deep/q").string() + ", which lies in " + (r / "own/.ssh").string()},
      {"below .ssh on a file system seen nowhere else", "U", W::kOutput, " lies at /.ssh/deep/q in the file system "},
      {"an ordinary folder on a file system seen nowhere else", "V", W::kDestination, ""},
      {"below a known .ssh on a file system seen nowhere else", "W", W::kDestination,
       "which lies in " + (r / "keyhome/.ssh").string() + ", " + destination_why},
      {
          "below a known .gnupg hidden under another mount",
          "Y",
          W::kDestination,
          " lies at /y/q in the file system ",
      },
      {"below a known .gnupg hidden under another mount, the place", "Y", W::kOutput,
       "which lies in " + (r / "keyhome/.gnupg").string() + ", which is protected"},
      {"in a Git tree hidden under another mount", "Z", W::kDestination,
       "where " + (r / "bm/Z").string() + " lies in its file system cannot be told (it lies at " +
           (r / "repo2/src/q").string() + " in the file system "},
      {"a folder bound over the folder holding it", "", W::kDestination, "", "private/q"},
      {"an overlay whose upper folder lies in .ssh", "X", W::kDestination,
       "leads to " + (r / "home/.ssh/up/q").string() + ", which lies in " + (r / "home/.ssh").string() + ", " +
           destination_why},
      {"an overlay whose upper folder lies in .ssh, an output", "X", W::kOutput,
       "which lies in " + (r / "home/.ssh").string() + ", which is protected (a sacred path)"},
      {"an overlay whose upper folder is named by no absolute path", "XR", W::kDestination,
       "cannot be told (the overlay mounted at " + (r / "bm/XR").string() +
           " names its upper folder ovl/up2, which is no absolute path)"},
      {"an overlay whose upper folder is ordinary", "XP", W::kDestination, ""},
  };
  const std::vector<std::pair<std::string, std::string>> binds = {
      {"home/.gnupg/private-keys", "bm/K"}, {"repo/.git/objects", "bm/O"}, {"repo/src", "bm/S"},
      {"plain/sub", "bm/P"},                {"own/.ssh/deep", "bm/T"},     {"hidden/.ssh/deep", "bm/U"},
      {"hidden/ok/deep", "bm/V"},           {"keys", "keyhome/.ssh"},      {"keys/x", "bm/W"}};
  auto judged = vd_test::in_mount_namespace([&]() -> std::string {
    // The home's own file system at "own"; one seen nowhere once its
    // folders are bound, at "hidden" and at "keys" (a home's ".ssh" is a
    // folder of it).
    for (const char* at : {"own", "hidden", "keys"}) {
      if (::mount("tmpfs", (r / at).c_str(), "tmpfs", 0, "size=1m") != 0) return "no mount";
    }
    for (const char* folder : {"own/.ssh/deep", "hidden/.ssh/deep", "hidden/ok/deep", "keys/x"}) {
      fs::create_directories(r / folder);
    }
    for (const auto& [what, at] : binds) {
      if (::mount((r / what).c_str(), (r / at).c_str(), nullptr, MS_BIND, nullptr) != 0) return "no bind " + at;
    }
    if (::umount2((r / "hidden").c_str(), 0) != 0 || ::umount2((r / "keys").c_str(), 0) != 0) return "no umount";
    // The home's ".ssh" shows the folder bound at bm/W only under a mount
    // that covers it.
    if (::mount("tmpfs", (r / "keyhome/.ssh/x").c_str(), "tmpfs", 0, "size=1m") != 0) return "no cover";
    // The home's ".gnupg", a file system of its own, and a Git tree, each
    // with a folder bound elsewhere and then hidden under another mount.
    if (::mount("tmpfs", (r / "keyhome/.gnupg").c_str(), "tmpfs", 0, "size=1m") != 0) return "no .gnupg";
    fs::create_directories(r / "keyhome/.gnupg/y");
    for (const auto& [what, at] :
         {std::pair{"keyhome/.gnupg/y", "bm/Y"}, std::pair{"repo2/src", "bm/Z"}, std::pair{"private/tmp", "private"}}) {
      if (::mount((r / what).c_str(), (r / at).c_str(), nullptr, MS_BIND, nullptr) != 0)
        return std::string("no bind ") + at;
    }
    for (const char* at : {"keyhome/.gnupg", "repo2"}) {
      if (::mount("tmpfs", (r / at).c_str(), "tmpfs", 0, "size=1m") != 0) return std::string("no cover of ") + at;
    }
    // Overlays: the upper folder in ".ssh", named relative to the folder
    // the mount was made from, and an ordinary one.
    const std::string lower = "lowerdir=" + (r / "ovl/lower").string();
    const std::vector<std::pair<std::string, std::string>> overlays = {
        {"bm/X", lower + ",upperdir=" + (r / "home/.ssh/up").string() + ",workdir=" + (r / "home/.ssh/work").string()},
        {"bm/XR", "lowerdir=ovl/lower,upperdir=ovl/up2,workdir=ovl/work2"},
        {"bm/XP", lower + ",upperdir=" + (r / "ovl/up").string() + ",workdir=" + (r / "ovl/work").string()}};
    if (::chdir(r.c_str()) != 0) return "no chdir";
    for (const auto& [at, options] : overlays) {
      if (::mount("overlay", (r / at).c_str(), "overlay", 0, options.c_str()) != 0) return "no overlay at " + at;
    }
    ::setenv("HOME", (r / "keyhome").c_str(), 1);
    policy::ProtectedPaths paths = policy::protected_paths({{"**/.ssh/**", "**/.gnupg/**", "**/.git/**"}, {}, {}});
    std::string out;
    for (const Case& c : cases) {
      kit::RootOpen how;
      how.links = kit::LinksAbove::kResolvedOnce;
      how.create = true;
      const fs::path folder = c.folder.empty() ? r / "bm" / c.bound / "q" : r / c.folder;
      auto opened = policy::open_written_folder(paths, folder.string(), c.use, how);
      out += c.name + "\t" + (opened ? std::string() : opened.error()) + "\n";
    }
    return out;
  });
  if (!judged) GTEST_SKIP() << "no mount namespace can be made here";
  std::istringstream lines(*judged);
  std::string line;
  std::size_t k = 0;
  for (; std::getline(lines, line) && k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(line.substr(0, line.find('\t')), c.name) << *judged;
    const std::string refusal = line.substr(line.find('\t') + 1);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
      EXPECT_NE(refusal.find((r / "bm" / c.bound / "q").string()), std::string::npos)
          << "names the folder as given: " << refusal;
    }
  }
  EXPECT_EQ(k, cases.size()) << *judged;
  for (const char* refused : {"home/.gnupg/private-keys/q", "repo/.git/objects/q", "repo2/src/q", "home/.ssh/up/q"}) {
    EXPECT_FALSE(fs::exists(r / refused)) << refused;
  }
  for (const char* made : {"plain/sub/q", "private/tmp/q", "ovl/up/q"}) EXPECT_TRUE(fs::exists(r / made)) << made;
}
