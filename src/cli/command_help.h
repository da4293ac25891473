// The help of every command word: its usage, what it does, the arguments it
// takes (its options with their defaults and the kind of value each reads,
// and its positionals), its exit codes, the files it writes and one example.
// One record per word is the single source of `<command> --help`, of the
// check that refuses a word the command does not take (cli/arguments.h) and
// of the manual (docs/man/vantrel-dorrik.md).
// Read-only after static initialisation; every function is pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// What an option's value must be; checked before the command runs.
// Every kind but kText, kFolders and the numbers refuses an empty value
// ("{option} must not be empty", or the option's own `empty_refusal`), a
// name or a choice also one of spaces alone.
enum class ValueKind {
  kText,        // any text, the empty one included (an acknowledgement, a prompt, words to find)
  kWhole,       // a whole decimal number that fits 64 bits
  kWhole32,     // a whole decimal number that fits 32 bits
  kReal,        // a finite decimal number
  kPort,        // a whole number from 1 to 65535
  kFolder,      // an existing folder (a symbolic link to one counts)
  kPositive,    // a whole decimal number from 1 up
  kChoice,      // one of the words of `value` ("quick|metadata|full"), exactly
  kFolders,     // a comma-separated list of existing folders; one that names none is the empty list
  kFile,        // an existing regular file (a symbolic link to one counts)
  kPath,        // a path (what it names need not exist yet)
  kName,        // a name or a word: an operator, a tier, a host, a stage, a model, a style
  kFolderPath,  // a folder, or the path of one to be made: what stands at it, or above it, is a folder
  kPositive32,  // a whole decimal number from 1 that fits 32 bits
};

// How often an option may stand on one command line.
enum class Occurs {
  kOnce,        // at most once (a switch too): a second one is refused
  kRepeatable,  // a list: every occurrence adds its value ("--clip a --clip b")
};

struct OptionHelp {
  std::string_view name;          // "--db"
  std::string_view value;         // "<GRAPH_DB>"; empty for a switch
  std::string_view meaning;
  std::string_view default_text = {};  // "required", a default, or empty when none applies
  ValueKind kind = ValueKind::kText;
  // The fixed text that refuses an empty value (spaces alone for a name; 0
  // for a number from 1) where the command owes one that callers match
  // ("--preset requires a non-empty name"); empty: "{option} must not be
  // empty" (for a number from 1, the number's own refusal).
  std::string_view empty_refusal = {};
  Occurs occurs = Occurs::kOnce;
  // The option this one is another name for ("--stage" for
  // "--pipeline-stage"): the two are one option and stand once between them.
  std::string_view same_as = {};
};

// A word the command takes by its place rather than after an option.
struct PositionalHelp {
  std::string_view name;     // "TARGET_ROOT"
  std::string_view meaning;
  std::string_view option;   // the option that may give it instead ("--plan"), or empty
};

struct CommandHelp {
  std::string_view word;
  std::string_view usage;    // "usage: vantrel-dorrik ..." (may span lines)
  std::string_view summary;  // what the command does, one paragraph
  std::span<const OptionHelp> options;
  std::string_view exit_codes;
  std::string_view writes;   // the files it writes, or that it writes none
  std::string_view example;  // one command line
  std::span<const PositionalHelp> positionals = {};  // in order; none for most commands
};

// Null for a word that is not a command.
const CommandHelp* find_command_help(std::string_view word);

// Every record, in the order of the manual.
std::span<const CommandHelp> command_helps();

// What `<word> --help` prints: usage, summary, options, exit codes, files
// written and the example, ending with one line feed.
std::string command_help_text(const CommandHelp& help);

// True when `--help` or `-h` stands anywhere among the arguments (also
// where a value goes: "--approved-by --help" asks for help), or the first
// argument is "help".
bool help_asked(const CommandHelp& help, const std::vector<std::string>& args);

// Null when the command has no option of that name.
const OptionHelp* find_option(const CommandHelp& help, std::string_view name);

// The whole manual in Markdown, generated from the records.
std::string manual_text();

}  // namespace cli
