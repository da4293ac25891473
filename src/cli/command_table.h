// The fixed table of command words: exact, case-sensitive words, each bound
// to its handler and to the rule that turns its failure into output and an
// exit status. Read-only after static initialisation.
#pragma once

#include "cli/handlers.h"

#include <span>
#include <string_view>

namespace cli {

enum class FailureRule {
  kPlain,       // "{word} failed: {}", status 1
  kSimulate,    // "simulate failed: {}", status from classify
  kScriptable,  // dispatch_scriptable decides output and status
  kOnce,        // "{word} failed: {}", status 4 for a partial execution, else 1
  kPartial,     // "{word} failed: {}", status 4 for a partial purge (flow::kPurgePartialPrefix), else 1
};

struct Command {
  std::string_view word;
  std::string_view failure_word;  // names the command in its failure line
  FailureRule rule;
  CommandHandler run;                 // set for plain and simulate rules
  ScriptableHandler run_scriptable;   // set for the scriptable rule
};

// Null for a word that is not a command (help words included).
const Command* find_command(std::string_view word);

std::span<const Command> command_table();

}  // namespace cli
