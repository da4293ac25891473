// The tokens of compact JSON as the graph records write them, on top of the
// shared JSON writer: escaped strings that report whether their text was
// valid UTF-8, plain unsigned integers, shortest round-trip reals and
// RFC 3339 UTC times. Each function appends to `out`. Reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/time.h"

namespace graph::json {

// A JSON string with the shared writer's escapes. Returns false when `text`
// is not valid UTF-8, so that the caller can refuse the record (a text that
// is not UTF-8 would not read back as written).
bool append_string(std::string& out, std::string_view text);

void append_u64(std::string& out, std::uint64_t value);

// Shortest round-trip reals (1.0, 0.00001, 1e+16, 2.5e-7); null when not
// finite. The f32 form keeps 32-bit precision (127.5, not 127.5000001).
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);

// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits, quoted.
void append_time(std::string& out, kit::Timestamp time);

// null for an absent text; false as append_string.
bool append_optional_string(std::string& out, const std::optional<std::string>& text);
// An array of texts; false when one of them is not valid UTF-8.
bool append_string_list(std::string& out, const std::vector<std::string>& texts);
bool append_string_list(std::string& out, std::span<const std::string_view> texts);

}  // namespace graph::json
