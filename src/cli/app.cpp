#include "cli/app.h"

#include "cli/arguments.h"
#include "cli/command_help.h"
#include "cli/help_text.h"
#include "cli/once_command.h"
#include "cli/output_checks.h"
#include "exec/hold_judge.h"
#include "flow/rollback.h"
#include "kit/atomic_write.h"
#include "kit/exception_text.h"

#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <exception>
#include <string>

namespace cli {
namespace {

bool is_help_word(std::string_view word) { return word == "-h" || word == "help" || word == "--help"; }

void print_help(std::FILE* out) {
  std::fwrite(kHelpText.data(), 1, kHelpText.size(), out);
  std::fflush(out);
}

// A handler reports failure by its result; an exception that escapes one
// (from a library call, or the process running out of memory or threads)
// becomes its error text, so the operator gets the command's failure line
// and status instead of an abort.
CommandResult call_plain(const Command& command, const Args& args) {
  try {
    return command.run(args);
  } catch (const std::exception& e) {
    return std::unexpected(kit::exception_text(e));
  }
}

ScriptableResult call_scriptable(const Command& command, const Args& args) {
  try {
    return command.run_scriptable(args);
  } catch (const std::exception& e) {
    return std::unexpected(kit::exception_text(e));
  }
}

// The command running now and where it writes, for the last resort below.
struct RunningCommand {
  const Command* command = nullptr;
  Console console;
};
std::atomic<const RunningCommand*> g_running_command{nullptr};

// The last resort when something is thrown where nothing can catch it (a
// thread of a library that throws when the system refuses it a thread or
// memory): the command ends at once with its failure line and the status
// its failure rule gives that text, not with an abort. What it left half
// done is what a kill would leave, which every command recovers from.
[[noreturn]] void end_the_command_that_threw() {
  std::string text = "stopped by an error nothing could recover from";
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      text = kit::exception_text(e);
    } catch (...) {
    }
  }
  const RunningCommand* running = g_running_command.load();
  if (running == nullptr) {
    std::fflush(stdout);
    fmt::print(stderr, "vantrel-dorrik: {}\n", text);
    std::fflush(stderr);
    std::_Exit(kExitUsage);
  }
  const Command& command = *running->command;
  write_failure_line(running->console, command.failure_word, text);
  const bool classified = command.rule == FailureRule::kScriptable || command.rule == FailureRule::kSimulate;
  std::_Exit(classified ? classify(command.word, text) : kExitUsage);
}

// Makes end_the_command_that_threw the end of a command while it runs.
class LastResort {
 public:
  LastResort(const Command& command, const Console& console)
      : running_{&command, console}, before_(std::set_terminate(end_the_command_that_threw)) {
    g_running_command.store(&running_);
  }
  LastResort(const LastResort&) = delete;
  LastResort& operator=(const LastResort&) = delete;
  ~LastResort() {
    g_running_command.store(nullptr);
    std::set_terminate(before_);
  }

 private:
  RunningCommand running_;
  std::terminate_handler before_;
};

// While an output is printed to standard output, the command's own
// messages to standard output go to standard error instead.
class PrintedOutput {
 public:
  explicit PrintedOutput(bool printing) {
    if (!printing) return;
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return;
    kit::set_printed_output_fd(saved_);
  }
  PrintedOutput(const PrintedOutput&) = delete;
  PrintedOutput& operator=(const PrintedOutput&) = delete;
  ~PrintedOutput() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    kit::set_printed_output_fd(STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

}  // namespace

int run_command(const Command& command, const Args& args, const Console& console) {
  // Output paths are checked before the command does anything.
  const LastResort last_resort(command, console);
  auto outputs = check_output_paths(command.word, args);
  const PrintedOutput printed(outputs && prints_an_output(command.word, args));
  if (command.rule == FailureRule::kScriptable) {
    if (!outputs) return dispatch_scriptable(command.word, args, std::unexpected(outputs.error()), console);
    return dispatch_scriptable(command.word, args, call_scriptable(command, args), console);
  }
  const CommandResult result = outputs ? call_plain(command, args) : CommandResult(std::unexpected(outputs.error()));
  if (result) return kExitOk;
  write_failure_line(console, command.failure_word, result.error());
  if (command.rule == FailureRule::kSimulate) return classify("simulate", result.error());
  if (command.rule == FailureRule::kOnce && result.error().starts_with(once::kPartialPrefix)) return kExitPartial;
  if (command.rule == FailureRule::kPartial && result.error().starts_with(flow::kPurgePartialPrefix)) {
    return kExitPartial;
  }
  return kExitUsage;
}

bool wants_json(const std::vector<std::string>& argv) {
  return argv.size() > 2 && has_flag(Args(argv.begin() + 2, argv.end()), "--json");
}

int run(const std::vector<std::string>& argv, const Console& console) {
  // A folder's mark holds files only on the word of its runs' sealed
  // journals, which this process's judge reads (exec/hold_judge.h).
  exec::install_hold_judge();
  if (argv.size() < 2 || is_help_word(argv[1])) {
    // "help scan" prints scan's help, as "scan help" does.
    if (argv.size() > 2 && find_command(argv[2]) != nullptr) {
      if (const CommandHelp* help = find_command_help(argv[2])) {
        const std::string text = command_help_text(*help);
        std::fwrite(text.data(), 1, text.size(), console.out);
        std::fflush(console.out);
        return kExitOk;
      }
    }
    print_help(console.out);
    return kExitOk;
  }
  const std::string& word = argv[1];
  const Command* command = find_command(word);
  if (command == nullptr) {
    fmt::print(console.err, "{}\n", unknown_command_text(word));
    std::fflush(console.err);
    return kExitUsage;
  }
  const Args args(argv.begin() + 2, argv.end());
  if (const CommandHelp* help = find_command_help(word)) {
    // Asking for help never runs the command: nothing is read or written.
    if (help_asked(*help, args)) {
      const std::string text = command_help_text(*help);
      std::fwrite(text.data(), 1, text.size(), console.out);
      std::fflush(console.out);
      return kExitOk;
    }
    // A word the command does not take is refused before anything is read
    // or written: it may be a mistyped switch that was to hold the act back.
    if (const auto refusal = argument_refusal(*help, args)) {
      if (command->rule == FailureRule::kScriptable) {
        dispatch_scriptable(command->word, args, std::unexpected(refusal->text), console);
      } else {
        write_failure_line(console, command->failure_word, refusal->text);
      }
      if (refusal->show_usage) {
        fmt::print(console.err, "{}\n", help->usage);
        std::fflush(console.err);
      }
      return kExitUsage;
    }
  }
  return run_command(*command, args, console);
}

}  // namespace cli
