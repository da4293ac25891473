// The once command's front end: its usage, where ROOT is among the
// arguments, and the settings it hands to the once workflow
// (src/flow/once.h), whose stages it prints as their own commands do.
//
// Thread rules: main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "flow/once.h"

namespace cli::once {

// Leads the error text of a run whose execute stage left failed items; the
// dispatcher gives such a run the partial exit class.
inline constexpr std::string_view kPartialPrefix = flow::kPartialPrefix;

// The usage line and the help text printed for "once", "once help".
std::string_view usage_line();
std::string help_text();

// ROOT: the first argument that is neither an option word nor the value of
// a value-taking option; none when every argument is one of those.
std::optional<std::string> find_root(const Args& args);

}  // namespace cli::once
