// The acting workflows as the command line and once use them: simulate (a
// dry run of a plan file against the bundle's protected paths) and execute
// (the approved run of a plan file with its journal and signed receipts).
// The work itself is the executor's; these functions load the plan, the
// bundle and the receipt signer and hand them over.
//
// Thread rules: main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/simulation.h"
#include "plan/action_plan.h"

namespace flow {

struct SimulateRequest {
  std::string plan_path;
  std::optional<std::string> bundle_path;
};

struct SimulateOutcome {
  plan::ActionPlan plan;
  exec::executor::SimulationResult result;  // result.would_succeed says whether the plan may run
  std::string plan_path;                    // the file the plan was read from
};

// Errors: the plan file's load error, "plan refused: {path} no longer
// matches its checksum (…)" for a plan whose actions were changed after it
// was sealed, the bundle's texts.
std::expected<SimulateOutcome, std::string> simulate(const SimulateRequest& request);

struct ExecuteRequest {
  std::string plan_path;
  std::string journal_path;  // must not exist yet
  std::string operator_name;
  std::string acknowledgement;
  std::optional<std::string> bundle_path;
};

struct ExecuteOutcome {
  std::string plan_id;
  std::uint64_t succeeded = 0;
  std::uint64_t already_done = 0;  // found done before the run came to them (hard links already made)
  std::uint64_t failed = 0;  // failed items are in the journal for rollback
  std::vector<std::string> failures;  // one line per failed action
  // Set when the run stopped part-way after it had changed files: why it
  // stopped. The journal records what was done, for rollback.
  std::optional<std::string> stopped;
  std::string receipt_path;
};

std::expected<ExecuteOutcome, std::string> execute(const ExecuteRequest& request);

// What execute says when no acknowledgement was given: the exact text the
// plan file binds to, or why it cannot be told.
std::string missing_acknowledgement_text(const std::string& plan_path);

// The plan-bound acknowledgement of the plan file, or why there is none.
std::expected<std::string, std::string> bound_acknowledgement(const std::string& plan_path);

}  // namespace flow
