// The one check of what a command was given against what its help record
// says it takes: every argument must be a known option (with a value of the
// kind the option reads) or one of the command's positionals. Run by the
// dispatcher before any command reads or writes anything. Pure functions,
// except that the value of a file or folder option (and the folders above
// one to be made) is looked up on disk.
#pragma once

#include "cli/command_help.h"
#include "cli/options.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The positionals among the arguments, in order: every word that is neither
// an option word (one beginning with a dash, or with a typographic dash:
// U+2010, U+2011, U+2012, U+2013, U+2014, U+2015, U+2212, U+FE58, U+FE63,
// U+FF0D;
// except "-" alone) nor the value of one of the command's value-taking
// options.
std::vector<std::string> positional_args(const CommandHelp& help, const Args& args);

// The first positional of the command `word` (none for a word that is not a
// command).
std::optional<std::string> first_positional(std::string_view word, const Args& args);

// The two lines that refuse a word that is not a command: the fixed line
// "Unknown command: {word}" (the word as typed, control characters
// escaped), which callers may match, then "did you mean scan? (see:
// vantrel-dorrik --help)" when a command word is within two edits, else
// "see: vantrel-dorrik --help". No final line feed.
std::string unknown_command_text(std::string_view word);

// What a refusal spares, named after the command's act: "nothing was
// deleted" (purge, offload-evict), "nothing was moved" (execute, route),
// ..., "nothing was done" for the rest.
std::string_view refusal_spares(std::string_view word);

// The nearest option of the command to a word it does not take: the word
// read as an option ("dry-run", "-dry-run", "—dry-run" as "--dry-run") within
// two edits of one, or "--dry-run" for "-n" and "--output" for "-o" where the
// command has them.
std::optional<std::string_view> nearest_option(const CommandHelp& help, std::string_view word);

// Why the arguments are refused: the failure text, and whether the usage
// should follow it (a word the command does not take; not for a value of
// the wrong kind, which the text already explains).
struct ArgumentRefusal {
  std::string text;
  bool show_usage = false;
};

// Why the arguments are refused, or none when the command takes them all.
// The first fault from the left decides:
//   "{option} is given twice ({option} {first value}, then {option} {second
//   value}): give it once; {spared}" for a second occurrence of an option
//   that is not repeatable (Occurs), a switch too; another name of an option
//   counts as the option ("--pipeline-stage is given twice (--pipeline-stage
//   full, then --stage scan)...");
//   "{option} needs a value, got none; {spared}" for a value-taking option
//   that is the last word;
//   "{option} needs a value, got {X}, which is spelt like an option; {spared}"
//   for a value-taking option followed by a word that begins with a dash and
//   a letter or another dash, or with a typographic dash ("-1" is a value);
//   "unknown option {X} (did you mean {Y}?); {spared}" or
//   "unknown option {X} (see: vantrel-dorrik {word} --help); {spared}" for an
//   option word the command does not know (one typed with a typographic dash,
//   in capitals or as "--name=value" is proposed as the option it spells);
//   "unexpected argument {X} (...); {spared}" for a word past its positionals;
//   "{POSITIONAL} must not be empty" ("TARGET_ROOT must not be empty") for
//   an empty word in a positional's place (each names a path);
//   the value_refusal of a value the option does not accept.
// A word with a space in it, or an empty one, is shown quoted. A first
// argument "help", like "--help" or "-h" anywhere, is answered with the usage
// before this check (help_asked).
std::optional<ArgumentRefusal> argument_refusal(const CommandHelp& help, const Args& args);

// Why an option's value does not fit its kind, or none:
//   --output must not be empty   (every kind but free text, a list of folders
//                                 and the numbers; a name or choice of spaces
//                                 alone too), or the option's own fixed text
//                                 (OptionHelp::empty_refusal: "--preset
//                                 requires a non-empty name")
//   invalid --max-actions "1O": invalid digit found in string
//   invalid --port "65536": must be between 1 and 65535
//   --max must be a positive integer, got abc (invalid digit found in string)
//   invalid --scan-mode "ful": must be one of quick, metadata, full (did you mean full?)
//   --volume-root "/x": no such folder   (also for each folder of a kFolders list)
//   --volume-root "/x": not a folder
//   --local "/x": no such file / not a file
//   --destination-root /x/f is not a folder   (a folder, or one to be made)
//   --destination-root /x/f/sub cannot be made: /x/f is not a folder
//   invalid {option} "0": must be at least 1   (a number from 1, where the
//                                 option has no fixed text of its own:
//                                 "audio_bpm_bucket_width must be > 0")
// Some options open their refusal with a fixed text that scripts match
// ("--verified-count N required: invalid --verified-count ...").
std::optional<std::string> value_refusal(const OptionHelp& option, std::string_view value);

}  // namespace cli
