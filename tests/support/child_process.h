// The one way a test starts a process of its own.
//
// A test process may have threads running when it starts a child (a
// writer it keeps going, the worker pool, a thread the library started).
// Whatever such a thread holds at the fork (the allocator's lock among
// them) stays held in the child for good, so a child that allocates or
// takes a lock before it execs may wait forever, and the test with it.
// So everything a child needs (its argument and environment vectors, the
// files its streams go to, the program's path) is made here before the
// fork, and between the fork and the exec the child makes only system
// calls that are safe after a fork in a threaded process (open, dup2,
// close_range, setrlimit, setgroups, setgid, setuid, setpgid, chdir,
// sched_setaffinity, unshare, mount, execve, _exit).
//
// Three kinds of child:
//   - a program: start_child / run_child with a ChildSpec;
//   - the test's own code in a process of its own: the test executable
//     started anew on a work registered with VD_TEST_CHILD_WORK
//     (child_work), so that it starts with one thread and a fresh heap;
//   - a plain child: start_plain_child runs a body made only of such
//     system calls (a writer holding a file open, a holder of a lock), or
//     fork_single_threaded where the test is of what a forked child
//     inherits and the process is checked to have one thread.
//
// Thread rules: every function may be called from any thread; the child
// work registry is filled before main runs and only read after.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vd_test {

// Where one of a child's standard streams comes from or goes to.
struct ChildStream {
  enum class Kind { kInherit, kPath, kNull, kDescriptor, kSameAsOutput };
  Kind kind = Kind::kInherit;
  std::string path;  // kPath: read (standard input) or made anew and written
  int fd = -1;       // kDescriptor: a descriptor of this process, left open here

  static ChildStream inherit() { return {}; }
  static ChildStream file(std::string p) { return {Kind::kPath, std::move(p), -1}; }
  static ChildStream null() { return {Kind::kNull, {}, -1}; }
  static ChildStream descriptor(int d) { return {Kind::kDescriptor, {}, d}; }
  // Standard error only: where standard output goes.
  static ChildStream same_as_output() { return {Kind::kSameAsOutput, {}, -1}; }
};

// What a child runs and under what.
struct ChildSpec {
  // argv[0] is a path, or a bare name looked up on PATH before the fork.
  std::vector<std::string> argv;
  // The child's whole environment ("NAME=value" each); none: this
  // process's own. environment_with adds to this process's.
  std::optional<std::vector<std::string>> env;
  ChildStream in, out, err;
  // The folder it starts in; none: this process's.
  std::optional<std::filesystem::path> folder;
  // setrlimit's resource and value, soft and hard alike. Only the three
  // standard descriptors stay open then, so that what the test runner
  // holds does not count against them.
  std::vector<std::pair<int, rlim_t>> limits;
  // The user (and group of that number) it runs as, with no other group.
  std::optional<uid_t> user;
  // The one processor it (and all it starts) runs on.
  std::optional<int> cpu;
  // A process group of its own, so that killing the group ends all it
  // started.
  bool own_group = false;
  // /proc hidden: a mount namespace of its own with an empty file system
  // over /proc but for /proc/self/environ, which holds its environment (a
  // sanitizer's runtime reads its options there before the program
  // starts). As in a container without /proc; see proc_can_be_hidden.
  bool hidden_proc = false;
};

// The child started: its process id, or -1 when no process could be made
// (a child that cannot make its streams or exec ends with status 127).
pid_t start_child(const ChildSpec& spec);

// How a child ended.
struct ChildEnd {
  int status = -1;  // its exit status; -1 when a signal ended it or it was not waited for
  int signal = 0;   // the signal that ended it
  bool timed_out = false;
};

// Waits for the child `pid`. With a `limit`, a child still running then
// is killed (with its group when `group`) and `timed_out` set, so that a
// hang fails the test instead of holding it up.
ChildEnd wait_child(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt, bool group = false);

// A child run to its end with its output and error caught.
struct ChildRun {
  ChildEnd end;
  std::string out;
  std::string err;
};

// Runs the child described; standard output and error left to inherit go to files in
// `scratch` (named after `name`), read back and removed.
ChildRun run_child(ChildSpec spec, const std::filesystem::path& scratch,
                   std::optional<std::chrono::milliseconds> limit = std::nullopt, const std::string& name = "child");

// This process's environment with `entries` ("NAME=value") in place of the
// variables of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& entries);

// The path PATH gives for `name` (one with a slash is itself); "" when
// none.
std::string program_on_path(const std::string& name);

// Whether a child can be given a hidden /proc here (it needs the right to
// make a mount namespace).
bool proc_can_be_hidden();

// A plain child: forks and runs `body(context)`, ending with its value.
// The body may make only system calls safe after a fork in a threaded
// process (open, read, write, pwrite, poll, flock, nanosleep, close): it
// never allocates, formats or throws. -1 when no process could be made.
pid_t start_plain_child(int (*body)(const void* context), const void* context);
template <class Body>
pid_t start_plain_child(const Body& body) {
  return start_plain_child([](const void* c) { return (*static_cast<const Body*>(c))(); }, &body);
}

// Puts `head`, `n` in decimal and `tail` at `out` (room for both texts and
// ten digits) without the allocator, for the body of a plain child; the
// number of characters put.
inline std::size_t put_line(const char* head, unsigned n, const char* tail, char* out) {
  std::size_t at = 0;
  for (; *head != '\0'; ++head) out[at++] = *head;
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count > 0) out[at++] = digits[--count];
  for (; *tail != '\0'; ++tail) out[at++] = *tail;
  return at;
}

// For a test of what a forked child inherits (ids read ahead, a pool
// made by the parent): forks only while this process has one thread, so
// that no lock can be held in the child; the child runs `body` and ends
// with its value. -1 with `threads` set to the count it found when the
// process has others (the test fails saying so, never hangs).
pid_t fork_single_threaded(int (*body)(const void* context), const void* context, int* threads);
template <class Body>
pid_t fork_single_threaded(const Body& body, int* threads) {
  return fork_single_threaded([](const void* c) { return (*static_cast<const Body*>(c))(); }, &body, threads);
}

// The test's own code run in a process of its own: a function registered
// under a name, called with the words after it; its value is the child's
// exit status.
using ChildWorkFunction = int (*)(const std::vector<std::string>& args);
bool register_child_work(const char* name, ChildWorkFunction work);

// What starts the test executable anew on the work `name` with `args`;
// its streams and the rest are set as for any child.
ChildSpec child_work(const std::string& name, std::vector<std::string> args);

// For the test executables' main: runs the work its words name, if they
// name one; none when they do not.
std::optional<int> run_child_work_if_asked(int argc, char** argv);

}  // namespace vd_test

// Registers the body that follows as the child work `name` (an identifier
// unique in the executable); the body sees `args` and returns the exit
// status.
#define VD_TEST_CHILD_WORK(name)                                                       \
  static int vd_child_work_##name(const std::vector<std::string>& args);              \
  [[maybe_unused]] static const bool vd_child_work_registered_##name =                \
      ::vd_test::register_child_work(#name, &vd_child_work_##name);                    \
  static int vd_child_work_##name([[maybe_unused]] const std::vector<std::string>& args)
