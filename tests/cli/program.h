// Runs the built program as a child process with a given environment and
// collects its standard output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cli::testing {

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // -1 when the program did not start or did not exit normally
  bool interrupted = false;  // run_program_interrupted: the interrupt was sent
};

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where a child's standard input comes from (else the parent's) and the
// folder it starts in (else the parent's).
struct SpawnPlace {
  std::optional<std::filesystem::path> input;
  std::optional<std::filesystem::path> folder;
};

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
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = read_whole_file(out);
  run.err = read_whole_file(err);
  return run;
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

// Runs the built vantrel-dorrik with `args` after its path.
inline ProgramRun run_program(const std::filesystem::path& scratch, std::vector<std::string> args,
                              std::vector<std::string> env) {
  args.insert(args.begin(), VD_BINARY_DIR "/bin/vantrel-dorrik");
  return run_binary(scratch, std::move(args), std::move(env));
}

}  // namespace cli::testing
