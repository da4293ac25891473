// The help of every command word: its usage, what it does, its options with
// their defaults, its exit codes, the files it writes and one example. One
// record per word is the single source of `<command> --help`, of the
// unknown-option warning and of the manual (docs/man/vantrel-dorrik.md).
// Read-only after static initialisation; every function is pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct OptionHelp {
  std::string_view name;          // "--db"
  std::string_view value;         // "<GRAPH_DB>"; empty for a switch
  std::string_view meaning;
  std::string_view default_text;  // "required", a default, or empty when none applies
};

struct CommandHelp {
  std::string_view word;
  std::string_view usage;    // "usage: vantrel-dorrik ..." (may span lines)
  std::string_view summary;  // what the command does, one paragraph
  std::span<const OptionHelp> options;
  std::string_view exit_codes;
  std::string_view writes;   // the files it writes, or that it writes none
  std::string_view example;  // one command line
};

// Null for a word that is not a command.
const CommandHelp* find_command_help(std::string_view word);

// Every record, in the order of the manual.
std::span<const CommandHelp> command_helps();

// What `<word> --help` prints: usage, summary, options, exit codes, files
// written and the example, ending with one line feed.
std::string command_help_text(const CommandHelp& help);

// True when `--help` or `-h` stands among the arguments anywhere but as the
// value of one of the command's value-taking options.
bool help_asked(const CommandHelp& help, const std::vector<std::string>& args);

// The option words ("--" and more) among the arguments that the command does
// not know, in order; the value of a known value-taking option is never
// taken for an option word.
std::vector<std::string> unknown_options(const CommandHelp& help, const std::vector<std::string>& args);

// An option a command does not know is ignored with a warning, except by
// the commands whose act cannot be taken back or happens as soon as they
// are called (execute, purge, offload-evict): there it may be a mistyped
// switch that was to hold the act back ("--dryrun"), so the command refuses
// to run. What such a refusal spared ("nothing was deleted"), or none for a
// command that warns.
std::optional<std::string_view> unknown_option_spares(std::string_view word);

// The refusal of an unknown option by such a command: "unknown option {X}
// (did you mean {Y}?); {spared}", the suggestion when one of its options is
// within two edits of X, else "unknown option {X} (see: vantrel-dorrik
// {word} --help); {spared}".
std::string unknown_option_refusal(const CommandHelp& help, std::string_view option, std::string_view spared);

// The whole manual in Markdown, generated from the records.
std::string manual_text();

}  // namespace cli
