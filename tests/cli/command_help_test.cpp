#include "cli/command_help.h"

#include "golden.h"
#include "program.h"

#include "capture.h"

#include "cli/app.h"
#include "cli/arguments.h"
#include "cli/command_table.h"
#include "cli/help_text.h"
#include "exec/purge.h"
#include "support/temp_dir.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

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

// Spelt like an option: a dash, or a typographic dash, first.
bool option_like_word(const std::string& word) { return word.starts_with("-") || word.starts_with("\xE2\x80"); }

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
    testing::SpawnPlace place;
    place.folder = base_ / "work";
    return testing::run_binary(
        base_ / "io", std::move(args),
        {"HOME=" + (base_ / "home").string(), "NO_COLOR=1", "PATH=/usr/bin:/bin", "USER=tester"}, place);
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

// Every word answers --help and -h, in first or later position, and "help"
// as its first argument, with its own usage on standard output and status 0, and does nothing else: the
// signing key is not made, the guard is not asked, nothing is scanned.
TEST_F(CommandHelp, HelpOnEveryWordPrintsUsageAndTouchesNothing) {
  for (const cli::CommandHelp& help : command_helps()) {
    const std::string word(help.word);
    const std::vector<std::vector<std::string>> asks = {
        {word, "--help"}, {word, "-h"}, {word, "help"},
        {word, "/nonexistent", "--db", "graph.vorn", "--output", "x", "--help"}};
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

TEST(HelpAsked, HelpWordCountsAnywhereAndHelpFirst) {
  const cli::CommandHelp& export_help = *find_command_help("style-export");
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--out", "x.toml", "-h"}, true},
      {{"--out", "-h"}, true},  // where a value goes, it still asks for help
      {{"--structure-prompt", "--help", "--out", "x"}, true},
      {{"--fresh", "--help"}, true},
      {{"help"}, true},
      {{"help", "--out", "x"}, true},
      {{"--out", "help"}, false},  // "help" counts only first
      {{"--HELP"}, false},
      {{}, false},
  };
  for (const auto& [args, asked] : cases) {
    EXPECT_EQ(help_asked(export_help, args), asked) << ::testing::PrintToString(args);
  }
}

// Every command word refuses a word it does not take before it reads or
// writes anything: an unknown option, the short, single-dash and
// typographic-dash spellings of an option, and a bare word past its
// positionals. The refusal names the word, prints the usage, and suggests
// --dry-run where the command has it.
TEST_F(CommandHelp, EveryCommandRefusesAWordItDoesNotTake) {
  const std::string long_dash = "\xE2\x80\x94" "dry-run";
  const std::vector<std::string> words = {"--x", "-n", long_dash, "-dry-run", "dry-run"};
  for (const cli::CommandHelp& help : command_helps()) {
    const Command* command = find_command(help.word);
    ASSERT_NE(command, nullptr) << help.word;
    const bool has_dry_run = find_option(help, "--dry-run") != nullptr;
    for (const std::string& word : words) {
      SCOPED_TRACE(std::string(help.word) + " " + word);
      std::vector<std::string> args = {std::string(help.word)};
      for (std::size_t k = 0; k < help.positionals.size(); ++k) args.push_back("p" + std::to_string(k));
      args.push_back(word);
      const testing::ProgramRun r = run_in_empty(args);
      EXPECT_EQ(r.status, 1);
      const std::string what = option_like_word(word) ? "unknown option " : "unexpected argument ";
      EXPECT_TRUE(r.err.starts_with(fmt::format("{} failed: {}{} (", command->failure_word, what, word))) << r.err;
      EXPECT_NE(r.err.find("\n" + std::string(help.usage) + "\n"), std::string::npos) << r.err;
      if (has_dry_run && word != "--x") EXPECT_NE(r.err.find("(did you mean --dry-run?)"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(empty(base_ / "home")) << "wrote into HOME";
      EXPECT_TRUE(empty(base_ / "work")) << "wrote into its working folder";
    }
  }
}

TEST(ArgumentRefusal, PositionalsSkipTheValuesOfEveryValueTakingOption) {
  struct Case {
    std::string word;
    Args args;
    std::optional<std::string> first;
  };
  const Case cases[] = {
      {"simulate", {"--bundle", "b.toml", "plan.json"}, "plan.json"},
      {"rollback", {"--bundle", "b.toml", "j.json"}, "j.json"},
      {"review", {"--bundle", "b.toml", "g.vorn"}, "g.vorn"},
      {"execute", {"--journal", "j", "--approved-by", "a", "--approval-ack", "x", "p.json"}, "p.json"},
      {"scan", {"--output", "s.md", "--db", "g", "--mode", "full", "/data"}, "/data"},
      {"route", {"--plan-out", "r.json", "--destination-root", "/d", "/data"}, "/data"},
      {"once", {"--execute", "/data", "--approval-ack", "x"}, "/data"},
      {"compile-handoff", {"--output", "h.json", "run"}, "run"},
      {"simulate", {"--bundle", "b.toml"}, std::nullopt},
      {"simulate", {"-", "x"}, "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_positional(c.word, c.args), c.first) << c.word << " " << ::testing::PrintToString(c.args);
  }
  // A positional that its option gives is not taken twice.
  const cli::CommandHelp& rollback = *find_command_help("rollback");
  EXPECT_FALSE(argument_refusal(rollback, {"j.json", "--bundle", "b.toml"}));
  const auto twice = argument_refusal(rollback, {"--journal", "j.json", "other.json"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->text, "unexpected argument other.json (see: vantrel-dorrik rollback --help); nothing was moved back");
  const auto last = argument_refusal(rollback, {"j.json", "--bundle"});  // a value-less last option
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "--bundle needs a value, got none; nothing was moved back");
  // "help" first is left to the command; "-" is a positional, "--" is not.
  EXPECT_FALSE(argument_refusal(*find_command_help("plan"), {"help"}));
  EXPECT_TRUE(argument_refusal(*find_command_help("plan"), {"--"}));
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
    EXPECT_TRUE(r.err.starts_with(c.err + "usage: vantrel-dorrik " + c.args.front())) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(empty(base_ / "home"));
    EXPECT_TRUE(empty(base_ / "work"));
  }
}

// offload-rsync --evict removes the local file once its copy checks out; a
// mistyped dry run beside it is refused before rsync is started, and
// once --execute refuses one before its run folder is made.
TEST_F(CommandHelp, AMistypedDryRunBesideAnActRefusesIt) {
  const fs::path local = base_ / "keep" / "big.iso";
  fs::create_directories(local.parent_path());
  std::ofstream(local) << "bytes";
  fs::create_directories(base_ / "root");
  for (const std::string word : {"--dry-run", "-n", "\xE2\x80\x94" "dry-run", "-dry-run", "dry-run"}) {
    SCOPED_TRACE(word);
    const testing::ProgramRun rsync =
        run_in_empty({"offload-rsync", "--local", local.string(), "--remote-rel", "big.iso", "--evict", word});
    EXPECT_EQ(rsync.status, 1);
    EXPECT_TRUE(rsync.err.starts_with("offload-rsync failed: ")) << rsync.err;
    EXPECT_NE(rsync.err.find(word + " ("), std::string::npos) << rsync.err;
    EXPECT_NE(rsync.err.find("; nothing was sent or deleted\n"), std::string::npos) << rsync.err;
    EXPECT_TRUE(fs::exists(local));
    const testing::ProgramRun once = run_in_empty({"once", (base_ / "root").string(), "--execute", word});
    EXPECT_EQ(once.status, 1);
    EXPECT_NE(once.err.find("; nothing was scanned or moved\n"), std::string::npos) << once.err;
    EXPECT_TRUE(empty(base_ / "home"));
  }
}

// Sets the working folder and HOME for one scope, and puts them back.
class ScratchCwd {
 public:
  ScratchCwd(const fs::path& work, const fs::path& home) : cwd_(fs::current_path()) {
    if (const char* was = std::getenv("HOME")) home_ = was;
    ::setenv("HOME", home.c_str(), 1);
    fs::current_path(work);
  }
  ~ScratchCwd() {
    fs::current_path(cwd_);
    if (home_) {
      ::setenv("HOME", home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ScratchCwd(const ScratchCwd&) = delete;
  ScratchCwd& operator=(const ScratchCwd&) = delete;

 private:
  fs::path cwd_;
  std::optional<std::string> home_;
};

// A value-taking option is never given a word spelt like an option as its
// value ("--journal --dry-run" once wrote a journal named --dry-run into the
// working folder and moved every file): every command word, every
// value-taking option of its record, and each option-like word where the
// value goes either print the usage (--help, -h) or are refused naming
// both words, before anything is read or written.
TEST_F(CommandHelp, NoValueTakingOptionTakesAWordSpeltLikeAnOption) {
  const std::vector<std::string> values = {"--help", "-h", "--dry-run", "\xE2\x80\x94" "dry-run", "-n", "--x",
                                           "\xE2\x80\x90" "x", "\xEF\xBC\x8D" "n", "\xEF\xB9\x98" "n"};
  const ScratchCwd scratch(base_ / "work", base_ / "home");
  std::size_t checked = 0;
  for (const cli::CommandHelp& help : command_helps()) {
    const Command* command = find_command(help.word);
    ASSERT_NE(command, nullptr) << help.word;
    for (const OptionHelp& option : help.options) {
      if (option.value.empty()) continue;
      for (const std::string& value : values) {
        SCOPED_TRACE(fmt::format("{} {} {}", help.word, option.name, value));
        std::vector<std::string> argv = {"vantrel-dorrik", std::string(help.word)};
        for (const PositionalHelp& positional : help.positionals) {
          if (positional.option.empty()) argv.push_back((base_ / "io").string());
        }
        argv.push_back(std::string(option.name));
        argv.push_back(value);
        const testing::Captured r = testing::capture([&](const Console& c) { return run(argv, c); });
        if (value == "--help" || value == "-h") {
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(r.out, command_help_text(help));
          EXPECT_EQ(r.err, "");
        } else {
          EXPECT_EQ(r.status, 1);
          EXPECT_TRUE(r.err.starts_with(fmt::format("{} failed: {} needs a value, got {}, which is spelt like an "
                                                    "option; {}\n",
                                                    command->failure_word, option.name, value,
                                                    refusal_spares(help.word))))
              << r.err;
          EXPECT_NE(r.err.find(std::string(help.usage)), std::string::npos) << r.err;
          EXPECT_EQ(r.out, "");
        }
        ASSERT_TRUE(empty(base_ / "work")) << "wrote into the working folder";
        ASSERT_TRUE(empty(base_ / "home")) << "wrote into HOME";
        ASSERT_TRUE(empty(base_ / "io")) << "wrote beside its arguments";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000u);
}

// The value check is the argument rule's, so a number stays a value and the
// refusal names the option-like word however it is dashed.
TEST(ArgumentRefusal, OptionLikeWordsAreNamedAndProposedAsTheOptionTheySpell) {
  struct Case {
    std::string word;
    Args args;
    std::optional<std::string> text;
  };
  const std::string hyphen = "\xE2\x80\x90", small = "\xEF\xB9\xA3", full = "\xEF\xBC\x8D",
                    small_em = "\xEF\xB9\x98";
  const Case cases[] = {
      // A number where a number goes is a value, refused or not by its kind.
      {"plan-filter", {"--min-stale-score", "-0.5"}, std::nullopt},
      {"purge", {"--ttl-days", "-1"}, std::nullopt},
      {"transcript-search", {"--max", "-1"},
       "--max must be a positive integer, got -1 (invalid digit found in string)"},
      {"execute", {"--plan", "p", "--journal", "-", "--approved-by", "a"}, std::nullopt},
      {"purge", {"--approved-by", "-x"},
       "--approved-by needs a value, got -x, which is spelt like an option; nothing was deleted"},
      {"execute", {"--journal", "--dry-run", "p.json"},
       "--journal needs a value, got --dry-run, which is spelt like an option; nothing was moved"},
      {"execute", {"--journal", "--dry-run "},
       "--journal needs a value, got \"--dry-run \", which is spelt like an option; nothing was moved"},
      // Every typographic dash counts as a dash: the word is an option, not a
      // positional that pushes the real one past its slot.
      {"rollback", {hyphen + hyphen + "dry-run", "j.json"},
       "unknown option " + hyphen + hyphen + "dry-run (see: vantrel-dorrik rollback --help); nothing was moved back"},
      {"purge", {small + small + "dry-run"},
       "unknown option " + small + small + "dry-run (did you mean --dry-run?); nothing was deleted"},
      {"purge", {full + "n"}, "unknown option " + full + "n (did you mean --dry-run?); nothing was deleted"},
      {"purge", {small_em + small_em + "dry-run"},
       "unknown option " + small_em + small_em + "dry-run (did you mean --dry-run?); nothing was deleted"},
      // Capitals, "=value" and spaces around the word are no bar to the proposal.
      {"purge", {"--DRY-RUN"}, "unknown option --DRY-RUN (did you mean --dry-run?); nothing was deleted"},
      {"purge", {"--dry-run=true"}, "unknown option --dry-run=true (did you mean --dry-run?); nothing was deleted"},
      {"scan", {"--mode=full"}, "unknown option --mode=full (did you mean --mode full?); nothing was done"},
      {"purge", {"--dry-run "}, "unknown option \"--dry-run \" (did you mean --dry-run?); nothing was deleted"},
      {"rollback", {"j.json", "other "},
       "unexpected argument \"other \" (see: vantrel-dorrik rollback --help); nothing was moved back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " " + ::testing::PrintToString(c.args));
    const auto refused = argument_refusal(*find_command_help(c.word), c.args);
    if (!c.text) {
      EXPECT_FALSE(refused) << refused->text;
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, *c.text);
  }
}

std::vector<std::string> split_choices(std::string_view value) {
  std::vector<std::string> found;
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t bar = std::min(value.find('|', start), value.size());
    found.emplace_back(value.substr(start, bar - start));
    start = bar + 1;
  }
  return found;
}

// Every option whose value is a number, a choice, a file or a folder refuses a value that is
// not one, naming the option and the value, before the command runs: no
// fallback to the default, no cap dropped.
TEST_F(CommandHelp, EveryNumberAndFolderOptionRefusesAValueThatIsNotOne) {
  const fs::path file = base_ / "io" / "a-file";
  std::ofstream(file) << "x";
  const std::string missing = (base_ / "missing").string();
  // Paths the system cannot resolve, each a link followed by "..", which a
  // reading of the text would take for the folder holding the link: a link
  // to itself, one to nothing, the first of a chain of 41 (one more than
  // the kernel follows) and one to a file.
  const fs::path io = fs::canonical(base_ / "io");
  fs::create_symlink("LOOP", io / "LOOP");
  fs::create_symlink("nowhere/deep", io / "DANGLING");
  for (int i = 1; i <= 41; ++i) {
    fs::create_symlink(i == 41 ? std::string(".") : fmt::format("C{}", i + 1), io / fmt::format("C{}", i));
  }
  fs::create_symlink("a-file", io / "FILELINK");
  const std::string loops = "is a symbolic link that leads round in a loop, or through more than 40 links";
  struct Unresolvable {
    std::string value;
    std::string says;  // after "{option} {value} cannot be resolved: "
  };
  const std::vector<Unresolvable> unresolvable = {
      {(io / "LOOP/..").string(), fmt::format("{} {}", (io / "LOOP").string(), loops)},
      {(io / "DANGLING/..").string(),
       fmt::format("{} leads to {}, which does not exist (nothing is there from {} on): a symbolic link to nothing "
                   "is not followed, and nothing is made where it leads (mount the disk it leads to, put back the "
                   "folder, or name another place)",
                   (io / "DANGLING").string(), (io / "nowhere/deep").string(), (io / "nowhere").string())},
      {(io / "C1/..").string(), fmt::format("{} {}", (io / "C1").string(), loops)},
      {(io / "FILELINK/..").string(),
       fmt::format("{} leads to {}, which is not a folder", (io / "FILELINK").string(), (io / "a-file").string())},
  };
  const auto refuse_unresolvable = [&](const OptionHelp& option, auto& bad) {
    for (const Unresolvable& u : unresolvable) {
      // A folder to be made is refused below a file in the planners' words.
      if (option.kind == ValueKind::kFolderPath && u.value.ends_with("FILELINK/..")) {
        bad.emplace_back(u.value, fmt::format("{} {} cannot be made: {} is not a folder", option.name, u.value,
                                              (io / "FILELINK").string()));
        continue;
      }
      bad.emplace_back(u.value, fmt::format("{} {} cannot be resolved: {}", option.name, u.value, u.says));
    }
  };
  std::size_t checked = 0;
  for (const cli::CommandHelp& help : command_helps()) {
    const Command* command = find_command(help.word);
    ASSERT_NE(command, nullptr);
    for (const OptionHelp& option : help.options) {
      std::vector<std::pair<std::string, std::string>> bad;  // value, the refusal after "failed: "
      const auto invalid = [&](const std::string& value, const std::string& reason) {
        bad.emplace_back(value, fmt::format("invalid {} \"{}\": {}", option.name, value, reason));
      };
      switch (option.kind) {
        case ValueKind::kText:
        case ValueKind::kPath:
        case ValueKind::kName:
          continue;  // any text but the empty one (AnEmptyPathFolderNameOrStyleIsRefusedBeforeAnythingIsDone)
        case ValueKind::kWhole:
        case ValueKind::kWhole32:
        case ValueKind::kPositive32:
        case ValueKind::kPort:
          invalid("1O", "invalid digit found in string");
          invalid("two", "invalid digit found in string");
          invalid("-1", "invalid digit found in string");
          invalid("1k", "invalid digit found in string");
          invalid("", "cannot parse integer from empty string");
          invalid("99999999999999999999", "number too large to fit in target type");
          if (option.kind == ValueKind::kPositive32) {
            if (option.empty_refusal.empty()) {
              invalid("0", "must be at least 1");
            } else {
              bad.emplace_back("0", std::string(option.empty_refusal));
            }
          }
          break;
        case ValueKind::kReal:
          invalid("abc", "invalid float literal");
          invalid("NaN", "not a finite number");
          invalid("", "cannot parse float from empty string");
          break;
        case ValueKind::kPositive:
          for (const char* value : {"abc", "-1", "1O"}) {
            bad.emplace_back(value, fmt::format("{} must be a positive integer, got {} (invalid digit found in string)",
                                                option.name, value));
          }
          bad.emplace_back("0", fmt::format("{} must be a positive integer, got 0", option.name));
          break;
        case ValueKind::kChoice:
          invalid("nosuch", fmt::format("must be one of {}", fmt::join(split_choices(option.value), ", ")));
          break;
        case ValueKind::kFolder:
        case ValueKind::kFolders:
          bad.emplace_back(missing, fmt::format("{} \"{}\": no such folder", option.name, missing));
          bad.emplace_back(file.string(), fmt::format("{} \"{}\": not a folder", option.name, file.string()));
          refuse_unresolvable(option, bad);
          break;
        case ValueKind::kFolderPath:
          // One to be made may be missing, not a file nor below one.
          bad.emplace_back(file.string(), fmt::format("{} {} is not a folder", option.name, file.string()));
          bad.emplace_back((file / "sub").string(), fmt::format("{} {} cannot be made: {} is not a folder",
                                                                option.name, (file / "sub").string(), file.string()));
          refuse_unresolvable(option, bad);
          break;
        case ValueKind::kFile:
          bad.emplace_back(missing, fmt::format("{} \"{}\": no such file", option.name, missing));
          bad.emplace_back(base_.string(), fmt::format("{} \"{}\": not a file", option.name, base_.string()));
          refuse_unresolvable(option, bad);
          break;
      }
      // Scripts match the opening of some refusals.
      if (option.name == "--verified-count") {
        for (auto& entry : bad) entry.second = "--verified-count N required: " + entry.second;
      }
      for (const auto& [value, refusal] : bad) {
        SCOPED_TRACE(fmt::format("{} {} '{}'", help.word, option.name, value));
        std::vector<std::string> args = {std::string(help.word)};
        for (const PositionalHelp& positional : help.positionals) {
          if (positional.option.empty()) args.push_back(std::string(positional.name));
        }
        args.push_back(std::string(option.name));
        args.push_back(value);
        const testing::ProgramRun r = run_in_empty(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, fmt::format("{} failed: {}\n", command->failure_word, refusal));
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(empty(base_ / "home"));
        EXPECT_TRUE(empty(base_ / "work"));
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100u);
  // A port is a whole number from 1 to 65535.
  const OptionHelp& port = *find_option(*find_command_help("ostrel-preflight"), "--port");
  EXPECT_EQ(value_refusal(port, "0"), "invalid --port \"0\": must be between 1 and 65535");
  EXPECT_EQ(value_refusal(port, "65536"), "invalid --port \"65536\": must be between 1 and 65535");
  EXPECT_EQ(value_refusal(port, "65535"), std::nullopt);
  // The nearest choice is proposed; a list of folders is checked folder by
  // folder.
  const OptionHelp& scan_mode = *find_option(*find_command_help("suggest"), "--scan-mode");
  EXPECT_EQ(value_refusal(scan_mode, "ful"),
            "invalid --scan-mode \"ful\": must be one of quick, metadata, full (did you mean full?)");
  // A choice is taken as typed, as the commands compare it: suggest
  // --scan-mode as scan --mode ("FULL" was refused by scan, and taken by
  // suggest and census, which then recorded the run as not full).
  EXPECT_EQ(value_refusal(scan_mode, " FULL"),
            "invalid --scan-mode \" FULL\": must be one of quick, metadata, full (did you mean full?)");
  EXPECT_EQ(value_refusal(*find_option(*find_command_help("scan"), "--mode"), "FULL"),
            "invalid --mode \"FULL\": must be one of quick, metadata, full (did you mean full?)");
  const OptionHelp& roots = *find_option(*find_command_help("inbox-census"), "--roots");
  EXPECT_EQ(value_refusal(roots, base_.string() + ", " + missing + ","),
            fmt::format("--roots \"{}\": no such folder", missing));
  EXPECT_EQ(value_refusal(roots, base_.string() + "," + base_.string()), std::nullopt);
  // A list that names no folder is the empty list, and an empty style the
  // default style: the commands take both.
  for (const char* none : {"", " , ", ","}) EXPECT_EQ(value_refusal(roots, none), std::nullopt) << none;
  EXPECT_EQ(value_refusal(*find_option(*find_command_help("structure-plan"), "--structure-style"), " "), std::nullopt);
  EXPECT_EQ(value_refusal(*find_option(*find_command_help("style-export"), "--style"), ""), std::nullopt);
}

// The options whose value is free text, the only ones that take an empty
// value: any other option names a path, a folder, a name or a choice, or
// reads a number. A new option is given its kind here or there. An empty
// --model or --endpoint of style-draft asks no model server; an empty
// style is the default style; scan refuses any --model, the empty one too,
// with its own text.
bool free_text(std::string_view option) {
  constexpr std::string_view kFreeText[] = {"--approval-ack", "--structure-prompt", "--prompt", "--query",
                                            "--ttl-days",     "--model",            "--endpoint", "--structure-style",
                                            "--style"};
  return std::ranges::find(kFreeText, option) != std::end(kFreeText);
}

bool reads_a_number(ValueKind kind) {
  switch (kind) {
    case ValueKind::kWhole:
    case ValueKind::kWhole32:
    case ValueKind::kReal:
    case ValueKind::kPort:
    case ValueKind::kPositive:
    case ValueKind::kPositive32:
      return true;
    default:
      return false;
  }
}

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Every command word, every option whose value is a path, a folder, a
// name, a style or a choice, and every positional, given "" (and a name, a
// style or a choice given spaces alone): refused naming it, before anything
// is read or written. Nothing appears in the working folder, in HOME,
// beside the arguments or at the root of the file system ("census DIR --db G
// --output ''" once wrote /census/...; "scan ... --db ''" ran the whole scan).
TEST_F(CommandHelp, AnEmptyPathFolderNameOrStyleIsRefusedBeforeAnythingIsDone) {
  fs::create_directories(base_ / "root");
  const std::set<std::string> at_root = entries_of("/");
  const ScratchCwd scratch(base_ / "work", base_ / "home");
  std::size_t checked = 0;
  for (const cli::CommandHelp& help : command_helps()) {
    const Command* command = find_command(help.word);
    ASSERT_NE(command, nullptr) << help.word;
    std::vector<std::pair<std::vector<std::string>, std::string>> cases;  // arguments, refusal after "failed: "
    for (const OptionHelp& option : help.options) {
      if (option.value.empty() || reads_a_number(option.kind)) continue;
      if (option.kind == ValueKind::kText) {
        EXPECT_TRUE(free_text(option.name)) << help.word << " " << option.name << " takes an empty value";
        continue;
      }
      if (option.kind == ValueKind::kFolders) continue;  // the empty list (ACommandsOwnWordsRefuseAnEmptyValue)
      std::vector<std::string> values = {""};
      if (option.kind == ValueKind::kName || option.kind == ValueKind::kChoice) {
        values.push_back("  ");
      }
      for (const std::string& value : values) {
        std::vector<std::string> args = {std::string(help.word)};
        for (const PositionalHelp& positional : help.positionals) {
          if (positional.option.empty()) args.push_back((base_ / "root").string());
        }
        args.push_back(std::string(option.name));
        args.push_back(value);
        cases.emplace_back(std::move(args), option.empty_refusal.empty()
                                                ? fmt::format("{} must not be empty", option.name)
                                                : std::string(option.empty_refusal));
      }
    }
    for (const PositionalHelp& positional : help.positionals) {
      cases.push_back({{std::string(help.word), ""}, fmt::format("{} must not be empty", positional.name)});
    }
    for (const auto& [args, refusal] : cases) {
      SCOPED_TRACE(::testing::PrintToString(args));
      std::vector<std::string> argv = args;
      argv.insert(argv.begin(), "vantrel-dorrik");
      const testing::Captured r = testing::capture([&](const Console& c) { return run(argv, c); });
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, fmt::format("{} failed: {}\n", command->failure_word, refusal));
      EXPECT_EQ(r.out, "");
      ASSERT_TRUE(empty(base_ / "work")) << "wrote into the working folder";
      ASSERT_TRUE(empty(base_ / "home")) << "wrote into HOME";
      ASSERT_TRUE(empty(base_ / "root")) << "wrote into the folder it was given";
      ++checked;
    }
  }
  EXPECT_EQ(entries_of("/"), at_root);
  EXPECT_GT(checked, 150u);
}

// A value its option takes, for the option given twice.
std::string a_value_of(const OptionHelp& option, const fs::path& folder, const fs::path& file) {
  switch (option.kind) {
    case ValueKind::kWhole:
    case ValueKind::kWhole32:
    case ValueKind::kReal:
    case ValueKind::kPort:
    case ValueKind::kPositive:
    case ValueKind::kPositive32:
      return "1";
    case ValueKind::kChoice:
      return split_choices(option.value).front();
    case ValueKind::kFolder:
    case ValueKind::kFolders:
    case ValueKind::kFolderPath:
      return folder.string();
    case ValueKind::kFile:
      return file.string();
    default:
      return "v";
  }
}

// Every option stands once on a command line and a value-taking one has
// its value: "scan ... --mode" ran a quick scan, and "plan ... --quarantine
// qA --quarantine qB" planned into qA. For every command word and every
// option of its record: the option last without its value, and the option
// given twice (a switch too, and an option beside its other name) are
// refused naming it, with status 1, before anything is read or written. An
// option marked repeatable takes several values, and the help says so.
TEST_F(CommandHelp, AnOptionStandsOnceAndHasItsValue) {
  fs::create_directories(base_ / "given");
  const fs::path folder = base_ / "given", file = base_ / "given" / "f";
  std::ofstream(file) << "x";
  const ScratchCwd scratch(base_ / "work", base_ / "home");
  std::size_t checked = 0, repeatable = 0;
  for (const cli::CommandHelp& help : command_helps()) {
    const Command* command = find_command(help.word);
    ASSERT_NE(command, nullptr) << help.word;
    const std::string spared(refusal_spares(help.word));
    std::vector<std::string> lead;
    for (const PositionalHelp& positional : help.positionals) {
      if (positional.option.empty()) lead.push_back(folder.string());
    }
    for (const OptionHelp& option : help.options) {
      const std::string name(option.name);
      // The table and the help say the same.
      EXPECT_EQ(option.meaning.find("(repeatable)") != std::string_view::npos, option.occurs == Occurs::kRepeatable)
          << help.word << " " << name;
      if (option.meaning.starts_with("another name for ")) {
        EXPECT_EQ(option.meaning.substr(17), option.same_as) << help.word << " " << name;
      }
      if (!option.same_as.empty()) {
        const OptionHelp* named = find_option(help, option.same_as);
        ASSERT_NE(named, nullptr) << help.word << " " << name;
        EXPECT_EQ(named->value.empty(), option.value.empty()) << help.word << " " << name;
      }
      const bool takes_value = !option.value.empty();
      const std::string value = a_value_of(option, folder, file);
      std::vector<std::string> once = {name};
      if (takes_value) once.push_back(value);
      const std::string as_given = takes_value ? name + " " + value : name;
      const std::string one = option.same_as.empty() ? name : std::string(option.same_as);
      const auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = lead;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
      };
      std::vector<std::pair<std::vector<std::string>, std::string>> cases;  // arguments, refusal after "failed: "
      if (takes_value) cases.emplace_back(with({name}), fmt::format("{} needs a value, got none; {}", name, spared));
      std::vector<std::string> twice = once;
      twice.insert(twice.end(), once.begin(), once.end());
      if (option.occurs == Occurs::kRepeatable) {
        EXPECT_FALSE(argument_refusal(help, with(twice))) << help.word << " " << name;
        ++repeatable;
      } else {
        cases.emplace_back(with(twice), fmt::format("{} is given twice ({}, then {}): give it once; {}", one, as_given,
                                                    as_given, spared));
      }
      if (one != name) {
        // Its other name first, then itself.
        std::vector<std::string> both = {one};
        if (takes_value) both.push_back(value);
        both.insert(both.end(), once.begin(), once.end());
        const std::string first = takes_value ? one + " " + value : one;
        cases.emplace_back(with(both), fmt::format("{} is given twice ({}, then {}): give it once; {}", one, first,
                                                   as_given, spared));
      }
      for (const auto& [args, refusal] : cases) {
        SCOPED_TRACE(fmt::format("{} {}", help.word, fmt::join(args, " ")));
        std::vector<std::string> argv = {"vantrel-dorrik", std::string(help.word)};
        argv.insert(argv.end(), args.begin(), args.end());
        const testing::Captured r = testing::capture([&](const Console& c) { return run(argv, c); });
        EXPECT_EQ(r.status, 1);
        const std::string line = fmt::format("{} failed: {}\n", command->failure_word, refusal);
        if (refusal.find(" needs a value") != std::string::npos) {
          EXPECT_EQ(r.err, line + std::string(help.usage) + "\n");
        } else {
          EXPECT_EQ(r.err, line);
        }
        if (name != "--json") EXPECT_EQ(r.out, "");  // a scriptable command's envelope says the same
        ASSERT_TRUE(empty(base_ / "work")) << "wrote into the working folder";
        ASSERT_TRUE(empty(base_ / "home")) << "wrote into HOME";
        ASSERT_EQ(entries_of(folder), std::set<std::string>{"f"}) << "wrote beside its arguments";
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 300u);
  // plan-filter's three filters, --pin of models-census and models-plan, edit-bin-xml's --clip.
  EXPECT_EQ(repeatable, 6u);
}

// Command lines of the commands that write, which ran with the words they
// got before: the option last without its value was taken as absent and a
// second value dropped. Each is refused and writes nothing: no database, no
// plan, no run folder, no template.
TEST_F(CommandHelp, AMissingOrSecondValueOfACommandThatWritesWritesNothing) {
  const fs::path tree = base_ / "tree", out = base_ / "out";
  fs::create_directories(tree / "docs");
  fs::create_directories(out);
  std::ofstream(tree / "docs" / "a.txt") << "text";
  const std::string t = tree.string();
  const auto o = [&](const char* name) { return (out / name).string(); };
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"scan", t, "--db", o("g.vorn"), "--output", o("s.md"), "--mode"},
       "scan failed: --mode needs a value, got none; nothing was done"},
      {{"scan", t, "--db", o("g.vorn"), "--output", o("s.md"), "--mode", "full", "--mode", "quick"},
       "scan failed: --mode is given twice (--mode full, then --mode quick): give it once; nothing was done"},
      {{"scan", t, "--db", o("g.vorn"), "--output", o("s.md"), "--stage", "scan", "--pipeline-stage", "full"},
       "scan failed: --pipeline-stage is given twice (--stage scan, then --pipeline-stage full): give it once; "
       "nothing was done"},
      {{"route", t, "--plan-out"}, "route failed: --plan-out needs a value, got none; nothing was moved"},
      {{"once", t, "--destination-root"},
       "once failed: --destination-root needs a value, got none; nothing was scanned or moved"},
      {{"plan", "--db", o("g.vorn"), "--quarantine", o("qA"), "--quarantine", o("qB"), "--output", o("q.json")},
       fmt::format("plan failed: --quarantine is given twice (--quarantine {}, then --quarantine {}): give it once; "
                   "nothing was done",
                   o("qA"), o("qB"))},
      {{"purge", "--journal", o("a.json"), "--approved-by", "ana", "--approval-ack", "x", "--journal", o("b.json")},
       fmt::format("purge failed: --journal is given twice (--journal {}, then --journal {}): give it once; nothing "
                   "was deleted",
                   o("a.json"), o("b.json"))},
      {{"style-export", "--out", o("a.toml"), "--out", o("b.toml")},
       fmt::format("style-export failed: --out is given twice (--out {}, then --out {}): give it once; nothing was "
                   "done",
                   o("a.toml"), o("b.toml"))},
      {{"offload-plan", "--dest-root", o("tier"), "--output", o("op.json"), "--sources", t + "/docs/a.txt",
        "--output", o("op2.json")},
       fmt::format("offload-plan failed: --output is given twice (--output {}, then --output {}): give it once; "
                   "nothing was done",
                   o("op.json"), o("op2.json"))},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const testing::ProgramRun r = run_in_empty(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(line + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(empty(out)) << "wrote an output";
    EXPECT_EQ(entries_of(tree), std::set<std::string>{"docs"}) << "wrote into the tree";
    EXPECT_TRUE(empty(base_ / "home")) << "wrote into HOME";
    EXPECT_TRUE(empty(base_ / "work")) << "wrote into the working folder";
  }
}

// A value of the wrong kind is refused before the work, on command lines
// that would run without it: nothing is scanned, planned or written, and
// once makes no run folder.
TEST_F(CommandHelp, AValueOfTheWrongKindIsRefusedBeforeTheWork) {
  const fs::path root = base_ / "root", out = base_ / "out", file = base_ / "a-file";
  fs::create_directories(root / "docs");
  fs::create_directories(out);
  std::ofstream(root / "docs" / "a.txt") << "text";
  std::ofstream(file) << "x";
  const auto o = [&](const char* name) { return (out / name).string(); };
  const std::string r = root.string(), f = file.string(), missing = (base_ / "missing").string();
  const std::string not_a_folder = fmt::format("--destination-root {} is not a folder", f);
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // after "failed: "
  };
  const std::vector<Case> cases = {
      {{"once", r, "--destination-root", f}, not_a_folder},
      {{"route", r, "--destination-root", f, "--plan-out", o("route.json")}, not_a_folder},
      {{"route", r, "--destination-root", f + "/sub", "--plan-out", o("route.json")},
       fmt::format("--destination-root {}/sub cannot be made: {} is not a folder", f, f)},

      {{"models-census", "--db", o("g.vorn"), "--roots", missing}, fmt::format("--roots \"{}\": no such folder", missing)},
      {{"models-plan", "--db", o("g.vorn"), "--destination-root", o("shelf"), "--output", o("p.json"), "--roots", f},
       fmt::format("--roots \"{}\": not a folder", f)},
      {{"suggest", r, "--db", o("g.vorn"), "--output", o("s"), "--structure-template", ""},
       "--structure-template must not be empty"},
      {{"structure-plan", "--db", o("g.vorn"), "--destination-root", r, "--output", o("p.json"), "--structure-style",
        "flat"},
       "unknown structure style: flat"},
      {{"style-export", "--out", ""}, "--out must not be empty"},
      {{"census", r, "--db", o("g.vorn"), "--output", ""}, "--output must not be empty"},
      {{"census", r, "--db", o("g.vorn"), "--output", f}, fmt::format("--output {} is not a folder", f)},
      // No text of its own: the one text.
      {{"purge", "--journal", o("j.json"), "--approved-by", "", "--approval-ack", "x", "--ttl-override"},
       "--approved-by must not be empty"},
      // The commands' own texts, which callers match, for a blank name or a
      // zero width: the approval's, scan's preset, the bin's name, the
      // audio stage's width, scan's stage.
      {{"execute", "--plan", o("p.json"), "--journal", o("j.json"), "--approved-by", "  \t ", "--approval-ack", "x"},
       "approved_by is required"},
      {{"once", r, "--approved-by", ""}, "approved_by is required"},
      {{"route", r, "--execute", "--plan", o("route.json"), "--journal", o("j.json"), "--approved-by", " ",
        "--approval-ack", "x"},
       "approved_by is required"},
      {{"scan", r, "--output", o("s.md"), "--db", o("g.vorn"), "--preset", "  "},
       "--preset requires a non-empty name"},
      {{"once", r, "--preset", ""}, "--preset requires a non-empty name"},
      {{"edit-bin-xml", "--name", "  ", "--clip", "a.mov"}, "--name must be non-empty"},
      {{"scan", r, "--output", o("s.md"), "--db", o("g.vorn"), "--audio-bpm-bucket-width", "0"},
       "audio_bpm_bucket_width must be > 0"},
      {{"scan", r, "--output", o("s.md"), "--db", o("g.vorn"), "--stage", " "},
       "unknown --pipeline-stage: . Use full, scan, report, or project"},
      {{"offload-plan", "--dest-root", "", "--output", o("op.json"), "--sources", f}, "--dest-root must not be empty"},
      {{"plan", "--db", o("g.vorn"), "--quarantine", "", "--output", o("q.json")}, "--quarantine must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Command* command = find_command(c.args.front());
    ASSERT_NE(command, nullptr);
    const testing::ProgramRun run = run_in_empty(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, fmt::format("{} failed: {}\n", command->failure_word, c.refusal));
    EXPECT_TRUE(empty(out)) << "wrote an output";
    EXPECT_TRUE(empty(base_ / "home")) << "wrote into HOME";
    EXPECT_TRUE(empty(base_ / "work")) << "wrote into the working folder";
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
