/*
 * Checks that hashing a file by path gives the digest of its bytes, and that a missing path, a
 * symbolic link or a folder gives a worded error instead.
 */
#include "exec/file_digest.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "exec_fixture.h"

namespace {

using vd_test::TempDir;

TEST(FileDigest, HashesRegularFilesAndKeepsTheReadErrorText) {
  TempDir dir;
  exec_test::file_link_and_folder(dir.path());

  EXPECT_EQ(exec::fsops::file_digest(dir / "a.txt").value(), exec_test::b3("hello"));

  struct Case {
    std::string path;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {dir / "missing", "No such file or directory"},
      {dir / "link", "Too many levels of symbolic links"},  // a final link is never followed
      {dir / "folder", "not a regular file"},
  };
  // A case that yields a digest ends the test at the ASSERT, so error() is not read from a result
  // that holds none.
  for (const auto& c : cases) {
    auto digest = exec::fsops::file_digest(c.path);
    ASSERT_FALSE(digest.has_value()) << c.path;
    EXPECT_EQ(digest.error().text(), "IO error reading " + c.path + ": " + c.detail);
    EXPECT_EQ(digest.error().cause.path, c.path);  // the lower error is kept whole
  }
}

}  // namespace
