// A scratch folder for the federation tests: body files, and fake guard
// programs found only where the test put them.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "census/federation.h"
#include "support/temp_dir.h"

namespace federation_test {

namespace fs = std::filesystem;

class FederationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
  }

  std::string file(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // A fake guard: a shell script that records its arguments and runs `body`.
  std::string guard(const std::string& body) {
    const std::string path = file("bin/ostrel", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // Finds nothing but what the test placed in dir_.
  census::federation::GuardSearch search(std::optional<std::string> ostrel_bin = std::nullopt) const {
    return {std::move(ostrel_bin), (dir_ / "bin").string(), (dir_ / "home").string()};
  }

  vd_test::TempDir scratch_{"federation"};
  fs::path dir_ = scratch_.path();
};

inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace federation_test
