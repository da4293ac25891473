// Handlers of plan (the quarantine plan from recorded review decisions) and
// review (the interactive dialogue that records those decisions). The work
// is the workflow layer's (flow/review.h); these read options and print.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include <unistd.h>
#include <string>

#include "cli/arguments.h"
#include "cli/handlers.h"
#include "cli/plan_text.h"
#include "flow/review.h"
#include "plan/quarantine_plan.h"

namespace cli {

namespace {

// Every answer is recorded in the graph as it is given, so Ctrl-C at the
// prompt ends the dialogue at once with one line saying so. The graph's
// lock goes with the process.
constexpr char kInterrupted[] =
    "\nReview stopped (Ctrl-C): the decisions made so far are kept; run review again to go on.\n";

extern "C" void end_review_on_interrupt(int) {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kInterrupted, sizeof kInterrupted - 1);
  ::_exit(130);
}

// Ctrl-C ends the process as above while it lives; the earlier action
// comes back after.
class InterruptEndsReview {
 public:
  InterruptEndsReview() {
    struct sigaction action{};
    action.sa_handler = end_review_on_interrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptEndsReview() { ::sigaction(SIGINT, &previous_, nullptr); }
  InterruptEndsReview(const InterruptEndsReview&) = delete;
  InterruptEndsReview& operator=(const InterruptEndsReview&) = delete;

 private:
  struct sigaction previous_{};
};

void print_err(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

CommandResult handle_plan(const Args& args) {
  const auto db = flag_value(args, "--db");
  if (!db) return std::unexpected(std::string("usage: vantrel-dorrik plan --db <DB> --quarantine <DIR> --output <PLAN_JSON>"));
  const auto quarantine = flag_value(args, "--quarantine");
  if (!quarantine) return std::unexpected(std::string("--quarantine <DIR> is required"));
  const auto output = flag_value(args, "--output");
  if (!output) return std::unexpected(std::string("--output <PLAN_JSON> is required"));
  auto planned = flow::quarantine_plan({*db, *quarantine, *output});
  if (!planned) return std::unexpected(planned.error());

  print_err(fmt::format("Plan generated: {} actions, checksum {}\n", planned->plan.summary.total_actions,
                        planned->plan.checksum.substr(0, 16)));
  for (const std::string& item : planned->plan.review_items) {
    if (plan::planner::is_plan_note(item)) print_err(item + "\n");
  }
  print_err(plan_overview(planned->plan, *output));
  if (planned->acknowledgement) print_err(execute_line(*planned->acknowledgement));
  return {};
}

CommandResult handle_review(const Args& args) {
  std::optional<std::string> db;
  if (args.size() >= 2) db = flag_value(args, "--db");
  if (!db) db = first_positional("review", args);
  if (!db) {
    return std::unexpected(
        std::string("usage: vantrel-dorrik review --db <GRAPH_DB> (or vantrel-dorrik review <GRAPH_DB>)"));
  }
  InterruptEndsReview interrupt;
  auto session = flow::review({*db, flag_value(args, "--bundle")}, std::cin, std::cout, std::cerr);
  if (!session) return std::unexpected(session.error());
  return {};
}

}  // namespace cli
