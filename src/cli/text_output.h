// The whole-file write of command outputs and the system error text the
// commands print: the workflow layer's, named here for the handlers.
#pragma once

#include "flow/output_paths.h"

namespace cli {

using flow::system_error_text;

// Writes the text whole through the durable writer; the system error text
// on failure.
inline std::expected<void, std::string> write_whole_text(const std::string& path, std::string_view text) {
  return flow::write_output(path, text);
}

}  // namespace cli
