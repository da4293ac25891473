// plan-filter's front end: its options read by the command line's option
// parser, the child plan cut and written by the planner
// (flow/plan_filter.h), and the report line.
#pragma once

#include <ostream>

#include "cli/handlers.h"

namespace cli {

// Options: --plan <PARENT.json> --output <CHILD.json> [--action-id ID]...
// [--path-prefix P]... [--category C]... [--min-allocated-bytes N]
// [--min-stale-score S] [--max-actions N] [--max-source-bytes N]
// [--root-only] [--volume-root DIR]. On success the line "plan-filter:
// parent=… → child=… actions N→M, checksum …" goes to `err`. Nothing is
// written to the output path unless every step before the write succeeded.
CommandResult run_plan_filter_command(const Args& args, std::ostream& err);

}  // namespace cli
