// The folder a quarantine run is confined to, read from its plan alone:
// the quarantine folder every target lies in. It comes from the actions'
// paths, which the plan's checksum covers. Pure functions; any thread may
// call them.
#pragma once

#include <optional>
#include <string>

#include "plan/action_plan.h"

namespace exec::executor {

// The quarantine folder of a quarantine plan: every target is the folder
// joined with a tail of its source's path (the whole path below "/", or the
// part below the scanned root, as the packs write it). The folder is the
// shortest one that every action agrees on; none when they agree on none, or
// only on "/".
std::optional<std::string> quarantine_root_of(const plan::ActionPlan& plan);

}  // namespace exec::executor
