// The JSON forms of the organisation plan: pretty, as embedded in export
// packet files, and compact, the bytes that packet and document hashes
// cover. Both write every member in declaration order; no key is ever left
// out (an absent `blocked_reason` is null), lists are arrays in list order
// and evidence atoms are objects with kind, value, weight and source.
//
// Pure functions; any thread may call them.
#pragma once

#include <expected>
#include <string>

#include "kit/json_write.h"
#include "plan/organize.h"

namespace plan::organize {

// Writes the plan as one JSON object into `out`, for documents that embed
// it; a failure shows in the writer's result.
void write_organization_plan(kit::json::Writer& out, const OrganizationPlan& plan);

// The whole plan as compact or pretty JSON text, or the writer's error.
std::expected<std::string, kit::json::WriteError> to_compact_json(const OrganizationPlan& plan);
std::expected<std::string, kit::json::WriteError> to_pretty_json(const OrganizationPlan& plan);

}  // namespace plan::organize
