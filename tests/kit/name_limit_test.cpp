/*
 * Checks that name limits come from the file system that would hold a path, and that paths are
 * measured against them in bytes.
 */
#include "kit/name_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {

TEST(NameLimit, AskedAtTheNearestExistingFolderAndChecked) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto limits = kit::name_limits((dir / "not/yet/there/file").string());
  EXPECT_EQ(limits.name_max, static_cast<std::size_t>(::pathconf(dir.c_str(), _PC_NAME_MAX)));

  const kit::NameLimits small{10, 32};
  struct Case {
    std::string path;
    std::optional<std::string> problem_part;
  };
  // A name may fill its limit (10 of 10 passes, 11 fails), but a path may not: 16 one-letter parts
  // with their slashes make 32 bytes, refused at 32.
  const std::vector<Case> cases = {
      {"/t/0123456789/f", std::nullopt},
      {"/t/0123456789a/f", "name of 11 bytes"},
      {"/t/abc/0123456789abc", "0123456789abc"},
      {"/t/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o", "path of 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto problem = kit::name_limit_problem(c.path, small);
    ASSERT_EQ(problem.has_value(), c.problem_part.has_value());
    if (problem) {
      EXPECT_NE(problem->find(*c.problem_part), std::string::npos) << *problem;
    }
  }
}

}  // namespace
