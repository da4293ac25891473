/*
 * Builds execution errors and turns them into the text an operator reads. The two factories fill
 * in the kind and one text field, leaving the rest at their defaults, and display() later picks
 * the fields that belong to the kind.
 */
#include "exec/execution_error.h"

#include <fmt/format.h>

#include "kit/text.h"

namespace exec::executor {

std::string failure_line(const FailedItem& item) {
  return fmt::format("{} {}: {}", item.action_id, kit::utf8_lossy(item.source), item.error);
}

ExecutionError ExecutionError::with_message(ExecutionErrorKind kind, std::string message) {
  ExecutionError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The path is made valid UTF-8 here, so display() can insert it unchanged; a name with other bytes
// no longer matches the file on disk.
ExecutionError ExecutionError::with_path(ExecutionErrorKind kind, std::string path) {
  ExecutionError e;
  e.kind = kind;
  e.path = kit::utf8_lossy(path);
  return e;
}

std::string ExecutionError::display() const {
  using K = ExecutionErrorKind;
  switch (kind) {
    case K::ChecksumMismatch: return fmt::format("checksum mismatch: expected {}, got {}", expected, got);
    case K::SacredPathViolation: return fmt::format("sacred path violation: {}", path);
    case K::PathCollision: return fmt::format("path collision at target: {}", path);
    case K::SourceMissing: return fmt::format("source file missing: {}", path);
    case K::Io: return fmt::format("io: {}", message);
    case K::Journal: return fmt::format("journal: {}", message);
    case K::ApprovalInvalid: return fmt::format("approval invalid: {}", message);
    case K::SimulationFailed:
      if (message.empty()) return fmt::format("simulation failed: {}", simulation_debug_text(simulation));
      // The count comes from simulation.issues, not from the lines in message, so both must be
      // filled from the same result.
      return fmt::format("simulation failed: {} issue(s):\n{}", simulation.issues.size(), message);
    case K::CompletedWithFailures:
      // With failed 2, succeeded 5 and already_done 0 the text ends at "5 succeeded"; the third
      // count appears only from 1 up.
      if (already_done > 0) {
        return fmt::format("execution completed with failed items: {} failed, {} succeeded, {} already done", failed,
                           succeeded, already_done);
      }
      return fmt::format("execution completed with failed items: {} failed, {} succeeded", failed, succeeded);
    case K::DiskFull:
      if (!message.empty()) return fmt::format("disk full \xE2\x80\x94 {}", message);
      return fmt::format("disk full \xE2\x80\x94 needed {} bytes but only {} available", needed, available);
    case K::Receipt: return fmt::format("receipt: {}", message);
    case K::DestinationOutsideRoot:
      // with_path leaves root empty, so root has to be set separately for this kind.
      return fmt::format("plan refused: destination {} is not lexically under destination root {}", path, root);
  }
  return message;
}

}  // namespace exec::executor
