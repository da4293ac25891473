/*
 * Starts a program with posix_spawn, collects its output through pipes and waits for it to end,
 * and also looks up programs on a search path. A run goes through fixed stages: open the pipes,
 * describe the child, spawn it, close the parent's write ends, read until the pipes close, then
 * reap the child. One deadline, counted from just before the spawn, covers both the reading and
 * the waiting. When it passes, the process group is killed and the child is still reaped.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

extern char** environ;

namespace platform {
namespace {

// Owns both ends of a pipe; -1 marks an end that is not open. Whoever closes an end early must set
// it back to -1, or the destructor would close that number again.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  bool open() {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs started at the same time. A stray copy
    // of the write end would hold back the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
};

using Clock = std::chrono::steady_clock;

// Reads both pipes until they close, keeping at most `limit` bytes of each.
// Returns false when the deadline passed first.
bool drain(int out_fd, int err_fd, std::size_t limit, std::optional<Clock::time_point> deadline, std::string& out,
           std::string& err) {
  // poll ignores negative descriptors, so an uncaptured error stream and a finished pipe both stay
  // in the array as -1.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  while (open_count > 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      // Waits at most a second at a time, which keeps a long limit within an int; the time left is
      // worked out again on each pass.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (ready == 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both retire the pipe; the loop ends when neither is open.
      if (n <= 0) {
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      // With a limit of 10 and 8 bytes stored, a read of 5 adds 2 and drops 3. Reading goes on
      // past the limit so that the child does not block on a full pipe.
      std::size_t room = limit > sinks[i]->size() ? limit - sinks[i]->size() : 0;
      sinks[i]->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  return true;
}

// The inherited environment with the given "NAME=value" entries in place of
// (or beside) the inherited ones of the same names.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> result;
  // An entry without "=" counts as a name in full.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
    if (!replaced) result.emplace_back(entry);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

}  // namespace

std::expected<ProcessOutput, SpawnError> run_capture(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return std::unexpected(SpawnError{"no program given"});
  Pipe out, err;
  if (!out.open() || (options.capture_stderr && !err.open())) {
    return std::unexpected(SpawnError{std::string("pipe: ") + std::strerror(errno)});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate does not inherit close-on-exec, so descriptor 1 stays open in the new program
  // while the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
  if (options.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
  // A time-limited child leads a process group of its own, so that the
  // whole group can be killed when the limit passes.
  // The child gets the default action of the file-size signal, which this
  // program ignores (it reports the failed write instead).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.time_limit) {
    flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> args;
  // These pointers refer to the caller's strings, which must stay unchanged until the spawn
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.environment.empty()) {
    env_entries = child_environment(options.environment);
    // Pointers are taken only once the list is complete, because growing it could move the
    // strings.
    for (std::string& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const auto started = Clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error code itself, so errno is not used.
  if (rc != 0) return std::unexpected(SpawnError{argv[0] + ": " + std::strerror(rc)});

  ::close(out.write_end);
  // While the parent held a write end, the reads would never reach end of file.
  out.write_end = -1;
  if (err.write_end >= 0) {
    ::close(err.write_end);
    err.write_end = -1;
  }
  ProcessOutput result;
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = started + *options.time_limit;
  if (!drain(out.read_end, err.read_end, options.max_output_bytes, deadline, result.stdout_text,
             result.stderr_text)) {
    // Reading stops early only with a time limit set, so the child leads its own group and the
    // negative pid names that group.
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
  }
  int status = 0;
  // The output may have closed before the child ended: wait out the rest of
  // the limit, then kill.
  while (true) {
    // Polls without blocking only while a limit is still running. Without one, or after the kill,
    // it blocks until the child ends.
    const pid_t waited = ::waitpid(pid, &status, deadline && !result.timed_out ? WNOHANG : 0);
    if (waited == pid) break;
    if (waited < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SpawnError{std::string("waitpid: ") + std::strerror(errno)});
    }
    // Reached only when the non-blocking wait found the child still running, so the deadline is
    // set.
    if (Clock::now() >= *deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
    } else {
      ::usleep(10'000);
    }
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool is_executable_file(const std::string& path) {
  struct ::stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    const std::size_t colon = search_path.find(':');
    const std::string_view entry = search_path.substr(0, colon);
    // For "/usr/bin::bin:/opt/x", only the first and last entries are tried; the empty one and
    // "bin" are skipped.
    if (!entry.empty() && entry.front() == '/') {
      std::string candidate(entry);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::optional<std::string> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_on_path(name, path);
}

}  // namespace platform
