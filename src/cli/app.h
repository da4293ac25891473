// The dispatcher: runs one command from the process's argument vector
// (element 0 the program path, element 1 the command word) and returns the
// exit status. Runs on the main thread.
#pragma once

#include "cli/command_table.h"
#include "cli/contract.h"
#include "cli/options.h"

#include <string>
#include <vector>

namespace cli {

// Help words, no command, unknown words and the command table. A help word
// alone prints the general help; followed by a command word ("help scan"),
// that command's help. A word that is not a command is refused with two
// lines on standard error and status 1 (cli/arguments.h
// unknown_command_text). A command word followed anywhere by
// --help or -h (also where a value goes), or by "help" as its first
// argument, prints that command's help on standard output and ends with
// status 0 before any other parsing; a word the command does not take by its help record is
// refused with status 1 before the command runs (cli/arguments.h): the
// failure line names it (the usage follows on standard error when it is a
// word rather than a value of the wrong kind), and a
// scriptable command given --json still prints its envelope.
int run(const std::vector<std::string>& argv, const Console& console = {});

// True when the arguments after the command word ask for --json: standard
// output is then the command's one JSON document and nothing else.
bool wants_json(const std::vector<std::string>& argv);

// Calls one command's handler with the arguments after its word and turns
// its result into output and an exit status by the command's failure rule.
int run_command(const Command& command, const Args& args, const Console& console = {});

}  // namespace cli
