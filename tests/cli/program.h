// Runs the built program as a child process with a given environment and
// collects its standard output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// Where a child's standard input comes from (else the parent's) and the
// folder it starts in (else the parent's); for run_binary_on_cpu, the
// resource limits (setrlimit's resource and value) it runs under, the
// user (and group) it runs as (a limit on processes binds only a user
// without the rights to pass it), and whether /proc is hidden from it (an
// empty file system mounted over it in a mount namespace of its own, as in
// a container without /proc; see proc_can_be_hidden).
struct SpawnPlace {
  std::optional<std::filesystem::path> input;
  std::optional<std::filesystem::path> folder;
  std::vector<std::pair<int, rlim_t>> limits;
  std::optional<uid_t> user;
  bool hidden_proc = false;
};

// In a child about to exec: a mount namespace of its own with an empty
// file system over /proc, but for the file /proc/self/environ holding
// `environ` (the environment, each entry ended by a NUL): a sanitizer's
// runtime reads its options there before the program starts (the program
// reads nothing of it). Async-signal-safe; false when it cannot be made.
inline bool hide_proc_in_child(const std::string& environ = {}) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k") != 0) {
    return false;
  }
  if (environ.empty()) return true;
  if (::mkdir("/proc/self", 0755) != 0) return false;
  const int fd = ::open("/proc/self/environ", O_WRONLY | O_CREAT | O_EXCL, 0444);
  const bool written = fd >= 0 && ::write(fd, environ.data(), environ.size()) == static_cast<ssize_t>(environ.size());
  if (fd >= 0) ::close(fd);
  return written;
}

// Whether a child can be given a hidden /proc here (it needs the right to
// make a mount namespace).
inline bool proc_can_be_hidden() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(hide_proc_in_child() && ::access("/proc/self/mountinfo", F_OK) != 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `args` start with the path of the program to run; `env` holds
// "NAME=value" entries and is the child's whole environment. Output is
// caught in files under `scratch`.
inline ProgramRun run_binary(const std::filesystem::path& scratch, std::vector<std::string> args,
                             std::vector<std::string> env, const SpawnPlace& place = {}) {
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::filesystem::path out = scratch / "program.out", err = scratch / "program.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (place.input) posix_spawn_file_actions_addopen(&actions, 0, place.input->c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (place.folder) posix_spawn_file_actions_addchdir_np(&actions, place.folder->c_str());
  ProgramRun run;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = read_whole_file(out);
  run.err = read_whole_file(err);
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

// As run_binary, with the child (and all it starts) bound to the one
// processor `cpu` (to none with a negative `cpu`), in a process group of its own. A child still running
// after `limit` is killed with its group and `timed_out` set: a hang fails
// the test instead of holding it up.
struct PinnedRun {
  ProgramRun run;
  bool timed_out = false;
};
inline PinnedRun run_binary_on_cpu(const std::filesystem::path& scratch, int cpu, std::chrono::seconds limit,
                                   std::vector<std::string> args, std::vector<std::string> env,
                                   const SpawnPlace& place = {}) {
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::filesystem::path out = scratch / "program.out", err = scratch / "program.err";
  const std::string input = place.input ? place.input->string() : "/dev/null";
  const std::string folder = place.folder ? place.folder->string() : ".";
  std::string environ_text;
  for (const auto& entry : env) environ_text.append(entry).push_back('\0');
  cpu_set_t one;
  CPU_ZERO(&one);
  if (cpu >= 0) CPU_SET(cpu, &one);
  PinnedRun pinned;
  // Between fork and exec the child calls only async-signal-safe functions
  // on what was made ready above.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int in = ::open(input.c_str(), O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
        (cpu >= 0 && ::sched_setaffinity(0, sizeof one, &one) != 0) || ::chdir(folder.c_str()) != 0 ||
        (place.hidden_proc && !hide_proc_in_child(environ_text))) {
      ::_exit(127);
    }
    // Only the three standard descriptors go to a run under limits: what a
    // test runner leaves open would otherwise count against them.
    if (!place.limits.empty()) ::close_range(3, ~0U, 0);
    for (const auto& [resource, value] : place.limits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) ::_exit(127);
    }
    if (place.user && (::setgroups(0, nullptr) != 0 || ::setgid(*place.user) != 0 || ::setuid(*place.user) != 0)) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return pinned;
  ::setpgid(pid, pid);  // either side may be first
  // Waits on the child's pidfd (or, on a kernel without one, a tenth of a
  // second at a time) until it ends or the limit is reached.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool ended = false;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      ended = true;
      break;
    }
    if (got < 0 && errno != EINTR) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{pidfd, POLLIN, 0};
    ::poll(&fd, pidfd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left.count(), pidfd >= 0 ? left.count() : 100)));
  }
  if (pidfd >= 0) ::close(pidfd);
  if (!ended) {
    pinned.timed_out = true;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  pinned.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pinned.run.out = read_whole_file(out);
  pinned.run.err = read_whole_file(err);
  return pinned;
}

// Runs the built vantrel-dorrik with `args` after its path, reading its
// standard error as it comes, and sends it SIGINT (as Ctrl-C does) as soon
// as `after` has appeared there; `interrupted` tells whether it did.
inline ProgramRun run_program_interrupted(const std::filesystem::path& scratch, std::vector<std::string> args,
                                          std::vector<std::string> env, const std::string& after) {
  args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  ProgramRun run;
  int err_pipe[2];
  if (::pipe(err_pipe) != 0) return run;
  const std::filesystem::path out = scratch / "program.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[1]);
  pid_t pid = 0;
  const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  char buf[4096];
  for (ssize_t n; started && (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) {
    run.err.append(buf, static_cast<std::size_t>(n));
    if (!run.interrupted && run.err.find(after) != std::string::npos) {
      ::kill(pid, SIGINT);
      run.interrupted = true;
    }
  }
  ::close(err_pipe[0]);
  if (started) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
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
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int pipe_fds[2] = {-1, -1}, in_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    if (input && ::pipe2(in_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], watched);
    posix_spawn_file_actions_addopen(&actions, watched == 1 ? 2 : 1, other_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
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
      ::waitpid(pid_, nullptr, 0);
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
      int status = 0;
      ::waitpid(pid_, &status, 0);
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
