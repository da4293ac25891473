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
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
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

// The exit codes a help record lists, by code: "0 ok; 1 usage (...); 2 the
// scan failed" gives {0: "ok", 1: "usage (...)", 2: "the scan failed"}.
std::map<int, std::string> documented_exits(std::string_view text) {
  std::map<int, std::string> codes;
  const std::string whole(text);
  const std::regex entry(R"((?:^|; )(\d+) )");
  std::vector<std::pair<int, std::size_t>> starts;  // code, where its meaning begins
  std::vector<std::size_t> ends;
  for (auto it = std::sregex_iterator(whole.begin(), whole.end(), entry); it != std::sregex_iterator(); ++it) {
    if (!starts.empty()) ends.push_back(static_cast<std::size_t>(it->position(0)));
    starts.emplace_back(std::stoi((*it)[1]), static_cast<std::size_t>(it->position(0) + it->length(0)));
  }
  ends.push_back(whole.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    codes[starts[i].first] = whole.substr(starts[i].second, ends[i] - starts[i].second);
  }
  return codes;
}

TEST(DocumentedExits, ReadsEachCodeAndItsMeaning) {
  EXPECT_EQ(documented_exits("0 ok; 1 usage (a missing option); 2 the scan failed or was cancelled."),
            (std::map<int, std::string>{{0, "ok"}, {1, "usage (a missing option)"},
                                        {2, "the scan failed or was cancelled."}}));
}

// Every command word fails in the ways its help documents: for each, one or
// more bad command lines (a required input missing, a malformed value, a
// file that is not there, an option it does not know) and the status that
// must be one the help lists for that failure. An option a command does not
// know is ignored with a warning (the rest of the command line then
// decides) or refused as usage.
TEST_F(CommandHelp, EveryWordFailsWithAStatusItsHelpLists) {
  enum class Kind { Usage, Failed, UnknownOption };
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string meaning = "";  // Failed: a word the documented meaning holds ("fail" when empty)
  };
  std::map<std::string, std::vector<Case>> cases;
  for (const cli::CommandHelp& help : command_helps()) {
    const std::string word(help.word);
    cases[word].push_back({{word, "--no-such-option"}, Kind::UnknownOption});
    // Without arguments, every word with a required input is a usage failure.
    const bool needs_input = help.usage.find('<') != std::string_view::npos ||
                             std::ranges::any_of(help.options, [](const OptionHelp& o) {
                               return o.default_text == "required";
                             });
    if (needs_input) cases[word].push_back({{word}, Kind::Usage});
  }
  cases["scan"].push_back({{"scan", "/", "--output", "s.md", "--db", "g.vorn", "--preset", "foo"}, Kind::Usage});
  cases["scan"].push_back({{"scan", "/no/such/root", "--output", "s.md", "--db", "g.vorn"}, Kind::Failed});
  cases["suggest"].push_back({{"suggest", "/", "--db", "/no/such/g.vorn", "--output", "o"}, Kind::Failed, "missing"});
  cases["once"].push_back({{"once", "/", "--mode", "fast"}, Kind::Usage});
  cases["rollback"].push_back({{"rollback", "/no/such/journal.json"}, Kind::Failed});
  cases["route"].push_back({{"route", "/no/such/root"}, Kind::Failed});
  cases["purge"].push_back(
      {{"purge", "--journal", "j.json", "--approved-by", "a", "--approval-ack", "x", "--ttl-days", "abc"}, Kind::Failed});
  cases["watch"].push_back({{"watch", "/no/such/root", "--once"}, Kind::Failed});
  cases["simulate"].push_back({{"simulate", "--plan", "/no/such/plan.json"}, Kind::Failed, "refused"});
  // The second key is refused: one key per machine.
  cases["generate-signing-key"].push_back({{"generate-signing-key"}, Kind::Failed});
  cases["generate-signing-key"].push_back({{"generate-signing-key"}, Kind::Failed});

  for (const cli::CommandHelp& help : command_helps()) {
    const std::string word(help.word);
    const std::map<int, std::string> exits = documented_exits(help.exit_codes);
    ASSERT_TRUE(exits.contains(0)) << word << ": " << help.exit_codes;
    const auto& word_cases = cases[word];
    for (std::size_t k = 0; k < word_cases.size(); ++k) {
      const Case& c = word_cases[k];
      const testing::ProgramRun r = run_in_empty(c.args);
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      if (word == "generate-signing-key" && k + 1 < word_cases.size()) continue;  // makes the key
      ASSERT_TRUE(exits.contains(r.status)) << line << "exits " << r.status << ", not listed in: " << help.exit_codes
                                            << "\n" << r.err;
      // An option ignored with its warning leaves the rest of the command
      // line to decide; one refused is a usage failure.
      if (c.kind == Kind::UnknownOption &&
          r.err.find("warning: unknown option --no-such-option ignored") != std::string::npos) {
        continue;
      }
      const std::string& meaning = exits.at(r.status);
      EXPECT_NE(r.status, 0) << line << r.err;
      const auto holds = [&](std::string_view text) { return meaning.find(text) != std::string::npos; };
      if (c.kind == Kind::Failed) {
        EXPECT_TRUE(holds(c.meaning.empty() ? "fail" : c.meaning)) << line << "exits " << r.status << " (" << meaning
                                                                    << ")\n" << r.err;
      } else {
        EXPECT_TRUE(holds("usage") || holds("failure")) << line << "exits " << r.status << " (" << meaning << ")\n"
                                                        << r.err;
      }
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
