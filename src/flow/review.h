// The review workflows: review (the interactive dialogue over the pending
// findings of a graph, which records the operator's decisions and moves no
// file) and plan (the sealed quarantine plan of the recorded Delete
// decisions, written whole through the durable writer). Both read a graph
// that must already exist.
//
// Thread rules: main thread only.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>

#include "plan/action_plan.h"
#include "review/review_session.h"

namespace flow {

struct ReviewRequest {
  std::string db_path;
  std::optional<std::string> bundle_path;
};

// Runs the dialogue on the given streams. Errors: the bundle's texts, the
// graph's "graph db does not exist: {path}" and the like, "failed to build
// review queue: {…}", the dialogue's own texts.
std::expected<review::SessionCounts, std::string> review(const ReviewRequest& request, std::istream& in,
                                                                 std::ostream& out, std::ostream& err);

struct QuarantinePlanRequest {
  std::string db_path;
  std::string quarantine_dir;
  std::string output_path;  // its missing folders are made
};

struct QuarantinePlanOutcome {
  plan::ActionPlan plan;
  std::optional<std::string> acknowledgement;  // what execute will demand, when the plan binds one
};

// Errors: the graph's texts, "plan generation failed: {…}", "failed to
// create {folder}: {…}", the plan encoder's text, "failed to write plan
// {path}: {reason}".
std::expected<QuarantinePlanOutcome, std::string> quarantine_plan(const QuarantinePlanRequest& request);

}  // namespace flow
