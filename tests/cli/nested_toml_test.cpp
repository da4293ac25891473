// A bundle or structure template nested deeper than the TOML reader allows
// is refused with a message naming the depth by every command that reads
// one, before the command makes or changes anything.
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

// Runs the built program with two TOML files nested far too deep and expects a refusal that names
// the file, the limit and the position. A scan and a structure plan come first, because the later
// commands need a graph and a plan that are good in themselves. Each command is then run with each
// file, and a listing of the whole folder, contents included, must stay as it was before the first
// refusal.
TEST(NestedToml, EveryCommandRefusesADocumentNestedTooDeep) {
  const vd_test::TempDir tmp{"nested-toml"};
  const fs::path dir = fs::canonical(tmp.path());
  auto p = [&](const std::string& name) { return (dir / name).string(); };
  auto run = [&](std::vector<std::string> args) { return run_program(dir, std::move(args), {"HOME=" + p("home")}); };
  fs::create_directories(dir / "root");
  std::ofstream(dir / "root/IMG_1.jpg") << std::string(100, 'x');
  std::ofstream(dir / "root/a.txt") << "a";
  ASSERT_EQ(run({"scan", p("root"), "--db", p("g.vorn"), "--output", p("s.md")}).status, 0);
  const ProgramRun planned =
      run({"structure-plan", "--db", p("g.vorn"), "--destination-root", p("root"), "--output", p("plan.json")});
  ASSERT_EQ(planned.status, 0) << planned.err;
  // One table header of 50,000 parts, then a value with 50,000 arrays.
  std::string header = "[t";
  for (int i = 0; i < 50000; ++i) header += ".a";
  std::ofstream(dir / "header.toml") << "id = \"deep\"\n" << header << "]\n";
  std::ofstream(dir / "arrays.toml") << "x = " << std::string(50000, '[') << std::string(50000, ']') << "\n";
  const std::string at_header = "nesting deeper than 128 levels at line 2, column 258";
  const std::string at_arrays = "nesting deeper than 128 levels at line 1, column 133";

  // The outputs named here (g2.vorn, s2.md, j.json) do not exist yet, so a command that opened its
  // output before reading the bundle would show up in the listing.
  const std::vector<std::vector<std::string>> commands = {
      {"scan", p("root"), "--db", p("g2.vorn"), "--output", p("s2.md")},
      {"review", "--db", p("g.vorn")},
      {"simulate", "--plan", p("plan.json")},
      {"execute", "--plan", p("plan.json"), "--journal", p("j.json"), "--approved-by", "me", "--approval-ack", "x"},
  };
  const std::vector<std::vector<std::string>> template_commands = {
      {"suggest", p("root"), "--db", p("g.vorn"), "--output", p("suggested")},
      {"structure-plan", "--db", p("g.vorn"), "--destination-root", p("root"), "--output", p("plan2.json")},
      {"style-export", "--out", p("t.toml")},
      {"once", p("root")},
  };
  auto listing = [&] {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      // Whatever a run puts into program.out or program.err does not count as a change.
      if (name == "program.out" || name == "program.err") continue;
      files.push_back(entry.path().string() + (entry.is_regular_file() ? "=" + read_whole_file(entry.path()) : ""));
    }
    // Directory iteration has no fixed order, so two listings can be compared only once sorted.
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = listing();
  for (const auto& [file, says] : {std::pair{p("header.toml"), at_header}, std::pair{p("arrays.toml"), at_arrays}}) {
    // Each command is copied, since the option added below must not pile up in the shared list
    // when the second file is tried.
    for (std::vector<std::string> command : commands) {
      command.insert(command.end(), {"--bundle", file});
      SCOPED_TRACE(command[0] + " " + file);
      const ProgramRun ran = run(command);
      // Any status above zero will do for a bundle, while the template commands below must exit
      // with exactly 1.
      EXPECT_GT(ran.status, 0);
      EXPECT_NE(ran.err.find("Parse error in " + file + ": " + says), std::string::npos) << ran.err;
      EXPECT_EQ(listing(), before);
    }
    for (std::vector<std::string> command : template_commands) {
      command.insert(command.end(), {"--structure-template", file});
      SCOPED_TRACE(command[0] + " " + file);
      const ProgramRun ran = run(command);
      EXPECT_EQ(ran.status, 1);
      EXPECT_NE(ran.err.find("invalid structure template TOML in " + file + ": " + says), std::string::npos)
          << ran.err;
      EXPECT_EQ(listing(), before);
    }
  }
}

}  // namespace
}  // namespace cli::testing
