// The route and watch workflows around the router and the watcher: the
// roots taken as the system takes them (kit::resolved_place: absolute, links
// followed, "link/.." the folder above the link's target, never the folder
// holding the link), so that plans name the folders meant, the same from any
// working folder, and execution can confine them to one root; the
// protected-path rules taken from the base bundle file, never
// from --bundle, and watch's rounds repeated until one delivers.
//
// Thread rules: main thread only; watch blocks its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "exec/engine.h"
#include "packs/router.h"
#include "packs/watch.h"

namespace flow {

struct RoutePlanRequest {
  std::string root;                        // as typed
  std::optional<std::string> destination;  // else "Vantrel Routed" below the root
  std::optional<std::string> plan_out;     // else nothing is written
};

struct RoutePlanOutcome {
  packs::router::RoutePlan plan;
  // With plan_out, what route --execute will demand for the written plan
  // (none when it proposes nothing).
  std::optional<std::string> acknowledgement;
};

// The dry run: builds the proposals and, with plan_out, writes them (create
// or replace, through the durable writer; missing folders are not created).
// Errors: "failed to load bundle {path}: {…}", the router's texts.
std::expected<RoutePlanOutcome, std::string> route_plan(const RoutePlanRequest& request);

struct RouteExecuteRequest {
  std::string root;                        // as typed
  std::optional<std::string> destination;  // else "Vantrel Routed" below the root
  std::string plan_path;
  std::string journal;
  std::string approved_by;
  std::optional<std::string> approval_ack;  // none: fails naming the one required
};

// Reads and checks the route plan file (every path confined to its root),
// rebuilds the sealed plan, checks the acknowledgement and executes.
// CompletedWithFailures is returned as a result with failed > 0 and the
// failed actions in failed_items.
// Errors: "failed to load bundle {path}: {…}", the router's texts; without
// a destination, a plan whose destinations lie outside the default one is
// refused naming --destination-root.
std::expected<exec::executor::ExecutionResult, std::string> route_execute(const RouteExecuteRequest& request);

struct WatchRequest {
  std::string root;
  std::uint64_t timeout_ms = 60000;  // a round's limit; beyond what nanoseconds hold, none
  bool once = false;                 // one round: a time-out is then an error
};

// Watches until a round delivers a queue, hands it to `delivered`, and
// returns after one round with `once`, else watches again. One subscription
// serves every round, so nothing that happens between two rounds is
// missed. A round that times out without `once` is simply repeated.
// `notice` is told when events were lost and the folder re-listed.
// Errors: "failed to load bundle {path}: {…}", the watcher's texts;
// `delivered`'s own error ends the watch with it.
std::expected<void, std::string> watch(
    const WatchRequest& request,
    const std::function<std::expected<void, std::string>(const packs::watch::WatchQueue&)>& delivered,
    const std::function<void(const std::string&)>& notice = {});

}  // namespace flow
