// Handlers of plan (the quarantine plan from recorded review decisions) and
// review (the interactive dialogue that records those decisions). The work
// is the workflow layer's (flow/review.h); these read options and print.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "cli/handlers.h"
#include "flow/review.h"

namespace cli {

namespace {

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
  if (planned->acknowledgement) {
    print_err(fmt::format("To execute this plan: --approval-ack \"{}\"\n", *planned->acknowledgement));
  }
  return {};
}

CommandResult handle_review(const Args& args) {
  std::optional<std::string> db;
  if (args.size() >= 2) db = flag_value(args, "--db");
  if (!db) db = first_positional_arg(args);
  if (!db) {
    return std::unexpected(
        std::string("usage: vantrel-dorrik review --db <GRAPH_DB> (or vantrel-dorrik review <GRAPH_DB>)"));
  }
  auto session = flow::review({*db, flag_value(args, "--bundle")}, std::cin, std::cout, std::cerr);
  if (!session) return std::unexpected(session.error());
  return {};
}

}  // namespace cli
