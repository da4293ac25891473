// Runs an external program by argument vector (never through a shell),
// found on PATH, with standard input closed, and captures its standard
// output. Standard error is passed through unless captured separately.
// Reentrant: each call owns its child and pipes.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace platform {

struct ProcessOutput {
  int exit_status = -1;     // the exit code, or -1 when ended by a signal
  std::string stdout_text;  // raw bytes
  std::string stderr_text;  // raw bytes, when captured
};

struct SpawnError {
  std::string message;  // why the program could not be started
};

struct RunOptions {
  bool capture_stderr = false;
  std::size_t max_output_bytes = 16u << 20;  // further output is read and dropped
};

std::expected<ProcessOutput, SpawnError> run_capture(const std::vector<std::string>& argv,
                                                     const RunOptions& options = {});

}  // namespace platform
