// The error of approval, validation and execution: one kind per way a plan
// can be refused or a run can stop, each with a fixed display text. A plain
// value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exec/simulation.h"

namespace exec::executor {

enum class ExecutionErrorKind {
  ChecksumMismatch,        // expected, got
  SacredPathViolation,     // path
  PathCollision,           // path
  SourceMissing,           // path
  Io,                      // message
  Journal,                 // message
  ApprovalInvalid,         // message
  SimulationFailed,        // simulation
  CompletedWithFailures,   // failed, succeeded
  DiskFull,                // needed, available (the check before a run), or message (as it went)
  Receipt,                 // message
  DestinationOutsideRoot,  // path (destination), root
};

enum class FailedItemKind { PermissionDenied, CrossFilesystemFallbackFailed, Other };

// An action that failed alone (the run went on without it).
struct FailedItem {
  std::string action_id;
  std::string source;
  std::string error;
  FailedItemKind kind = FailedItemKind::Other;
};

// "{action_id} {source}: {error}", the source as lossy UTF-8: how a failed
// action is named to the operator.
std::string failure_line(const FailedItem& item);

struct ExecutionError {
  ExecutionErrorKind kind = ExecutionErrorKind::Io;
  std::string message;   // Io, Journal, ApprovalInvalid, Receipt, DiskFull found as the run went
  std::string path;      // the path of path kinds; the destination
  std::string root;      // DestinationOutsideRoot
  std::string expected;  // ChecksumMismatch
  std::string got;       // ChecksumMismatch
  std::uint64_t failed = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t already_done = 0;  // actions whose end state held before the run came to them
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  // Set when files had changed before the run stopped: the journal to roll
  // back from names what was done.
  bool changed = false;
  std::string journal;
  // One line per action that failed alone: "{action_id} {source}: {why}"
  // (failure_line), and the same actions as records.
  std::vector<std::string> failures;
  std::vector<FailedItem> failed_items;
  SimulationResult simulation;

  static ExecutionError with_message(ExecutionErrorKind kind, std::string message);
  static ExecutionError with_path(ExecutionErrorKind kind, std::string path);

  // "checksum mismatch: expected {}, got {}", "io: {}", "approval invalid:
  // {}", "simulation failed: {n} issue(s):" followed by one line per issue
  // (`message`, from simulation_issue_lines) or, without them, the
  // simulation's structure, ...
  std::string display() const;
};

}  // namespace exec::executor
