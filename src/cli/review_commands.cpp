// Handlers of plan (the quarantine plan from recorded review decisions) and
// review (the interactive dialogue that records those decisions).
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "review/review.h"
#include "review/review_session.h"
#include "cli/handlers.h"
#include "exec/approval.h"
#include "graph/open_graph_store.h"
#include "kit/atomic_write.h"
#include "plan/plan_json.h"
#include "policy/resolve_bundle.h"

namespace cli {

namespace {

// A sealed plan is written whole through the durable writer.
CommandResult write_whole_file(const std::string& path, const std::string& text) {
  kit::AtomicWriteOptions options;
  options.create_parent = false;
  if (auto written = kit::atomic_write(path, text, options); !written) {
    return std::unexpected(fmt::format("failed to write plan {}: {}", path, written.error().system_message));
  }
  return {};
}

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
  auto store = graph::open_existing_graph_store(*db);
  if (!store) return std::unexpected(store.error());
  auto plan = review::generate_quarantine_plan(*store, *quarantine);
  if (!plan) return std::unexpected(fmt::format("plan generation failed: {}", plan.error().display()));

  if (auto made = ensure_parent(*output); !made) return std::unexpected(made.error());
  auto text = plan::plan_to_json(*plan);
  if (!text) return std::unexpected(text.error());
  if (auto wrote = write_whole_file(*output, *text); !wrote) return wrote;

  print_err(fmt::format("Plan generated: {} actions, checksum {}\n", plan->summary.total_actions,
                        plan->checksum.substr(0, 16)));
  if (auto ack = exec::executor::required_acknowledgement_for_plan(*plan)) {
    print_err(fmt::format("To execute this plan: --approval-ack \"{}\"\n", *ack));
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
  auto bundle = policy::resolve_bundle(args);
  if (!bundle) return std::unexpected(bundle.error());
  auto store = graph::open_existing_graph_store(*db);
  if (!store) return std::unexpected(store.error());

  auto findings = review::build_review_findings(*store, bundle->bundle.id);
  if (!findings) return std::unexpected(fmt::format("failed to build review queue: {}", findings.error().display()));
  auto session = review::run_review_session(*store, *findings, std::cin, std::cout, std::cerr);
  if (!session) return std::unexpected(session.error());
  return {};
}

}  // namespace cli
