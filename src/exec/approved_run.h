// The one road from a sealed plan to its run: the operator's acknowledgement
// is checked against the plan (approval.h), the journal path is checked to
// be new, the receipt signer of that journal is opened, and the engine runs
// the approved plan, signing a receipt for each step. Every command that
// executes a plan of file actions goes this way.
//
// Thread rules: one call runs on one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "exec/engine.h"
#include "exec/execution_error.h"
#include "plan/action_plan.h"
#include "policy/sacred_path.h"

namespace exec::executor {

struct ApprovedRunRequest {
  std::string approved_by;
  std::string acknowledgement;
  std::string journal_path;  // must not exist yet
  std::optional<std::uint32_t> retention_days;
};

// Why a run did not happen, or stopped: `text` is the whole message for a
// refusal before the engine ran ("approval failed: {}", "journal already
// exists: {} ...", receipts::context_error_text's); `execution` is the
// engine's own error (CompletedWithFailures included) once it ran.
struct ApprovedRunFailure {
  std::string text;
  std::optional<ExecutionError> execution;
};

std::expected<ExecutionResult, ApprovedRunFailure> approve_sign_execute(plan::ActionPlan plan,
                                                                        const ApprovedRunRequest& request,
                                                                        const policy::SacredPathConfig& sacred);

}  // namespace exec::executor
