// A fresh, empty folder for one test, removed with everything in it when the
// object goes; TempDirTest, a test fixture that holds one. It lies under the system's temporary folder unless another
// base is named: never inside the source checkout, since nothing inside a
// Git working tree is ever planned, routed or watched.
//
// Thread rules: one object is made, used and destroyed by one test; reading
// its path from other threads is safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vd_test {

class TempDir {
 public:
  // {base}/{prefix}-XXXXXX made with mkdtemp; base is the system's temporary
  // folder when empty. Never throws: ok() tells whether the folder was made
  // (a base such as "/dev/shm" may be missing).
  explicit TempDir(std::string_view prefix = "vd-test", const std::filesystem::path& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }

  // The path of `rel` below the folder, as text.
  std::string operator/(std::string_view rel) const;

  // Writes `content` to `rel` below the folder, making its parent folders,
  // and returns the file's path.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view content = "x") const;

 private:
  std::filesystem::path path_;
};

// A fixture with a fresh folder per test, `root_`, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  // Writes `bytes` to `rel` below the folder, making its parents.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view bytes) const {
    return dir_.write(rel, bytes);
  }

  TempDir dir_;
  const std::filesystem::path root_ = dir_.path();
};

}  // namespace vd_test
