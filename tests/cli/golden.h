// Reads a golden file kept under tests/cli/golden.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace cli::testing {

inline std::string golden(const std::string& name) {
  std::ifstream in(std::string(VD_SOURCE_DIR) + "/tests/cli/golden/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace cli::testing
