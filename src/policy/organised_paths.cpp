#include "policy/organised_paths.h"

#include <array>
#include <string>
#include <string_view>

namespace policy::structure_profile {
namespace {

constexpr std::array<std::string_view, 18> kPlaneMarkers{
    "/00-inbox/",           "/00-chaos/",    "/01-projects/", "/01-athena/",
    "/01-clients/",         "/01-school/",   "/01-aircraft/", "/02-media/",
    "/02-apollo/",          "/03-cold/",     "/03-hades/",    "/04-derived/",
    "/04-hephaestus/",      "/99-preserve/", "/99-hestia/",   "/.vantrel-quarantine/",
    "/_sorted_by_vantrel/", "/_sorted/",
};

constexpr std::array<std::string_view, 4> kTaxonomyPrefixes{"_Review", "_organize",
                                                            "_desktop-archive", "_sorted"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool has_taxonomy_shape(std::string_view name) {
  if (name.size() >= 4 && is_digit(name[0]) && is_digit(name[1]) && name[2] == '-' &&
      name[3] >= 'A' && name[3] <= 'Z') {
    return true;
  }
  for (std::string_view prefix : kTaxonomyPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// Every marker and every shape is ASCII. Repair turns each run of invalid
// bytes (never an ASCII byte) into U+FFFD (no ASCII byte either) and keeps
// every other byte, so the ASCII runs of a text and of its repaired form are
// the same, in the same places between names: both tests are made on the
// bytes as they are, with no repaired copy.

bool path_already_profiled(std::string_view path) {
  // Every marker begins with "/" and one of "0", "9", "." or "_".
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (slash + 1 >= path.size()) break;
    const char next = path[slash + 1];
    if (!is_digit(next) && next != '.' && next != '_') continue;
    const std::string_view rest = path.substr(slash);
    for (std::string_view marker : kPlaneMarkers) {
      if (rest.starts_with(marker)) return true;
    }
  }
  return path_under_operator_taxonomy(path);
}

bool path_under_operator_taxonomy(std::string_view path) {
  // The normal components are the texts between slashes other than "" and
  // "." and ".."; none of those three has a taxonomy shape.
  for (std::size_t begin = 0; begin < path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (has_taxonomy_shape(path.substr(begin, end - begin))) return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace policy::structure_profile
