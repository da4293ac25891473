#include "kit/dir_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "kit/unique_fd.h"
#include "support/temp_dir.h"

namespace {

// A folder is flushed by path or through any descriptor of it, a path-only
// one included; what is not a folder gives the errno of the open.
TEST(DirSync, FlushesAFolderAndNamesWhyNot) {
  const vd_test::TempDir tmp("vd-dir-sync");
  const std::string file = tmp.write("file").string();
  const struct {
    std::string path;
    int expected;
  } cases[] = {
      {tmp.path().string(), 0},
      {"", 0},  // the working folder
      {tmp / "missing", ENOENT},
      {file, ENOTDIR},
  };
  for (const auto& c : cases) EXPECT_EQ(kit::sync_dir(c.path), c.expected) << c.path;

  const kit::UniqueFd path_only(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(path_only);
  EXPECT_EQ(kit::sync_dir_at(path_only.get()), 0);
  const kit::UniqueFd of_file(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(of_file);
  EXPECT_EQ(kit::sync_dir_at(of_file.get()), ENOTDIR);
  EXPECT_EQ(kit::sync_dir_at(-1), EBADF);
}

}  // namespace
