// Shared by suggest and structure-plan (and once through them): the
// structure style chosen on the command line.
#pragma once

#include <expected>
#include <string>

#include "cli/options.h"
#include "policy/structure_profile.h"

namespace cli {

// The profile named by --structure-template (loaded from its file, with
// --structure-prompt overlaid), or else resolved from --structure-style and
// --structure-prompt; overlay notes go to standard error as
// "structure-style: {}". The error is the message the command fails with.
std::expected<policy::StructureProfile, std::string> load_structure_profile_flag(const Args& args);

}  // namespace cli
