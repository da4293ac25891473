// What route prints for names a file system allows but a terminal or a line
// reader does not expect: a line feed in a name stays on its one line, and
// names at the longest length the file system takes still get a free
// destination that fits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RouteText, OddNamesKeepOneLineAndLongNamesFit) {
  const vd_test::TempDir tmp("vd-route-text");
  const fs::path& base = tmp.path();
  const fs::path root = base / "root";
  fs::create_directories(root / "one");
  fs::create_directories(root / "two");
  std::ofstream(root / "one" / "new\nline.jpg") << "a";
  const std::string long_name = std::string(251, 'L') + ".jpg";
  std::ofstream(root / "one" / long_name) << "b";
  std::ofstream(root / "two" / long_name) << "c";

  auto r = cli::testing::run_program(base, {"route", root.string()}, {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;  // three proposals and the summary
  std::size_t escaped = 0, fitted = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind(root.string() + "/", 0), 0u) << lines[i];
    escaped += lines[i].find("new\\nline.jpg -> ") != std::string::npos ? 1 : 0;
    const std::size_t arrow = lines[i].find(" -> ");
    const std::string destination = lines[i].substr(arrow + 4, lines[i].find(" confidence=") - arrow - 4);
    const std::string name = destination.substr(destination.rfind('/') + 1);
    EXPECT_LE(name.size(), 255u) << name;
    fitted += name.ends_with("-2.jpg") ? 1 : 0;
  }
  EXPECT_EQ(escaped, 1u) << r.out;
  EXPECT_EQ(fitted, 1u) << r.out;
  EXPECT_EQ(lines[3], "route (dry-run): 3 proposal(s), 0 skipped, 0 files moved");
}

}  // namespace
