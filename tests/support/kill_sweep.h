// The kill sweep: a program is run once under strace to learn the order of
// its file-system changes, then once for each of them, killed with SIGKILL
// just before it, and checked after each kill. The kills are placed with
// strace's fault injection, so the program carries no test hooks.
//
// Thread rules: one sweep runs on the test's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vd_test {

// The calls a sweep kills before by default: renames, links, unlinks and
// folder creations.
inline constexpr const char* kChangeCalls = "rename,renameat,renameat2,link,linkat,unlink,unlinkat,mkdir,mkdirat";
// The same and the flushes.
inline constexpr const char* kChangeAndFlushCalls =
    "rename,renameat,renameat2,link,linkat,unlink,unlinkat,mkdir,mkdirat,fsync,fdatasync";

// What the sweep needs of one run of the program.
struct SweepRun {
  int status = -1;  // exit status, -1 when ended by a signal
  int signal = 0;   // the signal that ended it
  std::string err;  // standard error
};

// One place to kill: before the nth call of that name, step `step` (from 1)
// of `steps`.
struct KillPoint {
  std::string call;
  int nth = 0;
  std::size_t step = 0;
  std::size_t steps = 0;
  // "{label} before {call} #{nth} (step {step} of {steps})"
  std::string where(std::string_view label = "kill") const;
};

struct KillSweep {
  std::string syscalls = kChangeCalls;  // the traced set
  std::string trace_file;               // where the traced run's calls go
  bool follow_forks = false;            // trace the program's children too
  std::string label = "kill";           // names the points in failure messages
  std::string property = "kill_points";  // the test property counting them
  std::size_t min_points = 1;            // fewer traced calls fail the test

  // Brings the tree to where the run starts; before the traced run and
  // before every killed one.
  std::function<void()> prepare;
  // Runs the program with `prefix` (the tracer's argument vector) before
  // its own.
  std::function<SweepRun(const std::vector<std::string>& prefix)> run;
  // Optional: checks what the traced run, which ran to the end, left.
  std::function<void()> traced;
  // Checks what a run killed at `point` left.
  std::function<void(const KillPoint& point)> check;
};

// Runs the sweep. Skips the test where strace is missing or may not trace;
// fails it when the traced run fails or makes fewer than min_points calls,
// and at a point where the run did not end by SIGKILL (a kill strace could
// not place would otherwise pass as a kill survived); stops at the first
// point that fails.
void run_kill_sweep(const KillSweep& sweep);

// The names of the calls an strace output file holds, in order.
std::vector<std::string> traced_calls(const std::string& trace_file);

}  // namespace vd_test
