#include "cli/command_help.h"

#include "golden.h"
#include "program.h"

#include "cli/command_table.h"
#include "cli/help_text.h"
#include "exec/purge.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace cli {
namespace {

namespace fs = std::filesystem;

class CommandHelp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "work");
    fs::create_directories(base_ / "io");
  }

  // Runs the program with `args` in an empty working folder and an empty
  // HOME; output is caught outside both.
  testing::ProgramRun run_in_empty(std::vector<std::string> args) {
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    std::vector<std::string> env = {"HOME=" + (base_ / "home").string(), "NO_COLOR=1", "PATH=/usr/bin:/bin",
                                    "USER=tester"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path out = base_ / "io" / "out", err = base_ / "io" / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, (base_ / "work").c_str());
    testing::ProgramRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = testing::read_whole_file(out);
    run.err = testing::read_whole_file(err);
    return run;
  }

  bool empty(const fs::path& dir) { return fs::is_empty(dir); }

  const vd_test::TempDir tmp_{"vd-command-help"};
  const fs::path base_ = tmp_.path();
};

TEST_F(CommandHelp, EveryCommandWordHasItsRecord) {
  std::set<std::string> table, records;
  for (const Command& command : command_table()) table.insert(std::string(command.word));
  for (const cli::CommandHelp& help : command_helps()) {
    EXPECT_TRUE(records.insert(std::string(help.word)).second) << "two records for " << help.word;
    EXPECT_TRUE(help.usage.starts_with("usage: vantrel-dorrik " + std::string(help.word))) << help.word;
    EXPECT_FALSE(help.summary.empty()) << help.word;
    EXPECT_TRUE(help.example.starts_with("vantrel-dorrik " + std::string(help.word))) << help.word;
  }
  EXPECT_EQ(records, table);
  EXPECT_EQ(records.size(), 52u);
  // The purge example carries the sentence purge demands.
  EXPECT_NE(find_command_help("purge")->example.find(exec::executor::kPurgeSentence), std::string_view::npos);
}

// Every word answers --help and -h, in first or later position, with its
// own usage on standard output and status 0, and does nothing else: the
// signing key is not made, the guard is not asked, nothing is scanned.
TEST_F(CommandHelp, HelpOnEveryWordPrintsUsageAndTouchesNothing) {
  for (const cli::CommandHelp& help : command_helps()) {
    const std::string word(help.word);
    const std::vector<std::vector<std::string>> asks = {
        {word, "--help"}, {word, "-h"}, {word, "/nonexistent", "--db", "graph.vorn", "--output", "x", "--help"}};
    for (const auto& ask : asks) {
      const testing::ProgramRun r = run_in_empty(ask);
      EXPECT_EQ(r.status, 0) << word << " " << ask.back() << "\n" << r.err;
      EXPECT_TRUE(r.out.starts_with(std::string(help.usage) + "\n")) << word << ":\n" << r.out;
      EXPECT_NE(r.out.find("Example:\n  " + std::string(help.example)), std::string::npos) << word;
      EXPECT_EQ(r.err, "") << word;
      EXPECT_TRUE(empty(base_ / "home")) << word << " wrote into HOME";
      EXPECT_TRUE(empty(base_ / "work")) << word << " wrote into its working folder";
    }
  }
}

TEST_F(CommandHelp, ScanHelpShowsItsWholeUsage) {
  const testing::ProgramRun r = run_in_empty({"scan", "--help"});
  for (const char* option : {"--mode", "--stats", "--report-json", "--report-html", "--fresh", "--pipeline-stage"}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  EXPECT_NE(r.out.find("(default: quick)"), std::string::npos);
}

TEST(HelpAsked, HelpWordCountsUnlessItIsAnOptionsValue) {
  const cli::CommandHelp& export_help = *find_command_help("style-export");
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--out", "x.toml", "-h"}, true},
      {{"--out", "-h"}, false},                         // a file named -h
      {{"--structure-prompt", "--help", "--out", "x"}, false},
      {{"--fresh", "--help"}, true},                    // an unknown word takes no value
      {{"help"}, false},
      {{}, false},
  };
  for (const auto& [args, asked] : cases) {
    EXPECT_EQ(help_asked(export_help, args), asked) << ::testing::PrintToString(args);
  }
}

TEST(UnknownOptions, NamesMistypedOptionsAndSkipsValues) {
  const cli::CommandHelp& scan = *find_command_help("scan");
  EXPECT_EQ(unknown_options(scan, {"/data", "--mdoe", "full", "--db", "g", "--output", "s"}),
            std::vector<std::string>{"--mdoe"});
  EXPECT_EQ(unknown_options(scan, {"/data", "--output", "--weird-name", "--db", "g", "--", "-x"}),
            std::vector<std::string>{});
  EXPECT_EQ(unknown_options(*find_command_help("generate-signing-key"), {"--force", "--out", "k"}),
            (std::vector<std::string>{"--force", "--out"}));
}

TEST_F(CommandHelp, MistypedOptionIsWarnedAndStillIgnored) {
  const testing::ProgramRun r = run_in_empty({"styles", "--jsno"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "warning: unknown option --jsno ignored (see: vantrel-dorrik styles --help)\n");
  EXPECT_NE(r.out.find("media-archive"), std::string::npos);
}

// A command whose act cannot be taken back, or happens as soon as it is
// called, refuses an option it does not know before it reads or writes
// anything: the option may be a mistyped switch that was to hold the act
// back. The nearest option is suggested when there is one.
TEST_F(CommandHelp, MistypedOptionOfACommandThatActsRefusesTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"purge", "--journal", "j.json", "--approved-by", "ana", "--approval-ack", "x", "--ttl-override", "--dryrun"},
       "purge failed: unknown option --dryrun (did you mean --dry-run?); nothing was deleted\n"},
      {{"execute", "--plan", "p.json", "--journal", "j.json", "--approved-by", "ana", "--approval-ack", "x",
        "--dry-run"},
       "execute failed: unknown option --dry-run (see: vantrel-dorrik execute --help); nothing was moved\n"},
      {{"offload-evict", "--plan", "p.json", "--journal", "j.json", "--approved-by", "ana", "--approval-ack", "x",
        "--verifed-count", "3"},
       "offload-evict failed: unknown option --verifed-count (did you mean --verified-count?); nothing was "
       "deleted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const testing::ProgramRun r = run_in_empty(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(empty(base_ / "home"));
    EXPECT_TRUE(empty(base_ / "work"));
  }
}

// The manual is the records' text; VD_WRITE_MANUAL=1 rewrites it.
TEST(Manual, IsGeneratedFromTheRecords) {
  const fs::path path = fs::path(VD_SOURCE_DIR) / "docs" / "man" / "vantrel-dorrik.md";
  const std::string generated = manual_text();
  if (const char* write = std::getenv("VD_WRITE_MANUAL"); write != nullptr && std::string(write) == "1") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << generated;
  }
  EXPECT_EQ(testing::read_whole_file(path), generated)
      << "the manual is out of date: run the cli tests with VD_WRITE_MANUAL=1";
  for (const cli::CommandHelp& help : command_helps()) {
    EXPECT_NE(generated.find("\n## " + std::string(help.word) + "\n"), std::string::npos) << help.word;
  }
}

// Every file the help texts name is in the source tree.
TEST(Manual, EveryPathTheHelpNamesExists) {
  std::string text(kHelpText);
  for (const cli::CommandHelp& help : command_helps()) text += command_help_text(help);
  text += manual_text();
  const std::regex named(R"((?:docs|scripts)/[A-Za-z0-9_./-]*[A-Za-z0-9_]|README\.md)");
  std::set<std::string> paths;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
    paths.insert(it->str());
  }
  EXPECT_TRUE(paths.contains("docs/man/vantrel-dorrik.md"));
  EXPECT_TRUE(paths.contains("scripts/skill_structure_loop.sh"));
  for (const std::string& path : paths) {
    EXPECT_TRUE(fs::exists(fs::path(VD_SOURCE_DIR) / path)) << path;
  }
}

}  // namespace
}  // namespace cli
