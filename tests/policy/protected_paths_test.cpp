#include "policy/protected_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
