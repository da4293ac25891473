#include "flow/review.h"

#include <fmt/format.h>

#include "exec/approval.h"
#include "flow/output_paths.h"
#include "flow/pack_files.h"
#include "flow/scan.h"
#include "graph/open_graph_store.h"
#include "kit/try.h"
#include "packs/pack_move_plan.h"
#include "plan/plan_json.h"
#include "review/review.h"

namespace flow {

std::expected<review::SessionCounts, std::string> review(const ReviewRequest& request, std::istream& in,
                                                                 std::ostream& out, std::ostream& err) {
  VD_TRY_ASSIGN(auto bundle, resolve_bundle(request.bundle_path));
  // The session records the operator's decisions in the graph.
  VD_TRY_ASSIGN(auto store, graph::open_existing_graph_store(request.db_path, true));
  auto findings = review::build_review_findings(store, bundle.bundle.id);
  if (!findings) return std::unexpected(fmt::format("failed to build review queue: {}", findings.error().display()));
  return review::run_review_session(store, *findings, in, out, err);
}

std::expected<QuarantinePlanOutcome, std::string> quarantine_plan(const QuarantinePlanRequest& request) {
  // A quarantine that is a file, or is or leads into something protected,
  // is refused now rather than when the plan is executed.
  VD_TRY(check_quarantine_folder("--quarantine", request.quarantine_dir));
  // The targets lie in the folder the path leads to as the system takes it.
  VD_TRY_ASSIGN(const std::filesystem::path quarantine,
                packs::resolve_folder_option(request.quarantine_dir, "--quarantine"));
  VD_TRY_ASSIGN(auto store, graph::open_existing_graph_store(request.db_path));
  auto plan = review::generate_quarantine_plan(store, quarantine);
  if (!plan) return std::unexpected(fmt::format("plan generation failed: {}", plan.error().display()));
  if (auto gate = check_destination(quarantine.native(), &*plan, kit::HoldKind::Quarantine); !gate) {
    return std::unexpected(fmt::format("--quarantine: {}", gate.error()));
  }

  const std::string& output = request.output_path;
  VD_TRY(ensure_parent(output));
  VD_TRY_ASSIGN(auto text, plan::plan_to_json(*plan));
  const kit::OutputClaim claim{kit::OutputKind::ActionPlan, {request.db_path}};
  VD_TRY(write_file_as("failed to write plan", output, text, &claim));
  QuarantinePlanOutcome outcome{std::move(*plan), std::nullopt};
  if (auto ack = exec::executor::required_acknowledgement_for_plan(outcome.plan)) outcome.acknowledgement = *ack;
  return outcome;
}

}  // namespace flow
