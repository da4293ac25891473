// The hand-written report fixture shared by the report tests: a small scan
// whose paths include a hostile file name.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace report_test {

inline constexpr const char* kHostileName = "</SCRIPT><img src=x onerror=alert(1)>";

inline std::string fixture_path() { return std::string(VD_SOURCE_DIR) + "/tests/report/fixtures/small_report.json"; }

inline std::string fixture_text() {
  std::ifstream in(fixture_path(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline nlohmann::ordered_json fixture_tree() { return nlohmann::ordered_json::parse(fixture_text()); }

}  // namespace report_test
