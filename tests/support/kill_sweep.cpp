/*
 * Kills a program before each file-system call it makes, one run per call, and has the test check
 * what is left. A first run under strace writes its calls to trace_file; traced_calls turns that
 * into an ordered list of names, and each becomes a KillPoint for a later run with an injected
 * SIGKILL. This rests on the program making the same calls in the same order whenever prepare has
 * reset the tree.
 */
#include "support/kill_sweep.h"

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vd_test {
namespace {

constexpr const char* kStrace = "/usr/bin/strace";

std::vector<std::string> tracer(const KillSweep& s, std::vector<std::string> rest) {
  std::vector<std::string> argv = {kStrace};
  if (s.follow_forks) argv.push_back("-f");
  argv.push_back("-qq");
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

}  // namespace

std::string KillPoint::where(std::string_view label) const {
  return fmt::format("{} before {} #{} (step {} of {})", label, call, nth, step, steps);
}

std::vector<std::string> traced_calls(const std::string& trace_file) {
  std::vector<std::string> calls;
  std::ifstream in(trace_file);
  for (std::string line; std::getline(in, line);) {
    std::string_view rest = line;
    // Under -f every line starts with the process id.
    if (const std::size_t digits = rest.find_first_not_of("0123456789"); digits != 0 && digits != rest.npos) {
      rest.remove_prefix(digits);
      // When nothing but spaces follows the id, the search gives npos; min turns that into the
      // rest's length, so the view becomes empty instead of being cut past its end.
      rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    }
    // Signals, exits, and the second half of a call another process broke.
    if (rest.starts_with("+++") || rest.starts_with("---") || rest.starts_with("<...")) continue;
    const std::size_t paren = rest.find('(');
    if (paren == rest.npos || paren == 0) continue;
    // A call the tracer could not name ("???", as a thread is torn down at
    // exit) can be neither injected nor counted on to come again.
    const std::string_view name = rest.substr(0, paren);
    const bool named = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!named) continue;
    calls.emplace_back(name);
  }
  return calls;
}

void run_kill_sweep(const KillSweep& s) {
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  s.prepare();
  if (::testing::Test::HasFatalFailure()) return;
  const SweepRun first = s.run(tracer(s, {"-o", s.trace_file, "-e", "trace=" + s.syscalls}));
  // A refused ptrace is a limit of the machine, not of the program, so the test is skipped; any
  // other failed first run fails it.
  if (first.status != 0 && first.err.find("ptrace") != std::string::npos) GTEST_SKIP() << "ptrace not permitted";
  ASSERT_EQ(first.status, 0) << first.err;
  if (s.traced) {
    s.traced();
    if (::testing::Test::HasFailure()) return;
  }
  const std::vector<std::string> calls = traced_calls(s.trace_file);
  ASSERT_GE(calls.size(), s.min_points);
  ::testing::Test::RecordProperty(s.property, static_cast<int>(calls.size()));

  std::map<std::string, int> seen;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    // nth counts per name and step over all calls: rename, mkdir, rename gives rename #1 (step 1),
    // mkdir #1 (step 2) and rename #2 (step 3).
    const KillPoint point{calls[k], ++seen[calls[k]], k + 1, calls.size()};
    SCOPED_TRACE(point.where(s.label));
    // The run before this one changed the tree, so it is reset here; otherwise the calls could
    // differ from those traced and nth would point elsewhere.
    s.prepare();
    if (::testing::Test::HasFatalFailure()) return;
    const SweepRun killed =
        s.run(tracer(s, {"-o", "/dev/null", "-e", "trace=" + point.call, "-e",
                         fmt::format("inject={}:signal=KILL:when={}", point.call, point.nth)}));
    ASSERT_EQ(killed.signal, SIGKILL) << "not killed (exit status " << killed.status << "): " << killed.err;
    s.check(point);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace vd_test
