// Strict reading of flat JSON records whose fields are all texts: every
// listed key must appear exactly once with a string value; other keys are
// ignored. Pure functions; reentrant.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace exec::receipts {

// Returns the values of `keys`, in the order of `keys`. Errors name the
// line and column of a syntax error, or the key that is missing, repeated
// or not a string.
std::expected<std::vector<std::string>, std::string> read_string_fields(
    std::string_view text, std::span<const std::string_view> keys);

}  // namespace exec::receipts
