// The folder router: proposes, for every regular file below one folder, a
// destination folder under a routing root, chosen by a fixed list of rules
// on the file's extension, name and path; then turns a reviewed route plan
// into a sealed plan of Move actions for the execution engine. Files are
// placed, never quarantined, so a routing journal is never purgeable.
//
// It works on the file system directly, never follows symbolic links, and
// never touches a protected path (sacred, or inside a Git working tree) nor
// one of the program's own files (kit/own_files.h: its signing key,
// databases, journals and their companions, plans, run folders, and the
// files a run holds in a quarantine or on an offload tier), which it leaves
// out as the scan does; a root in a quarantine where a run holds files is
// refused, and so is a destination in or below a folder where a run holds
// files (policy::held_destination).
// Thread rules: plain functions; one call runs on one thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "graph/classification.h"
#include "plan/action_plan.h"
#include "policy/sacred_path.h"

namespace packs::router {

struct RouteConfig {
  std::string root;
  std::string destination_root;
  policy::SacredPathConfig policy;
};

struct RouteProposal {
  std::string source;
  std::string destination;
  graph::Classification classification = graph::Classification::Unknown;
  double confidence = 0.0;
  std::string reason;
};

struct RouteSkip {
  std::string path;
  std::string reason;  // "sacred_path" or "already_under_destination_root"
};

struct RoutePlan {
  std::vector<RouteProposal> proposals;
  std::vector<RouteSkip> skipped;
};

struct RouteError {
  enum class Kind {
    RootMissing,
    RootNotDirectory,
    ProtectedRoot,
    ProtectedDestination,
    WalkFailed,
    NoProposals,
    PlanSerialization,
    Unconfined,
  };
  Kind kind = Kind::WalkFailed;
  std::string detail;
  std::string display() const;
};

// The default routing root below a target root.
inline constexpr std::string_view kDefaultDestinationFolder = "Vantrel Routed";

std::string route_volume_id(const std::string& root);
std::expected<void, RouteError> validate_route_root(const std::string& root, const policy::SacredPathConfig& policy);
std::expected<void, RouteError> validate_destination_root(const std::string& destination_root,
                                                          const policy::SacredPathConfig& policy);

// The rule that decides one file: class, confidence, reason and folder.
struct RouteRule {
  graph::Classification classification;
  double confidence;
  std::string reason;
};
// Words are read from the part of `path` below `root` (the routed folder),
// the whole path when it is not below it.
RouteRule classify_for_route(const std::string& path, std::string_view root = {});
std::string_view destination_folder(graph::Classification classification);

std::expected<RoutePlan, RouteError> build_route_proposals(RouteConfig config);

// Checks a route plan read back from a file before anything runs: every
// source strictly inside `root`, every destination strictly inside
// `destination_root`, no ".." anywhere, no protected path, no symbolic link
// on the way from either root to an entry, and no two proposals sharing a
// destination. Unconfined names the first offending path.
std::expected<void, RouteError> check_route_plan_confined(const RoutePlan& plan, const std::string& root,
                                                          const std::string& destination_root,
                                                          const policy::SacredPathConfig& policy);

// A sealed plan of Move actions (one per proposal, "route:{i}", inverse
// Move back) whose volume root is the deepest folder holding the destination
// root and every source, so execution confines every move to it.
std::expected<plan::ActionPlan, RouteError> build_executor_plan(const RoutePlan& plan,
                                                                const std::string& destination_root,
                                                                const std::string& volume_id);

// The plan's JSON text: packs/records_json.h.

}  // namespace packs::router
