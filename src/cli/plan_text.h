// What a command that makes or checks a plan tells the operator about it,
// written here once for every planner, route and simulate: how to run it
// (the plan-bound acknowledgement that execute, or route --execute, asks
// for) and what it moves. A plan of up to kListedActions actions is listed
// action by action; a larger one is told by how many actions go to each
// destination folder (the kListedFolders folders that take the most, then
// how many more) and where the full list is: the plan file itself.
//
// Thread rules: plain functions; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/action_plan.h"

namespace cli {

inline constexpr std::size_t kListedActions = 20;
inline constexpr std::size_t kListedFolders = 20;

// "To execute this plan: --approval-ack "{acknowledgement}"" and a line
// feed: the line every planner prints.
std::string execute_line(std::string_view acknowledgement);

// The same for the plan's own acknowledgement; empty when it binds none (a
// plan without actions, or of mixed kinds).
std::string execute_line(const plan::ActionPlan& plan);

// What the plan does, each line ending in a line feed; empty for a plan
// without actions. Up to kListedActions actions, one line each:
// "  {Type} {source} -> {target}". More: one line per destination folder,
// most actions first, "  {n} to {folder}" ("  {n} linked in {folder}" for
// hard links, which stay where their file was), at most kListedFolders of
// them and then "  and {k} more folders ({n} actions)", then "Full list:
// {plan_path}". Names are shown with control characters escaped.
std::string plan_overview(const plan::ActionPlan& plan, std::string_view plan_path);

// The same told an action at a time, for a plan whose actions are not held
// (plan-filter's child): plan_overview of a plan is the listing of all its
// actions.
class PlanListing {
 public:
  void add(const plan::PlannedAction& action);
  // plan_overview's text.
  std::string text(std::string_view plan_path) const;
  // execute_line of a plan with these actions and `checksum`; empty when it
  // binds none.
  std::string execute_line(std::string_view checksum) const;

 private:
  std::vector<plan::PlannedAction> listed_;  // the first kListedActions
  // Folder -> (actions, whether they are hard links).
  std::map<std::string, std::pair<std::size_t, bool>> folders_;
  std::size_t count_ = 0;
  bool one_type_ = true;
};

}  // namespace cli
