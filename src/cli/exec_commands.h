// What simulate and execute print of their workflow's outcome; once prints
// its simulate and execute stages the same way.
#pragma once

#include "cli/handlers.h"
#include "flow/act.h"

namespace cli {

// The simulation's JSON on standard output; then "simulate OK: {n} actions
// would succeed" on standard error and, with `list_plan`, what the plan
// moves (cli/plan_text.h), or the failure "simulate BLOCKED: {n} issue(s)"
// when the plan may not run.
CommandResult print_simulation(const flow::SimulateOutcome& outcome, bool list_plan = true);

// "Execution complete: {n} succeeded, {n} failed" on standard error.
void print_execution(const flow::ExecuteOutcome& outcome);

}  // namespace cli
