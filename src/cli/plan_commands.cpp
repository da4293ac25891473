// Handlers of the plan commands. plan-filter's whole logic lives with the
// planner; the handler passes its arguments and shows the report line on
// standard error.
#include "cli/handlers.h"

#include <cstdio>
#include <sstream>

#include "plan/plan_filter_command.h"

namespace cli {

CommandResult handle_plan_filter(const Args& args) {
  std::ostringstream report;
  CommandResult result = plan::run_plan_filter_command(args, report);
  const std::string line = report.str();
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return result;
}

}  // namespace cli
