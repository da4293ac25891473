/*
 * Filters a sealed plan file into a child plan by one of two routes. A regular file is cut through
 * its descriptor and the child is streamed to the output in chunks. Any other file, a cut that
 * yields nothing, or a write_child result of false goes to filter_loaded, which reads the parent
 * by path and renders the child in memory. Both routes make the output folder after the filter
 * succeeded and tell the child's actions after the write.
 */
#include "flow/plan_filter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "flow/output_paths.h"
#include "kit/json_write.h"
#include "kit/try.h"
#include "kit/unique_fd.h"
#include "plan/plan_json.h"

namespace flow {
namespace {

// A parent that cutting from its file leaves to the whole plan: loaded,
// filtered and written as one.
std::expected<PlanFilterOutcome, std::string> filter_loaded(const PlanFilterRequest& request) {
  VD_TRY_ASSIGN(auto parent, plan::load_plan_file(request.parent_path));
  auto child = plan::plan_filter::filter_action_plan(parent, request.filter);
  if (!child) return std::unexpected(child.error().display());
  VD_TRY(ensure_parent(request.output_path));
  VD_TRY_ASSIGN(auto rendered, plan::plan_to_json(*child));
  const kit::OutputClaim claim{kit::OutputKind::ActionPlan, {request.parent_path}};
  VD_TRY(write_file_as("failed to write child plan", request.output_path, rendered, &claim));
  if (request.each_child_action) {
    for (const plan::PlannedAction& action : child->actions) request.each_child_action(action);
  }
  return PlanFilterOutcome{parent.plan_id, parent.summary.total_actions, std::move(*child)};
}

}  // namespace

std::expected<PlanFilterOutcome, std::string> filter_plan(const PlanFilterRequest& request) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat check then
  // sends anything but a regular file to filter_loaded.
  kit::UniqueFd fd(::open(request.parent_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return filter_loaded(request);  // which says why the file cannot be read
  }
  auto cut = plan::plan_filter::cut_from_file(fd.get(), request.filter);
  if (!cut) return std::unexpected(cut.error().display());
  if (!*cut) return filter_loaded(request);
  plan::plan_filter::ChildCut& child = **cut;
  VD_TRY(ensure_parent(request.output_path));
  std::string failure;
  bool whole = false;
  const kit::OutputClaim claim{kit::OutputKind::ActionPlan, {request.parent_path}};
  auto written = write_file_chunks_as(
      "failed to write child plan", request.output_path,
      [&](const kit::ChunkSink& sink) {
        // Three results are told apart: an error, true for a finished child, and false for a
        // parent that must be loaded whole. The sink's own refusal is not kept in `failure`, so
        // that `written` reports it.
        auto ok = plan::plan_filter::write_child(child, sink);
        if (!ok && ok.error() != kit::json::Writer::kSinkRefusedMessage) failure = ok.error();
        whole = ok && !*ok;
        return ok && *ok;
      },
      &claim);
  // Tested before `failure` and `written`, because the callback also returned false here, and that
  // asks for the other route rather than reporting an error.
  if (whole) return filter_loaded(request);
  // A child that could not be made is the plan's fault, not the disk's.
  if (!failure.empty()) return std::unexpected(fmt::format("failed to write child plan {}: {}", request.output_path, failure));
  if (!written) return std::unexpected(written.error());
  // Runs before the shell is moved out of `child`.
  if (request.each_child_action) VD_TRY(plan::plan_filter::for_each_child_action(child, request.each_child_action));
  return PlanFilterOutcome{*child.shell.parent_plan_id, child.parent_total_actions, std::move(child.shell)};
}

}  // namespace flow
