// Runs the built program as a child process with a given environment and
// collects its standard output, standard error and exit status. Every
// child is started through support/child_process.h.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace cli::testing {

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // -1 when the program did not start or did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  bool interrupted = false;  // run_program_interrupted: the interrupt was sent
};

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where a child's standard input comes from (else the parent's, or for
// run_binary_on_cpu nothing) and the folder it starts in (else the
// parent's); the resource limits (setrlimit's resource and value) it runs
// under, the user (and group) it runs as (a limit on processes binds only a
// user without the rights to pass it), and whether /proc is hidden from it
// (see vd_test::ChildSpec::hidden_proc and vd_test::proc_can_be_hidden).
struct SpawnPlace {
  std::optional<std::filesystem::path> input;
  std::optional<std::filesystem::path> folder;
  std::vector<std::pair<int, rlim_t>> limits;
  std::optional<uid_t> user;
  bool hidden_proc = false;
};

// What starts the child for `args` (the program's path first) with `env` as its
// whole environment, under `place`.
inline vd_test::ChildSpec program_spec(std::vector<std::string> args, std::vector<std::string> env,
                                       const SpawnPlace& place = {}) {
  vd_test::ChildSpec spec;
  spec.argv = std::move(args);
  spec.env = std::move(env);
  if (place.input) spec.in = vd_test::ChildStream::file(place.input->string());
  spec.folder = place.folder;
  spec.limits = place.limits;
  spec.user = place.user;
  spec.hidden_proc = place.hidden_proc;
  return spec;
}

// How the child ended, into `run`.
inline void take_end(const vd_test::ChildEnd& end, ProgramRun& run) {
  run.status = end.status;
  run.signal = end.signal;
}

// `args` start with the path of the program to run; `env` holds
// "NAME=value" entries and is the child's whole environment. Output is
// caught in files under `scratch` (program.out and program.err, left
// there).
inline ProgramRun run_binary(const std::filesystem::path& scratch, std::vector<std::string> args,
                             std::vector<std::string> env, const SpawnPlace& place = {}) {
  vd_test::ChildSpec spec = program_spec(std::move(args), std::move(env), place);
  spec.out = vd_test::ChildStream::file((scratch / "program.out").string());
  spec.err = vd_test::ChildStream::file((scratch / "program.err").string());
  const vd_test::ChildRun child = vd_test::run_child(std::move(spec), scratch);
  ProgramRun run;
  take_end(child.end, run);
  run.out = child.out;
  run.err = child.err;
  return run;
}

// One processor of those this process may run on (the first), or none.
inline std::optional<int> one_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return std::nullopt;
}

// As run_binary, with standard input /dev/null unless `place` names one,
// the child (and all it starts) bound to the one processor `cpu` (to none
// with a negative `cpu`), in a process group of its own. A child still
// running after `limit` is killed with its group and `timed_out` set: a
// hang fails the test instead of holding it up.
struct PinnedRun {
  ProgramRun run;
  bool timed_out = false;
};
inline PinnedRun run_binary_on_cpu(const std::filesystem::path& scratch, int cpu, std::chrono::seconds limit,
                                   std::vector<std::string> args, std::vector<std::string> env,
                                   const SpawnPlace& place = {}) {
  vd_test::ChildSpec spec = program_spec(std::move(args), std::move(env), place);
  if (!place.input) spec.in = vd_test::ChildStream::null();
  spec.out = vd_test::ChildStream::file((scratch / "program.out").string());
  spec.err = vd_test::ChildStream::file((scratch / "program.err").string());
  if (cpu >= 0) spec.cpu = cpu;
  spec.own_group = true;
  const vd_test::ChildRun child =
      vd_test::run_child(std::move(spec), scratch, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  PinnedRun pinned;
  pinned.timed_out = child.end.timed_out;
  take_end(child.end, pinned.run);
  pinned.run.out = child.out;
  pinned.run.err = child.err;
  return pinned;
}

// Runs the built vantrel-dorrik with `args` after its path, reading its
// standard error as it comes, and sends it SIGINT (as Ctrl-C does) as soon
// as `after` has appeared there; `interrupted` tells whether it did.
inline ProgramRun run_program_interrupted(const std::filesystem::path& scratch, std::vector<std::string> args,
                                          std::vector<std::string> env, const std::string& after) {
  args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
  ProgramRun run;
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return run;
  const std::filesystem::path out = scratch / "program.out";
  vd_test::ChildSpec spec = program_spec(std::move(args), std::move(env));
  spec.out = vd_test::ChildStream::file(out.string());
  spec.err = vd_test::ChildStream::descriptor(err_pipe[1]);
  const pid_t pid = vd_test::start_child(spec);
  ::close(err_pipe[1]);
  char buf[4096];
  for (ssize_t n; pid > 0 && ((n = ::read(err_pipe[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));) {
    if (n < 0) continue;
    run.err.append(buf, static_cast<std::size_t>(n));
    if (!run.interrupted && run.err.find(after) != std::string::npos) {
      ::kill(pid, SIGINT);
      run.interrupted = true;
    }
  }
  ::close(err_pipe[0]);
  if (pid > 0) take_end(vd_test::wait_child(pid), run);
  run.out = read_whole_file(out);
  return run;
}

// The built vantrel-dorrik running in the background, for tests where two
// runs meet. One of its streams (`watched`: 1 for standard output, 2 for
// standard error) comes through a pipe, so that the test can wait for a
// text there (a handshake, never a timed sleep); the other goes to a file
// under `scratch` named after `name`. With `input`, its standard input is a
// pipe the test writes. finish() reads the watched stream to its end and
// waits for the program.
class BackgroundRun {
 public:
  BackgroundRun(const std::filesystem::path& scratch, const std::string& name, std::vector<std::string> args,
                std::vector<std::string> env, int watched = 2, bool input = false)
      : watched_(watched), other_file_(scratch / (name + (watched == 1 ? ".err" : ".out"))) {
    args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
    int pipe_fds[2] = {-1, -1}, in_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    if (input && ::pipe2(in_fds, O_CLOEXEC) != 0) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      return;
    }
    vd_test::ChildSpec spec = program_spec(std::move(args), std::move(env));
    if (input) spec.in = vd_test::ChildStream::descriptor(in_fds[0]);
    (watched == 1 ? spec.out : spec.err) = vd_test::ChildStream::descriptor(pipe_fds[1]);
    (watched == 1 ? spec.err : spec.out) = vd_test::ChildStream::file(other_file_.string());
    pid_ = vd_test::start_child(spec);
    ::close(pipe_fds[1]);
    read_fd_ = pipe_fds[0];
    if (input) {
      ::close(in_fds[0]);
      input_fd_ = in_fds[1];
    }
  }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  ~BackgroundRun() {
    close_input();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      vd_test::wait_child(pid_);
    }
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  pid_t pid() const { return pid_; }
  // What the watched stream has given so far.
  const std::string& seen() const { return seen_; }

  // Reads the watched stream until `text` has appeared in it after what an
  // earlier wait found; false when the stream ended first.
  bool wait_for(const std::string& text) {
    for (;;) {
      if (auto at = seen_.find(text, searched_); at != std::string::npos) {
        searched_ = at + text.size();
        return true;
      }
      if (!read_some()) return false;
    }
  }

  void write_input(const std::string& text) {
    if (input_fd_ >= 0 && ::write(input_fd_, text.data(), text.size()) < 0) close_input();
  }
  void close_input() {
    if (input_fd_ >= 0) ::close(input_fd_);
    input_fd_ = -1;
  }

  // Ends it with `signal` (SIGKILL: as a machine that stops would).
  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  ProgramRun finish() {
    close_input();
    while (read_some()) {
    }
    ProgramRun run;
    if (pid_ > 0) {
      run.status = vd_test::wait_child(pid_).status;
      pid_ = -1;
    }
    (watched_ == 1 ? run.out : run.err) = seen_;
    (watched_ == 1 ? run.err : run.out) = read_whole_file(other_file_);
    return run;
  }

 private:
  bool read_some() {
    if (read_fd_ < 0) return false;
    char buf[4096];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      ::close(read_fd_);
      read_fd_ = -1;
      return false;
    }
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int watched_;
  std::filesystem::path other_file_;
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int input_fd_ = -1;
  std::string seen_;
  std::size_t searched_ = 0;
};

// Runs the built vantrel-dorrik with `args` after its path.
inline ProgramRun run_program(const std::filesystem::path& scratch, std::vector<std::string> args,
                              std::vector<std::string> env) {
  args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
  return run_binary(scratch, std::move(args), std::move(env));
}

}  // namespace cli::testing
