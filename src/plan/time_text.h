// RFC 3339 times and random version-4 UUIDs as plans write them. Pure
// functions apart from the random source; reentrant.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "plan/action_plan.h"

namespace plan {

// "2025-03-01T09:15:02Z", with 3, 6 or 9 fraction digits only when the
// fraction of the second is not zero (the fewest that give it exactly).
std::string format_rfc3339(UtcTime time);

// Reads an RFC 3339 time with any offset and converts it to UTC; the error
// names the text.
std::expected<UtcTime, std::string> parse_rfc3339(std::string_view text);

// The current UTC time.
UtcTime utc_now();

// A random version-4 UUID in lower-case hyphenated text, from the operating
// system's random source.
std::string new_uuid_v4();

}  // namespace plan
