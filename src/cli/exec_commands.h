// What simulate and execute print of their workflow's outcome; once prints
// its simulate and execute stages the same way, and route --execute names
// its failed actions as execute does. Main thread only (they write to the
// standard streams).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/handlers.h"
#include "flow/act.h"

namespace cli {

// The simulation's JSON on standard output; then "simulate OK: {n} actions
// would succeed" on standard error and, with `list_plan`, what the plan
// moves (cli/plan_text.h), or the failure "simulate BLOCKED: {n} issue(s)"
// when the plan may not run.
CommandResult print_simulation(const flow::SimulateOutcome& outcome, bool list_plan = true);

// The failed actions named one by one, at most this many.
inline constexpr std::size_t kListedFailures = 20;

// What a run's actions came to: "{n} succeeded, {n} failed", with "{n}
// already done" between the two when some were found done before the run
// came to them.
std::string execution_counts(std::uint64_t succeeded, std::uint64_t already_done, std::uint64_t failed);

// The actions that failed alone, on standard error, one line each
// ("failed: {action_id} {source}: {why}"), the first kListedFailures of
// them, then "failed: and {n} more; the journal {journal} names each".
// What execute, once --execute and route --execute print.
void print_failed_actions(const std::vector<std::string>& failures, std::string_view journal);

// The failed actions (print_failed_actions), then "Execution complete:
// {execution_counts}" on standard error (or "Execution stopped: ..." for a
// run that stopped part-way).
void print_execution(const flow::ExecuteOutcome& outcome, std::string_view journal);

}  // namespace cli
