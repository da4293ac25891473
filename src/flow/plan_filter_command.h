// The plan-filter command's work below the front end (which parses its
// options): cutting the child plan and writing it, and the number syntax of
// its options.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "plan/action_plan.h"
#include "plan/plan_filter.h"

namespace plan {

// Cuts the child plan of `filter` from the sealed parent and writes it to
// `output` (its folders made as needed) through the durable writer; nothing
// is written unless the filter succeeded. Errors: "plan-filter failed: {}",
// the folder's "failed to create {}: {}", "failed to write child plan {}:
// {}".
std::expected<ActionPlan, std::string> write_child_plan(const ActionPlan& parent,
                                                        const plan_filter::PlanFilter& filter,
                                                        const std::string& output);

// Decimal unsigned 64-bit numbers with an optional leading "+". Errors:
// "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text);

// Finite decimal reals (0.5, .5, 1e-1, an optional sign). Errors: "cannot
// parse float from empty string", "invalid float literal", and "not a
// finite number" for infinities and NaN.
std::expected<double, std::string> parse_finite_real(std::string_view text);

}  // namespace plan
