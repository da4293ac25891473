// The tokens of compact JSON as the graph records write them: escaped
// strings, plain unsigned integers, shortest round-trip reals and RFC 3339
// UTC times. Each function appends to `out`. Reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace graph::json {

// A JSON string: the quotation mark and the backslash escaped, \b \t \n \f \r
// by their letters, other characters below U+0020 as \u00XX (lower-case hex),
// everything else (solidus and non-ASCII included) unchanged. Returns false
// when `text` is not valid UTF-8 (it is written byte for byte all the same).
bool append_string(std::string& out, std::string_view text);

void append_u64(std::string& out, std::uint64_t value);

// The shortest decimal that reads back to the same double: positional with at
// least one fractional digit when the exponent lies in -5..15 (1.0, 0.00001,
// 100.0), otherwise exponent form with a sign (1e+16, 2.5e-7). A non-finite
// value is written null.
void append_f64(std::string& out, double value);
// The same for a 32-bit float, at 32-bit precision (127.5, not 127.5000001).
void append_f32(std::string& out, float value);

// RFC 3339 in UTC: seconds, then a fraction of 3, 6 or 9 digits only when the
// nanoseconds are not zero (the fewest that hold them exactly), then "Z".
void append_time(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> time);

// Reads RFC 3339 text ("2024-03-05T16:07:09.25+02:00"; any offset; "T" and
// "Z" in either case; up to nine fraction digits kept) as a UTC instant.
// None for any other text or an instant outside the years 1678..2261.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_time(std::string_view text);

}  // namespace graph::json
