// Reading options from a command's argument list, and small services that
// many command handlers share. Options are "--name value" pairs found by
// exact name; the first occurrence counts; an option word in last position
// has no value and counts as absent; switches count in any position. The
// dispatcher has refused unknown options, stray words, an option given
// twice (but a repeatable one), a value-taking option without its value
// and values of the wrong kind before a handler reads them
// (cli/arguments.h), so on a command line that reaches a handler every
// option stands once and has its value. All functions are pure except
// ensure_parent (creates directories) and uuid_like (reads the clock).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/output_paths.h"

namespace cli {

// The arguments after the command word.
using Args = std::vector<std::string>;

// The element after the first occurrence of `name` that has a following
// element, taken unchanged (the dispatcher has refused a value spelt like an
// option, "--journal --dry-run", before a handler reads it).
std::optional<std::string> flag_value(const Args& args, std::string_view name);
// The same rule as flag_value.
std::optional<std::string> flag_string(const Args& args, std::string_view name);
// Every value of a repeatable option, in order; a value is consumed and is
// never itself taken as a new occurrence.
std::vector<std::string> flag_values(const Args& args, std::string_view name);
// The refusal of an option's value, naming both:
// "invalid {name} \"{value}\": {reason}" (control characters escaped).
std::string invalid_value_text(std::string_view name, std::string_view value, std::string_view reason);

// The value read by parse_unsigned and at most `max`, else its
// invalid_value_text ("number too large to fit in target type" above max).
std::expected<std::uint64_t, std::string> parse_whole(std::string_view name, std::string_view value,
                                                      std::uint64_t max = UINT64_MAX);

// The value as a decimal 32-bit unsigned number (optional leading "+"), none
// when absent, or its invalid_value_text.
std::expected<std::optional<std::uint32_t>, std::string> flag_u32(const Args& args,
                                                                  std::string_view name);
// The same for a 64-bit unsigned number.
std::expected<std::optional<std::uint64_t>, std::string> flag_whole(const Args& args, std::string_view name);
// The same for a finite real (parse_finite_real).
std::expected<std::optional<double>, std::string> flag_real(const Args& args, std::string_view name);
// The number rule of the plan options. Decimal unsigned 64-bit numbers with
// an optional leading "+". Errors: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text);

// Finite decimal reals (0.5, .5, 1e-1, an optional sign). Errors: "cannot
// parse float from empty string", "invalid float literal", and "not a
// finite number" for infinities and NaN.
std::expected<double, std::string> parse_finite_real(std::string_view text);

// True when any element equals `name`, followed by a value or not.
bool has_flag(const Args& args, std::string_view name);
// Creates the missing parent directories of an output file (the workflow
// layer's rule).
using flow::ensure_parent;

// A time-based operation identifier, "cli-" and the nanoseconds since the
// Unix epoch. Two calls in the same nanosecond give the same text.
std::string uuid_like();

}  // namespace cli
