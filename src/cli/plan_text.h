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
#include <string>
#include <string_view>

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

}  // namespace cli
