// A --db that is no graph database (a folder, a pipe, a file of a few
// bytes, a text) is refused by name and by what it is, by the commands that read the
// graph and by review, which records into it; nothing is made beside it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program.h"
#include "support/temp_dir.h"

namespace cli::testing {
namespace {

namespace fs = std::filesystem;

TEST(DatabaseInput, APathThatIsNoGraphDatabaseIsRefusedSayingWhatItIs) {
  const vd_test::TempDir tmp{"db-input"};
  const fs::path dir = fs::canonical(tmp.path());
  fs::create_directories(dir / "root");
  std::ofstream(dir / "root/a.txt") << "a";

  struct Input {
    std::string name;
    std::string reason;
  };
  fs::create_directory(dir / "folder.vorn");
  ASSERT_EQ(::mkfifo((dir / "pipe.vorn").c_str(), 0600), 0);
  std::ofstream(dir / "short.vorn") << "vorn";
  std::ofstream(dir / "notes.txt") << std::string(5000, 'n');
  const std::vector<Input> inputs = {
      {"folder.vorn", "it is a folder"},
      {"pipe.vorn", "it is not a regular file"},
      {"short.vorn", "it is 4 bytes long, too short to be one"},
      {"notes.txt", "it does not begin with a graph database's header"},
  };
  auto commands = [&](const std::string& db) -> std::vector<std::vector<std::string>> {
    const std::string out = (dir / "out").string();
    return {
        {"photos-census", "--db", db},
        {"stale-report", "--db", db, "--output", out + "/stale.json"},
        {"structure-plan", "--db", db, "--destination-root", (dir / "root").string(), "--output", out + "/p.json"},
        {"suggest", (dir / "root").string(), "--db", db, "--output", out},
        {"review", "--db", db},
        {"review", db},
    };
  };
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.path().filename() != "program.out" && entry.path().filename() != "program.err") {
        names.push_back(entry.path().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  for (const Input& input : inputs) {
    const std::string db = (dir / input.name).string();
    for (const auto& command : commands(db)) {
      SCOPED_TRACE(command[0] + " " + input.name);
      const ProgramRun ran = run_program(dir, command, {"HOME=" + dir.string()});
      EXPECT_EQ(ran.status, 1) << ran.err;
      EXPECT_NE(ran.err.find(db + " is not a graph database: " + input.reason + "\n"), std::string::npos) << ran.err;
      EXPECT_EQ(ran.err.find("refusing to write"), std::string::npos) << ran.err;
      EXPECT_EQ(listing(), before);
    }
  }
}

}  // namespace
}  // namespace cli::testing
