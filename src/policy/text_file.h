// Reading a whole file into memory, as the TOML loaders need it.
// Stateless; any thread may call it.
#pragma once

#include <expected>
#include <string>

namespace policy {

// The file's bytes, or the system's text for the failed open or read.
std::expected<std::string, std::string> read_whole_file(const std::string& path);

}  // namespace policy
