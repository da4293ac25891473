// Runs an external program by argument vector (never through a shell), with
// standard input closed, and captures its standard output. Standard error is
// passed through unless captured separately. A program named without a "/"
// is looked up on PATH; callers that must not depend on the working
// directory resolve the program first with find_on_path.
//
// A run may carry a time limit: the child runs in a process group of its
// own, and when the limit passes the whole group is killed (SIGKILL) and
// reaped, so a hung program and anything it started are stopped; the output
// read so far is kept and `timed_out` is set.
//
// Reentrant: each call owns its child and pipes.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProcessOutput {
  int exit_status = -1;     // the exit code, or -1 when ended by a signal
  bool timed_out = false;   // the time limit passed and the child was killed
  std::string stdout_text;  // raw bytes
  std::string stderr_text;  // raw bytes, when captured
};

struct SpawnError {
  std::string message;  // why the program could not be started
};

struct RunOptions {
  bool capture_stderr = false;
  std::size_t max_output_bytes = 16u << 20;  // further output is read and dropped
  // Kill the child (and its process group) once this much time has passed.
  std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
  // "NAME=value" entries that replace or add to the inherited environment.
  std::vector<std::string> environment = {};
};

std::expected<ProcessOutput, SpawnError> run_capture(const std::vector<std::string>& argv,
                                                     const RunOptions& options = {});

// True when the path, symbolic links followed, is a regular file with at
// least one execute permission bit.
bool is_executable_file(const std::string& path);

// The first executable file named `name` in the absolute entries of the
// colon-separated `search_path`. Empty and relative entries are skipped, so
// the result never depends on the working directory; a name containing "/"
// finds nothing.
std::optional<std::string> find_on_path(std::string_view name, std::string_view search_path);

// find_on_path over the PATH environment variable (nothing when unset).
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace platform
