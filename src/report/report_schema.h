// The built-in JSON Schema document of the volume report (draft 2020-12):
// every report object described in full at each place it occurs, with its
// required keys, "additionalProperties": false and the per-key types, enums,
// bounds, lengths and date-time formats. No definitions, no references. The
// document is report_schema.json beside this header, compiled in as bytes.
//
// Thread rules: a constant text.
#pragma once

#include <string_view>

namespace report {

std::string_view builtin_report_schema();

}  // namespace report
