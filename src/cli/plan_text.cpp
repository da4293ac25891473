/*
 * Turns a plan into the text an operator reads: what it will move and which acknowledgement runs
 * it. Actions pass one at a time through PlanListing::add, which keeps the first few whole and
 * only counts the rest by folder, so a long plan need not be held. The whole-plan overview feeds
 * the same class, so both ways give the same text. Add every action before asking for text or an
 * acknowledgement, since both describe only what was added so far.
 */
#include "cli/plan_text.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "exec/approval.h"
#include "kit/output_guard.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"

namespace cli {

namespace {

// Where an action puts its file: the target's folder, or, for a hard link
// (which replaces its file in place), the source's.
std::string action_folder(const plan::PlannedAction& action) {
  // An action without a target also falls back to its source, which keeps the empty optional from
  // being dereferenced. A move to /b/x.txt counts under /b; a hard link at /a/x.txt counts under
  // /a.
  const bool in_place = action.action_type == plan::ActionType::Hardlink || !action.target_path;
  const std::string& path = in_place ? action.source_path.native() : action.target_path->native();
  return kit::path_parent(path).value_or(std::string());
}

}  // namespace

std::string execute_line(std::string_view acknowledgement) {
  return fmt::format("To execute this plan: --approval-ack \"{}\"\n", acknowledgement);
}

std::string execute_line(const plan::ActionPlan& plan) {
  auto acknowledgement = exec::executor::required_acknowledgement_for_plan(plan);
  return acknowledgement ? execute_line(*acknowledgement) : std::string();
}

std::string plan_overview(const plan::ActionPlan& plan, std::string_view plan_path) {
  PlanListing listing;
  for (const plan::PlannedAction& action : plan.actions) listing.add(action);
  return listing.text(plan_path);
}

void PlanListing::add(const plan::PlannedAction& action) {
  // Tested for every action, also past the listing limit: if the 21st is of another type, no
  // acknowledgement is offered.
  if (!listed_.empty() && action.action_type != listed_.front().action_type) one_type_ = false;
  if (listed_.size() < kListedActions) listed_.push_back(action);
  // A folder seen for the first time starts at a count of zero.
  auto& [count, linked] = folders_[action_folder(action)];
  ++count;
  linked = action.action_type == plan::ActionType::Hardlink;
  ++count_;
}

std::string PlanListing::execute_line(std::string_view checksum) const {
  if (listed_.empty() || !one_type_) return std::string();
  // Every action is of the first one's type: the plan binds what a plan of
  // that action alone, with the same checksum, binds.
  plan::ActionPlan kind;
  kind.checksum = std::string(checksum);
  kind.actions.push_back(listed_.front());
  // The qualifier is needed: inside the class the plain name finds the member function and hides
  // the free ones.
  return cli::execute_line(kind);
}

std::string PlanListing::text(std::string_view plan_path) const {
  std::string out;
  // Up to the limit, listed_ holds every action. With none added the loop does nothing and the
  // text is empty.
  if (count_ <= kListedActions) {
    for (const plan::PlannedAction& action : listed_) {
      out += fmt::format("  {} {} -> {}\n", plan::action_type_name(action.action_type),
                         kit::escape_control(action.source_path.native()),
                         action.target_path ? kit::escape_control(action.target_path->native()) : "(no target)");
    }
    return out;
  }
  std::vector<std::pair<std::string, std::pair<std::size_t, bool>>> ranked(folders_.begin(), folders_.end());
  // The map hands the folders over in name order and the stable sort keeps it among equal counts,
  // so the same plan always prints the same list.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  const std::size_t shown = std::min(ranked.size(), kListedFolders);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& [folder, counted] = ranked[i];
    out += fmt::format("  {} {} {}\n", counted.first, counted.second ? "linked in" : "to", kit::escape_control(folder));
  }
  // With 23 folders, 20 are shown; if the last three hold 2, 1 and 1 actions, the line reads "and
  // 3 more folders (4 actions)".
  if (shown < ranked.size()) {
    std::size_t rest = 0;
    for (std::size_t i = shown; i < ranked.size(); ++i) rest += ranked[i].second.first;
    out += fmt::format("  and {} more folders ({} actions)\n", ranked.size() - shown, rest);
  }
  out += fmt::format("Full list: {}\n", kit::names_standard_output(plan_path) ? std::string("the plan on standard output")
                                                                            : kit::escape_control(plan_path));
  return out;
}

}  // namespace cli
