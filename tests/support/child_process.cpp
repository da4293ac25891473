/*
 * Starts child processes for tests, waits for them and collects how they ended. start_child builds
 * the argument vectors, streams and limits in the parent, forks, and lets the child apply them by
 * system calls before execve; wait_child then reaps it, and run_child joins the two around capture
 * files. Setup that fails in the child shows up as exit status 127, while a stream file that
 * cannot be opened gives -1 before any fork. Test code can also run in a new process: child_work
 * builds a command line for this same executable, and run_child_work_if_asked finds the registered
 * function by name.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>

extern char** environ;

namespace vd_test {
namespace {

// A descriptor opened here for a child's stream, closed once the child
// has its own.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int d) : fd(d) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `stream` for the child's descriptor `target` (0 reads, 1 and 2
// write); the descriptor the child takes, -1 where it inherits, -2 when a
// file cannot be opened.
int opened_for(const ChildStream& stream, int target, OwnedFd& owned) {
  const int write_flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  switch (stream.kind) {
    case ChildStream::Kind::kInherit:
    case ChildStream::Kind::kSameAsOutput:
      return -1;
    case ChildStream::Kind::kDescriptor:
      return stream.fd;
    case ChildStream::Kind::kNull:
      owned.fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      break;
    case ChildStream::Kind::kPath:
      owned.fd = target == 0 ? ::open(stream.path.c_str(), O_RDONLY | O_CLOEXEC)
                             : ::open(stream.path.c_str(), write_flags, 0644);
      break;
  }
  return owned.fd >= 0 ? owned.fd : -2;
}

// In the child: `from` becomes descriptor `to`, kept across the exec.
bool give(int from, int to) {
  if (from < 0) return true;
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared by hand; a descriptor made by dup2 starts without it.
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// In the child: a mount namespace of its own with an empty file system over
// /proc, but for /proc/self/environ holding `environ_text`.
bool hide_proc(const std::string& environ_text) {
  // The mounts are made private before the tmpfs goes over /proc; with shared propagation it could
  // otherwise appear in the parent's namespace too.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k") != 0) {
    return false;
  }
  if (environ_text.empty()) return true;
  if (::mkdir("/proc/self", 0755) != 0) return false;
  const int fd = ::open("/proc/self/environ", O_WRONLY | O_CREAT | O_EXCL, 0444);
  // A short write counts as failure, so the program never starts with half an environment to read.
  const bool written =
      fd >= 0 && ::write(fd, environ_text.data(), environ_text.size()) == static_cast<ssize_t>(environ_text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The map is a static inside the function so that it exists at the first registration, which runs
// during static initialization, where the order between source files is not fixed.
std::map<std::string, ChildWorkFunction>& works() {
  static std::map<std::string, ChildWorkFunction> registered;
  return registered;
}

constexpr std::string_view kWorkSwitch = "--vd-child-work";

}  // namespace

std::string program_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const std::string folder(folders.substr(0, colon));
    folders = colon == std::string_view::npos ? std::string_view{} : folders.substr(colon + 1);
    // An empty element in PATH stands for the current folder: with "/bin::/opt" the second
    // candidate is "./name".
    const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

std::vector<std::string> environment_with(const std::vector<std::string>& entries) {
  std::vector<std::string> env = entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view inherited = *e;
    // The name keeps its "=", so an entry "PATH=/x" replaces PATH but leaves a variable such as
    // PATHEXT alone.
    const std::string_view name = inherited.substr(0, inherited.find('=') + 1);
    const bool replaced =
        std::any_of(entries.begin(), entries.end(), [&](const std::string& mine) { return mine.starts_with(name); });
    if (!replaced) env.emplace_back(inherited);
  }
  return env;
}

pid_t start_child(const ChildSpec& spec) {
  if (spec.argv.empty()) return -1;
  // Everything the child uses is made here, before the fork.
  std::vector<std::string> args = spec.argv;
  args[0] = program_on_path(args[0]);
  if (args[0].empty()) args[0] = spec.argv[0];  // the exec fails: status 127
  std::vector<std::string> env = spec.env ? *spec.env : environment_with({});
  std::vector<char*> argp, envp;
  // These pointers lead into the strings of args and env, so neither vector may change from here
  // to the exec.
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string environ_text;
  if (spec.hidden_proc) {
    // Each entry ends in a zero byte, the form the kernel gives /proc/self/environ.
    for (const auto& e : env) environ_text.append(e).push_back('\0');
  }
  const std::string folder = spec.folder ? spec.folder->string() : std::string();
  std::vector<rlimit> limits;
  for (const auto& [resource, value] : spec.limits) limits.push_back({value, value});
  cpu_set_t one;
  CPU_ZERO(&one);
  if (spec.cpu) CPU_SET(*spec.cpu, &one);
  // The parent's copies close when this function returns; the child's close at the exec by
  // O_CLOEXEC, except those given to 0, 1 or 2.
  OwnedFd in_owned, out_owned, err_owned;
  const int in = opened_for(spec.in, 0, in_owned);
  const int out = opened_for(spec.out, 1, out_owned);
  const int err = opened_for(spec.err, 2, err_owned);
  if (in == -2 || out == -2 || err == -2) return -1;
  const bool err_to_out = spec.err.kind == ChildStream::Kind::kSameAsOutput;

  const pid_t pid = ::fork();
  if (pid == 0) {
    // From here to the exec: system calls on what was made above, nothing else.
    if (spec.own_group) ::setpgid(0, 0);
    // Standard error is joined to output last, once descriptor 1 is already the child's own;
    // earlier it would copy the parent's output.
    if (!give(in, 0) || !give(out, 1) || !give(err, 2) || (err_to_out && ::dup2(1, 2) != 2)) ::_exit(127);
    if (spec.cpu && ::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(127);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
    if (spec.hidden_proc && !hide_proc(environ_text)) ::_exit(127);
    if (!limits.empty()) ::close_range(3, ~0U, 0);
    for (std::size_t k = 0; k < limits.size(); ++k) {
      if (::setrlimit(spec.limits[k].first, &limits[k]) != 0) ::_exit(127);
    }
    // The user changes last, since the mounts and raising a hard limit need rights it may lack.
    // Groups go before setuid for the same reason: once root is given up, setgroups and setgid
    // would be refused.
    if (spec.user && (::setgroups(0, nullptr) != 0 || ::setgid(*spec.user) != 0 || ::setuid(*spec.user) != 0)) {
      ::_exit(127);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  if (pid > 0 && spec.own_group) ::setpgid(pid, pid);  // either side may be first
  return pid;
}

// A pid of 0 or less returns the default end at once, so the result of a failed start_child can be
// passed straight in.
ChildEnd wait_child(pid_t pid, std::optional<std::chrono::milliseconds> limit, bool group) {
  ChildEnd end;
  if (pid <= 0) return end;
  int status = 0;
  bool ended = false;
  if (!limit) {
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ended = got == pid;
  } else {
    // Waits on the child's pidfd (or, on a kernel without one, a tenth of
    // a second at a time) until it ends or the limit is reached.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
      // The child is asked about before the clock is read, so one that has already ended is reaped
      // even with a limit of 0.
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        ended = true;
        break;
      }
      if (got < 0 && errno != EINTR) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions: with 0.6 ms left the count is 0 and the wait is over.
      if (left.count() <= 0) break;
      // With a pidfd, poll wakes as soon as the child ends. Without one it watches nothing and
      // only sleeps: 250 ms left becomes naps of about 100, 100 and 50, with a waitpid between
      // them.
      pollfd fd{pidfd, POLLIN, 0};
      ::poll(&fd, pidfd >= 0 ? 1 : 0,
             static_cast<int>(std::min<long long>(left.count(), pidfd >= 0 ? left.count() : 100)));
    }
    if (pidfd >= 0) ::close(pidfd);
    if (!ended) {
      // A group kill needs the child to lead its own group, which own_group sets up. The waitpid
      // after it reaps the child; one that ended by itself just before the kill keeps its own
      // status, with timed_out still set.
      end.timed_out = true;
      ::kill(group ? -pid : pid, SIGKILL);
      ended = ::waitpid(pid, &status, 0) == pid;
    }
  }
  if (!ended) return end;
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

// Output is caught in files rather than pipes, so a child that writes a lot cannot block on a full
// pipe while the parent only waits. Files named by the caller are read back too but not removed; a
// stream sent to a descriptor or to null leaves its text empty.
ChildRun run_child(ChildSpec spec, const std::filesystem::path& scratch, std::optional<std::chrono::milliseconds> limit,
                   const std::string& name) {
  std::vector<std::filesystem::path> made;
  if (spec.out.kind == ChildStream::Kind::kInherit) {
    made.push_back(scratch / ("." + name + ".out"));
    spec.out = ChildStream::file(made.back());
  }
  const std::filesystem::path out_path = spec.out.kind == ChildStream::Kind::kPath ? spec.out.path : "";
  if (spec.err.kind == ChildStream::Kind::kInherit) {
    made.push_back(scratch / ("." + name + ".err"));
    spec.err = ChildStream::file(made.back());
  }
  const std::filesystem::path err_path = spec.err.kind == ChildStream::Kind::kPath ? spec.err.path : "";
  ChildRun run;
  const pid_t pid = start_child(spec);
  run.end = wait_child(pid, limit, spec.own_group);
  if (!out_path.empty()) run.out = read_whole(out_path);
  if (!err_path.empty()) run.err = read_whole(err_path);
  std::error_code ignored;
  for (const auto& p : made) std::filesystem::remove(p, ignored);
  return run;
}

bool proc_can_be_hidden() {
  ChildSpec spec;
  spec.argv = {"test", "!", "-e", "/proc/self/mountinfo"};
  spec.hidden_proc = true;
  // An empty environment makes hide_proc stop before creating /proc/self, so test finds nothing
  // there and exits 0; where the namespace is refused the child ends with 127.
  spec.env = std::vector<std::string>{};
  return wait_child(start_child(spec)).status == 0;
}

pid_t start_plain_child(int (*body)(const void* context), const void* context) {
  const pid_t pid = ::fork();
  // _exit skips the atexit handlers and the flush of stdio buffers copied from the parent, which
  // would otherwise run or print twice.
  if (pid == 0) ::_exit(body(context));
  return pid;
}

pid_t fork_single_threaded(int (*body)(const void* context), const void* context, int* threads) {
  int count = 0;
  std::error_code error;
  // /proc/self/task holds one entry per thread. A listing that fails refuses the fork as well,
  // since the count is then not known.
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  if (threads != nullptr) *threads = count;
  if (error || count != 1) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body(context));
  return pid;
}

bool register_child_work(const char* name, ChildWorkFunction work) {
  // A name registered twice keeps its first function, and the second call returns false.
  return works().emplace(name, work).second;
}

ChildSpec child_work(const std::string& name, std::vector<std::string> args) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  ChildSpec spec;
  spec.argv = {self.string(), std::string(kWorkSwitch), name};
  spec.argv.insert(spec.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return spec;
}

std::optional<int> run_child_work_if_asked(int argc, char** argv) {
  // The words are the executable, the switch, the name, then the arguments from argv[3] on; with
  // just three words the work gets an empty list. Any other command line gives no value, so main
  // can go on to the tests.
  if (argc < 3 || argv[1] != kWorkSwitch) return std::nullopt;
  const auto found = works().find(argv[2]);
  if (found == works().end()) {
    std::fprintf(stderr, "no child work named %s in this test executable\n", argv[2]);
    return 125;
  }
  return found->second(std::vector<std::string>(argv + 3, argv + argc));
}

}  // namespace vd_test
