/*
 * Turns route proposals into a plan file and, in a separate call, turns such a file back into an
 * executor plan and runs it. The two calls share no state: the JSON text is the only thing that
 * passes between them, so the second takes its roots and policy from its own request and checks
 * the file's content against them. Failures come back as text for the operator, with typed errors
 * flattened on the way out.
 */
#include "packs/route_run.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "exec/approval.h"
#include "exec/approved_run.h"
#include "kit/atomic_write.h"
#include "kit/file_read.h"

namespace packs::router {

namespace ex = exec::executor;

namespace {

std::expected<std::string, std::string> read_text(const std::string& path) {
  auto bytes = kit::read_file(path);
  // A failure in the read step gets a fixed text; for the other steps the system's error number
  // supplies the wording.
  if (!bytes && bytes.error().step == kit::FileReadError::Step::Read) return std::unexpected(std::string("read error"));
  if (!bytes) return std::unexpected(std::string(std::strerror(bytes.error().error_number)));
  return std::move(*bytes);
}

}  // namespace

std::expected<RoutePlan, std::string> route_dry_run(const RouteDryRunRequest& request) {
  auto plan = build_route_proposals(RouteConfig{request.root, request.destination_root, request.policy});
  if (!plan) return std::unexpected(plan.error().display());
  // Once a file is asked for, the plan is returned only if the write succeeds; an encoding or
  // write failure replaces it with an error.
  if (request.plan_out) {
    auto text = route_plan_to_json(*plan);
    if (!text) return std::unexpected(fmt::format("failed to encode route plan artifact: {}", text.error()));
    *text += "\n";
    kit::AtomicWriteOptions options;
    options.create_parent = false;
    // The options keep only a pointer to this claim, so it must stay alive until the write
    // returns.
    const kit::OutputClaim claim{kit::OutputKind::Plan, {request.root}};
    options.claim = &claim;
    if (auto ok = kit::atomic_write(*request.plan_out, *text, options); !ok) {
      // A refusal is already a full message and is passed on without the "failed to write" prefix.
      if (!ok.error().refusal.empty()) return std::unexpected(ok.error().refusal);
      return std::unexpected(fmt::format("failed to write {}: {}", *request.plan_out, ok.error().system_message));
    }
  }
  return *plan;
}

std::expected<ex::ExecutionResult, std::string> route_execute(const RouteExecuteRequest& request) {
  auto text = read_text(request.plan_path);
  if (!text) return std::unexpected(fmt::format("failed to read plan artifact {}: {}", request.plan_path, text.error()));
  auto route = route_plan_from_json(*text);
  if (!route) return std::unexpected(fmt::format("invalid plan artifact {}: {}", request.plan_path, route.error()));
  if (auto ok = validate_route_root(request.root, request.policy); !ok) {
    return std::unexpected(fmt::format("route plan failed: {}", ok.error().display()));
  }
  if (auto ok = validate_destination_root(request.destination_root, request.policy); !ok) {
    return std::unexpected(fmt::format("route plan failed: {}", ok.error().display()));
  }
  // Runs before the executor plan is built, so no path outside the request's roots gets into it.
  if (auto ok = check_route_plan_confined(*route, request.root, request.destination_root, request.policy); !ok) {
    return std::unexpected(fmt::format("route plan failed: {}", ok.error().display()));
  }
  auto plan = build_executor_plan(*route, request.destination_root, route_volume_id(request.root));
  if (!plan) return std::unexpected(fmt::format("route plan failed: {}", plan.error().display()));
  // Checked this late because the required text is derived from the rebuilt plan.
  if (!request.approval_ack) {
    auto required = ex::required_acknowledgement_for_plan(*plan);
    return std::unexpected(
        fmt::format("--approval-ack \"{}\" is required", required ? *required : std::string("<regenerate the plan>")));
  }
  // Copied first, since the plan is moved into the call below and the partial result still needs
  // its id.
  const std::string plan_id = plan->plan_id;
  auto result = ex::approve_sign_execute(std::move(*plan),
                                         {request.approved_by, *request.approval_ack, request.journal, std::nullopt},
                                         request.policy);
  if (result) return *result;
  if (!result.error().execution) return std::unexpected(result.error().text);
  const ex::ExecutionError& error = *result.error().execution;
  // Tested before `changed`, so a run that reached its end is not reported as stopped. With 3
  // moved and 2 failed, the caller gets a success value holding 3 and 2, and must look at `failed`
  // itself.
  if (error.kind == ex::ExecutionErrorKind::CompletedWithFailures) {
    ex::ExecutionResult partial;
    partial.plan_id = plan_id;
    partial.succeeded = error.succeeded;
    partial.failed = error.failed;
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

}  // namespace packs::router
