// Plain whole-file writes of command outputs, and the system error text the
// commands print. Stateless; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cli {

// "{reason} (os error {number})" for an errno value.
std::string system_error_text(int error);

// Writes the text whole in one plain write, creating or truncating the file;
// the system error text on failure.
std::expected<void, std::string> write_whole_text(const std::string& path, std::string_view text);

}  // namespace cli
