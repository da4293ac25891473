/*
 * Checks the command front end in process, both with whole command lines given to `run` and with
 * single hand-made table entries given to `run_command`. Command lines go through `run_words` and
 * `capture`, which runs each of them twice, so a command whose two runs end differently shows up
 * as status -2. The help text is also the reference for the command table: the words parsed out of
 * it must be the words that have handlers. The hand-made entries fail by returned text, by
 * exception or by a throw on another thread, and the last kind needs death tests because the
 * process itself ends.
 */
#include "cli/app.h"

#include "capture.h"
#include "golden.h"

#include "cli/help_text.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cli {
namespace {

using testing::capture;
using testing::Captured;

// Puts the program name in front, as in a real argument list, so a test names only what the user
// would type after it.
Captured run_words(std::vector<std::string> words) {
  words.insert(words.begin(), "vantrel-dorrik");
  return capture([&](const Console& c) { return run(words, c); });
}

TEST(Run, HelpWordsPrintTheHelpText) {
  const std::string help = testing::golden("help.txt");
  ASSERT_EQ(help.back(), '\n');
  EXPECT_EQ(kHelpText, help);
  // Ties the help text to the constant, so changing the default endpoint without the help text
  // fails here.
  EXPECT_NE(help.find(kDefaultModelEndpoint), std::string::npos);

  // "x" is no command, so "help x" falls back to the general text instead of failing.
  const std::vector<std::vector<std::string>> cases = {{}, {"help"}, {"-h"}, {"--help"}, {"help", "x"}};
  for (const auto& words : cases) {
    const Captured r = run_words(words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
  }
  // A list without even a program name must be handled like a bare call, so `run` may not assume a
  // first element.
  const Captured bare = capture([](const Console& c) { return run({}, c); });
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, help);
}

// "help" before a command word prints that command's help, as the word
// followed by "help" does.
TEST(Run, HelpBeforeACommandWordPrintsThatCommandsHelp) {
  // "list-styles" is a command the help text does not list, yet it has help of its own.
  for (const std::string word : {"scan", "route", "list-styles"}) {
    // The output of the word followed by "help" is the reference for the other spellings; a
    // trailing --json must not change it.
    const Captured asked = run_words({word, "help"});
    ASSERT_EQ(asked.status, 0) << word;
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"help", word}, {"--help", word}, {"-h", word}, {"help", word, "--json"}}) {
      const Captured r = run_words(words);
      EXPECT_EQ(r.status, 0) << words[0] << " " << word;
      EXPECT_EQ(r.out, asked.out) << words[0] << " " << word;
      EXPECT_EQ(r.err, "");
    }
  }
}

// A word that is not a command gets the fixed line "Unknown command: {word}"
// (the word as typed) on standard error, then the nearest command word when
// one is close, and where the list is.
TEST(Run, UnknownWordIsNamedByTheFixedLineThenTheNearestCommand) {
  // A different case, two swapped letters, one letter too many or too few, and a trailing space
  // all still lead to a suggestion. "--version", "-help" and the empty word get only the pointer
  // to the list.
  const std::pair<std::string, std::string> cases[] = {
      {"Scan", "did you mean scan? (see: vantrel-dorrik --help)"},
      {"scna", "did you mean scan? (see: vantrel-dorrik --help)"},
      {"scans", "did you mean scan? (see: vantrel-dorrik --help)"},
      {"purg", "did you mean purge? (see: vantrel-dorrik --help)"},
      {"--version", "see: vantrel-dorrik --help"},
      {"", "see: vantrel-dorrik --help"},
      {"scan ", "did you mean scan? (see: vantrel-dorrik --help)"},
      {"-help", "see: vantrel-dorrik --help"},
  };
  for (const auto& [word, next] : cases) {
    // The extra "x" shows that words after the unknown one change nothing in the message.
    const Captured r = run_words({word, "x"});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "Unknown command: " + word + "\n" + next + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A control character is shown escaped, never sent to the terminal.
  EXPECT_TRUE(run_words({"sc\x1b[2Jan"}).err.starts_with("Unknown command: sc\\x1B[2Jan\n"));
}

// The command words the help text lists: the first word of each command line
// under "Core commands:" and every word of the three comma-separated lists.
std::set<std::string> words_in_help() {
  std::set<std::string> words;
  std::istringstream lines{std::string(kHelpText)};
  std::string line, section;
  while (std::getline(lines, line)) {
    // Text in the first column is a heading and opens a new section. An empty line falls through
    // to the next check and leaves the section as it was.
    if (!line.empty() && line[0] != ' ') {
      section = line;
      continue;
    }
    // Exactly two spaces of indent mark an entry; deeper lines continue the one above. The size
    // check comes first so that line[2] exists.
    if (line.size() < 3 || line.substr(0, 2) != "  " || line[2] == ' ') continue;
    std::string body = line.substr(2);
    if (section == "Core commands:") {
      // The command word ends at the first space. On a line without one, `find` gives npos and
      // `substr` takes the whole line.
      words.insert(body.substr(0, body.find(' ')));
    } else if (section == "Packs / reclaim:" || section == "Offload / federation:" ||
               section == "Watch / route / receipts / edit:") {
      std::istringstream items(body);
      std::string item;
      while (std::getline(items, item, ',')) {
        // Splitting "a, b" at the comma gives "a" and " b", so one leading space is dropped.
        // Without this " b" would never match a table word.
        if (item.starts_with(' ')) item.erase(0, 1);
        words.insert(item);
      }
    }
  }
  return words;
}

TEST(Run, EveryWordOfTheHelpHasTheHandlerItsRuleCalls) {
  std::set<std::string> expected = words_in_help();
  EXPECT_EQ(expected.size(), 51u);
  expected.insert("list-styles");

  // Comparing sets reports a word missing on either side, whatever the order of the two lists.
  std::set<std::string> table;
  for (const Command& command : command_table()) table.insert(std::string(command.word));
  EXPECT_EQ(table, expected);
  // The set above would swallow a repeated row. Counting the table itself, 51 listed words plus
  // "list-styles", shows that no word appears twice.
  EXPECT_EQ(command_table().size(), 52u);

  // The dispatcher calls run_scriptable for the scriptable rule and run for
  // every other: exactly that one is set.
  for (const Command& command : command_table()) {
    const bool scriptable = command.rule == FailureRule::kScriptable;
    EXPECT_EQ(command.run_scriptable != nullptr, scriptable) << command.word;
    EXPECT_EQ(command.run != nullptr, !scriptable) << command.word;
  }
}

TEST(Run, ScriptableWordsHonourJsonAndHelpAfterTheWordIsTheCommandsOwn) {
  // With --json a failure is told twice: as a plain line on standard error and as the envelope on
  // standard output, which therefore holds nothing but JSON.
  const Captured scan = run_words({"scan", "/nonexistent-root", "--json"});
  EXPECT_EQ(scan.status, 2);
  EXPECT_EQ(scan.err, "scan failed: target root does not exist: /nonexistent-root\n");
  EXPECT_EQ(scan.out, *encode_pretty_json(envelope("scan", false, "target root does not exist: /nonexistent-root",
                                                   std::nullopt, {}, {})) + "\n");

  // Help wins over --json: the usage text comes out plain, with status 0 and no envelope.
  const Captured help = run_words({"scan", "--help", "--json"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: vantrel-dorrik scan <TARGET_ROOT>")) << help.out;
  EXPECT_EQ(help.err, "");

  const Captured plan = run_words({"plan", "--json"});  // not scriptable: no envelope
  EXPECT_EQ(plan.out, "");
}

// Returns its first argument as the failure, so a test picks the failure text through the argument
// list. The list must not be empty, since `at` would throw.
CommandResult fails_with(const Args& args) { return std::unexpected(args.at(0)); }
CommandResult succeeds(const Args&) { return {}; }

TEST(RunCommand, SimulateStatusComesFromTheFailureText) {
  // The last two fields are `run` and `run_scriptable`. Only the one that belongs to the rule is
  // set; the other stays null.
  const Command simulate{"simulate", "simulate", FailureRule::kSimulate, fails_with, nullptr};
  // Under this rule the text alone decides the status: a usage line gives 1, failed items give 4,
  // and a text that fits neither gets 3, as a block does.
  const std::pair<std::string, int> cases[] = {
      {"simulate blocked: protected path", 3},
      {"execution completed with failed items", 4},
      {"usage: vantrel-dorrik simulate --plan <PLAN.json>", 1},
      {"anything else", 3},
  };
  for (const auto& [text, status] : cases) {
    const Captured r = capture([&](const Console& c) { return run_command(simulate, {text}, c); });
    EXPECT_EQ(r.status, status) << text;
    EXPECT_EQ(r.err, "simulate failed: " + text + "\n");
  }
  const Command ok{"simulate", "simulate", FailureRule::kSimulate, succeeds, nullptr};
  const Captured r = capture([&](const Console& c) { return run_command(ok, {}, c); });
  EXPECT_EQ(r.status, 0);
  // Nothing is added on success, so whatever a command prints has to come from its handler.
  EXPECT_EQ(r.both, "");
}

// These two throw instead of returning a failure, one for each handler type, to show that
// `run_command` catches what a handler lets out.
CommandResult throws(const Args&) { throw std::runtime_error("cannot read /x: broken"); }
ScriptableResult throws_scriptable(const Args&) { throw std::runtime_error("pipeline failed: broken"); }

TEST(RunCommand, EscapedExceptionBecomesTheFailureText) {
  const Command plain{"census", "census", FailureRule::kPlain, throws, nullptr};
  const Captured r = capture([&](const Console& c) { return run_command(plain, {}, c); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "census failed: cannot read /x: broken\n");

  // The same kind of exception under the scriptable rule ends with 2 instead of 1, and its text
  // also becomes the summary in the envelope.
  const Command scan{"scan", "scan", FailureRule::kScriptable, nullptr, throws_scriptable};
  const Captured s = capture([&](const Console& c) { return run_command(scan, {"--json"}, c); });
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.err, "scan failed: pipeline failed: broken\n");
  EXPECT_NE(s.out.find("\"summary\": \"pipeline failed: broken\""), std::string::npos);
}

// A thread that throws where nothing catches (as the thread library does
// when the system refuses it a thread) ends the command with its failure
// line and the status its rule gives that text, never with an abort.
void throw_on_a_thread() {
  // An exception that leaves a thread's function cannot be caught by the thread that joins it; C++
  // calls std::terminate instead. The try block around a handler is therefore no help here, and
  // `join` never returns.
  std::thread([] { throw std::runtime_error("pthread_create has failed: Resource temporarily unavailable"); }).join();
}
ScriptableResult throws_on_a_thread(const Args&) {
  throw_on_a_thread();
  // Only satisfies the return type, as the process ends inside the call above.
  return std::unexpected("not reached");
}
CommandResult throws_on_a_thread_plainly(const Args&) {
  throw_on_a_thread();
  return {};
}

TEST(RunCommandDeathTest, AThrowNothingCatchesEndsTheCommandWithItsFailureLine) {
  // In this style the child process starts the test program afresh instead of going on from a bare
  // fork, which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Command scan{"scan", "scan", FailureRule::kScriptable, nullptr, throws_on_a_thread};
  // `capture` is of no use here, since the process that would read its streams is the one that
  // ends. The pattern is matched against the child's standard error, and its anchors leave no room
  // for an abort message around the failure line.
  EXPECT_EXIT(run_command(scan, {}, Console{}), ::testing::ExitedWithCode(2),
              "^scan failed: pthread_create has failed: Resource temporarily unavailable\n$");
  const Command plain{"census", "census", FailureRule::kPlain, throws_on_a_thread_plainly, nullptr};
  EXPECT_EXIT(run_command(plain, {}, Console{}), ::testing::ExitedWithCode(1),
              "^census failed: pthread_create has failed: Resource temporarily unavailable\n$");
}

}  // namespace
}  // namespace cli
