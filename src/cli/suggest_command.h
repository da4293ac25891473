// Shared by suggest and structure-plan (and once through them): the
// structure style chosen on the command line.
#pragma once

#include <expected>
#include <string>

#include "cli/options.h"
#include "flow/structure.h"
#include "policy/structure_profile.h"

namespace cli {

// The profile named by --structure-template (loaded from its file, with
// --structure-prompt overlaid), or else resolved from --structure-style and
// --structure-prompt; overlay notes go to standard error as
// "structure-style: {}". The error is the message the command fails with.
std::expected<policy::StructureProfile, std::string> load_structure_profile_flag(const Args& args);

// The structure options of the arguments, and the profile they choose (its
// overlay notes printed as above).
flow::StructureChoice structure_choice(const Args& args);
std::expected<policy::StructureProfile, std::string> load_structure_profile(const flow::StructureChoice& choice);

// What suggest prints: on a dry run the document (on standard error when
// `json`) and where it would go; else the counts and the directory.
void print_suggest_outcome(const flow::SuggestOutcome& outcome, bool json);

// "Structure plan: {n} Move actions, checksum {16 hex}, dest={destination}",
// followed for a plan without actions by "; nothing to move: {why}".
std::string structure_plan_summary(const flow::StructurePlanOutcome& outcome, std::string_view destination);
// That line, the acknowledgement and the review sampling note on standard error.
void print_structure_plan_outcome(const flow::StructurePlanOutcome& outcome, std::string_view destination,
                                  std::string_view plan_path);

}  // namespace cli
