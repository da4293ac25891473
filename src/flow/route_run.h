// The route command's two steps as single calls: the dry run (proposals,
// optional plan file) and the execution of a reviewed route plan file
// through approval, the execution engine, its journal and receipts.
// Thread rules: one call runs on one thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "exec/engine.h"
#include "packs/router.h"
#include "policy/sacred_path.h"

namespace packs::router {

struct RouteDryRunRequest {
  std::string root;
  std::string destination_root;
  std::optional<std::string> plan_out;
  policy::SacredPathConfig policy;
};

// Builds the proposals and, with plan_out, writes them (create or replace,
// through the durable writer; missing folders are not created).
std::expected<RoutePlan, std::string> route_dry_run(const RouteDryRunRequest& request);

struct RouteExecuteRequest {
  std::string root;
  std::string destination_root;
  std::string plan_path;
  std::string journal;
  std::string approved_by;
  std::optional<std::string> approval_ack;  // none: fails naming the one required
  policy::SacredPathConfig policy;
};

// Reads and checks the route plan file (every path confined to its root),
// rebuilds the sealed plan, checks the acknowledgement and executes.
// CompletedWithFailures is returned as a result with failed > 0.
std::expected<exec::executor::ExecutionResult, std::string> route_execute(const RouteExecuteRequest& request);

}  // namespace packs::router
