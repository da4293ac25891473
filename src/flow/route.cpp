/*
 * Plans the routing of a folder's files, applies a stored plan, and watches a folder pass by pass.
 * Planning and applying resolve the two roots and load the base sacred paths through the same
 * helpers. The stored artifact is read back as proposals, and the executor plan is rebuilt from
 * them, so route_execute checks them against the roots it was given before it asks for the
 * acknowledgement and has the plan approved, signed and executed. Watching runs on a session of
 * its own and hands each queue to a callback.
 */
#include "flow/route.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "exec/approval.h"
#include "exec/approved_run.h"
#include "flow/output_paths.h"
#include "kit/atomic_write.h"
#include "kit/beneath.h"
#include "kit/file_read.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/try.h"
#include "packs/pack_move_plan.h"
#include "packs/records_json.h"
#include "policy/base_bundle.h"
#include "policy/bundle.h"

namespace flow {
namespace {

namespace ex = exec::executor;
namespace router = packs::router;

// A failure at the reading step gives the fixed text "read error", any other the system's text for
// its error number. The narrower test has to come first, because the second one matches every
// failure.
std::expected<std::string, std::string> read_text(const std::string& path) {
  auto bytes = kit::read_file(path);
  if (!bytes && bytes.error().step == kit::FileReadError::Step::Read) return std::unexpected(std::string("read error"));
  if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error().error_number)));
  return std::move(*bytes);
}

// The folder a path the user named leads to, as the system takes it
// (packs::resolve_folder_option: links followed, ".." taken from the folder
// reached, so "link/.." is the folder above the link's target, never the
// folder holding the link; one the system cannot resolve is refused).
std::expected<std::string, std::string> named_root(const std::string& path, std::string_view option) {
  VD_TRY_ASSIGN(auto place, packs::resolve_folder_option(path, option));
  return std::move(place).native();
}

// Both paths have been through named_root, so later comparisons work on resolved places and not on
// what the user typed.
struct RouteRoots {
  std::string root;
  std::string destination;
};

// The root is resolved first because the default destination is joined to the resolved path: if
// the root is a link to /data/in, the default lies below /data/in. A default that cannot be
// resolved is reported under --destination-root too.
std::expected<RouteRoots, std::string> route_roots(const std::string& root,
                                                   const std::optional<std::string>& destination) {
  RouteRoots roots;
  VD_TRY_ASSIGN(roots.root, named_root(root, "TARGET_ROOT"));
  VD_TRY_ASSIGN(roots.destination,
                named_root(destination.value_or(kit::path_join(roots.root, packs::router::kDefaultDestinationFolder)),
                           "--destination-root"));
  return roots;
}

// Loaded afresh on each call, so planning and applying each use the sacred paths as the base
// bundle states them at that time.
std::expected<policy::SacredPathConfig, std::string> base_sacred_paths() {
  const std::string path(policy::base_bundle_file());
  auto bundle = policy::load_bundle(path);
  if (!bundle) {
    return std::unexpected(fmt::format("failed to load bundle {}: {}", path, policy::to_string(bundle.error())));
  }
  return bundle->sacred_paths;
}

}  // namespace

// Without plan_out nothing is written and the acknowledgement stays unset. With it, a failed write
// returns before the acknowledgement is worked out.
std::expected<RoutePlanOutcome, std::string> route_plan(const RoutePlanRequest& request) {
  VD_TRY_ASSIGN(const RouteRoots roots, route_roots(request.root, request.destination));
  VD_TRY_ASSIGN(auto sacred, base_sacred_paths());
  auto plan = router::build_route_proposals(router::RouteConfig{roots.root, roots.destination, sacred});
  if (!plan) return std::unexpected(plan.error().display());
  RoutePlanOutcome outcome;
  if (request.plan_out) {
    auto text = packs::route_plan_to_json(*plan);
    if (!text) return std::unexpected(fmt::format("failed to encode route plan artifact: {}", text.error()));
    *text += "\n";
    // The folder of the artifact has to exist already; it is not made here.
    kit::AtomicWriteOptions options;
    options.create_parent = false;
    const kit::OutputClaim claim{kit::OutputKind::RoutePlan, {roots.root}};
    // Only the address is stored, so `claim` has to live until write_file_as returns.
    options.claim = &claim;
    VD_TRY(write_file_as("failed to write", *request.plan_out, *text, options));
    // The sealed plan route --execute rebuilds from these proposals: its
    // acknowledgement depends on them alone.
    if (auto sealed = router::build_executor_plan(*plan, roots.destination, router::route_volume_id(roots.root))) {
      // When no executor plan can be built, or it binds no acknowledgement, the field stays empty
      // and the planning still succeeds.
      if (auto required = ex::required_acknowledgement_for_plan(*sealed)) outcome.acknowledgement = *required;
    }
  }
  outcome.plan = std::move(*plan);
  return outcome;
}

std::expected<ex::ExecutionResult, std::string> route_execute(const RouteExecuteRequest& request) {
  VD_TRY_ASSIGN(const RouteRoots roots, route_roots(request.root, request.destination));
  VD_TRY_ASSIGN(auto sacred, base_sacred_paths());
  auto text = read_text(request.plan_path);
  if (!text)
    return std::unexpected(fmt::format("failed to read plan artifact {}: {}", request.plan_path, text.error()));
  auto route = packs::route_plan_from_json(*text);
  if (!route) return std::unexpected(fmt::format("invalid plan artifact {}: {}", request.plan_path, route.error()));
  // The artifact may have been made for other roots or changed since, so nothing in it is taken as
  // given. The two roots are checked first, then the proposals against them.
  if (auto ok = router::validate_route_root(roots.root, sacred); !ok) {
    return std::unexpected(fmt::format("route plan failed: {}", ok.error().display()));
  }
  if (auto ok = router::validate_destination_root(roots.destination, sacred); !ok) {
    return std::unexpected(fmt::format("route plan failed: {}", ok.error().display()));
  }
  // Gives a clearer message ahead of the general check below. A plan made for /archive and applied
  // without the option has proposals in /archive, outside the default root, and the first of them
  // ends the run here.
  if (!request.destination) {
    // A plan made with --destination-root is applied with the same one.
    for (const router::RouteProposal& p : route->proposals) {
      if (kit::path_is_inside(p.destination, roots.destination)) continue;
      return std::unexpected(fmt::format(
          "route plan failed: destination {} is not inside the default destination root {}: the plan was made with "
          "another --destination-root; pass the same --destination-root <DIR> with --execute",
          kit::escape_control(p.destination), kit::escape_control(roots.destination)));
    }
  }
  // Runs whether or not a destination was given, since the loop above covers only the default one.
  if (auto ok = router::check_route_plan_confined(*route, roots.root, roots.destination, sacred); !ok) {
    return std::unexpected(fmt::format("route plan failed: {}", ok.error().display()));
  }
  auto plan = router::build_executor_plan(*route, roots.destination, router::route_volume_id(roots.root));
  if (!plan) return std::unexpected(fmt::format("route plan failed: {}", plan.error().display()));
  // Without an acknowledgement the run ends before anything is signed or moved, and the message
  // quotes the sentence to repeat. A plan that binds none gets the placeholder text instead.
  if (!request.approval_ack) {
    auto required = ex::required_acknowledgement_for_plan(*plan);
    return std::unexpected(
        fmt::format("--approval-ack \"{}\" is required", required ? *required : std::string("<regenerate the plan>")));
  }
  // Copied now because the plan is moved into the next call, and a partial result still needs its
  // id.
  const std::string plan_id = plan->plan_id;
  auto result = ex::approve_sign_execute(
      std::move(*plan), {request.approved_by, *request.approval_ack, request.journal, std::nullopt}, sacred);
  if (result) return *result;
  // An error without an `execution` part carries its whole text already, so no lead is added.
  if (!result.error().execution) return std::unexpected(result.error().text);
  const ex::ExecutionError& error = *result.error().execution;
  // A run that finished with some failures comes back as a value, not as an error. Callers must
  // look at `failed` and `failed_items` before they report success.
  if (error.kind == ex::ExecutionErrorKind::CompletedWithFailures) {
    ex::ExecutionResult partial;
    partial.plan_id = plan_id;
    partial.succeeded = error.succeeded;
    partial.already_done = error.already_done;
    partial.failed = error.failed;
    partial.failed_items = error.failed_items;
    return partial;
  }
  if (error.changed) {
    // Files moved before the run stopped: the journal holds what to undo.
    return std::unexpected(fmt::format(
        "partial/rollback-needed: {} moved before the run stopped ({}); journal: {} (undo with: vantrel-dorrik "
        "rollback {})",
        error.succeeded, error.display(), request.journal, request.journal));
  }
  return std::unexpected(fmt::format("route execution failed: {}", error.display()));
}

std::expected<void, std::string> watch(
    const WatchRequest& request,
    const std::function<std::expected<void, std::string>(const packs::watch::WatchQueue&)>& delivered,
    const std::function<void(const std::string&)>& notice) {
  VD_TRY_ASSIGN(auto sacred, base_sacred_paths());
  // Milliseconds become nanoseconds, so 1500 gives 1,500,000,000. Above 9,223,372,036,854 ms the
  // product would overflow the signed 64-bit count, and the longest duration is used instead.
  const auto timeout = request.timeout_ms > static_cast<std::uint64_t>(INT64_MAX / 1'000'000)
                           ? std::chrono::nanoseconds::max()
                           : std::chrono::nanoseconds(static_cast<std::int64_t>(request.timeout_ms) * 1'000'000);
  packs::watch::WatchOptions options;
  options.notice = notice;
  VD_TRY_ASSIGN(const std::string root, named_root(request.root, "TARGET_ROOT"));
  auto session = packs::watch::WatchSession::open(root, sacred, std::move(options));
  if (!session) return std::unexpected(session.error().display());
  // There is no quiet end without `once`: the loop then stops only when a pass fails or the
  // callback returns an error.
  for (;;) {
    auto queue = (*session)->next_pass(timeout);
    if (!queue) {
      // A timeout just starts another wait, unless `once` is set, where it is returned as the
      // error.
      if (queue.error().kind == packs::watch::WatchError::Kind::TimedOut && !request.once) continue;
      return std::unexpected(queue.error().display());
    }
    if (auto shown = delivered(*queue); !shown) return shown;
    // Reached after a successful delivery only, so `once` means one queue delivered, not one
    // attempt.
    if (request.once) return {};
  }
}

}  // namespace flow
