#include "policy/protected_paths.h"

#include <gtest/gtest.h>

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
