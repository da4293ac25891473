// A test fixture with a fresh scratch directory per test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace scan_test {

class ScratchDirTest : public ::testing::Test {
 protected:
  // Writes `bytes` to `rel` below the scratch directory, making its parents.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& bytes) {
    return dir_.write(rel, bytes);
  }

  vd_test::TempDir dir_{"vd-scan-scratch"};
  const std::filesystem::path root_ = dir_.path();
};

}  // namespace scan_test
