/*
 * Maps stage profiles to names and back, parsing by comparison with the forward mapping so the two
 * agree, and turns pipeline errors into text.
 */
#include "scan/pipeline.h"

namespace pipeline {

std::string_view profile_name(StageProfile profile) {
  switch (profile) {
    case StageProfile::Full: return "full";
    case StageProfile::Scan: return "scan";
    case StageProfile::Report: return "report";
    case StageProfile::Project: return "project";
  }
  return "full";
}

std::optional<StageProfile> parse_profile(std::string_view name) {
  // A profile left out of this list would never parse. Matching is case-sensitive: "Full" gives
  // nullopt.
  for (StageProfile p : {StageProfile::Full, StageProfile::Scan, StageProfile::Report, StageProfile::Project}) {
    if (profile_name(p) == name) return p;
  }
  return std::nullopt;
}

std::string PipelineError::text() const {
  switch (kind) {
    case Kind::Cancelled: return "pipeline cancelled";
    case Kind::Store: return "store error: " + detail;
    case Kind::Validation: return "validation error: " + detail;
    case Kind::InvalidConfig: return "invalid config: " + detail;
  }
  // Reached only when kind holds none of the values above.
  return "pipeline cancelled";
}

}  // namespace pipeline
