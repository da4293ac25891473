// The plan-filter command: reads a parent plan file, builds the filter from
// the command's options, cuts the child plan and writes it. The front end
// calls it with the arguments after the command word and prints a returned
// error as "plan-filter failed: {}" with exit status 1. Nothing is written
// to the output path unless every step before the write succeeded.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace plan {

// Options: --plan <PARENT.json> --output <CHILD.json> [--action-id ID]...
// [--path-prefix P]... [--category C]... [--min-allocated-bytes N]
// [--min-stale-score S] [--max-actions N] [--max-source-bytes N]
// [--root-only] [--volume-root DIR]. A single-valued option counts at its
// first occurrence; an option word in last position counts as absent.
// On success the line "plan-filter: parent=… → child=… actions N→M,
// checksum …" goes to `err`.
std::expected<void, std::string> run_plan_filter_command(const std::vector<std::string>& args,
                                                         std::ostream& err);

// Decimal unsigned 64-bit numbers with an optional leading "+". Errors:
// "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text);

// Finite decimal reals (0.5, .5, 1e-1, an optional sign). Errors: "cannot
// parse float from empty string", "invalid float literal", and "not a
// finite number" for infinities and NaN.
std::expected<double, std::string> parse_finite_real(std::string_view text);

}  // namespace plan
