#include "policy/organised_paths.h"

#include <array>
#include <string>

#include "kit/path_text.h"
#include "kit/text.h"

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

bool path_already_profiled(std::string_view path) {
  const std::string text = kit::utf8_lossy(path);
  for (std::string_view marker : kPlaneMarkers) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return path_under_operator_taxonomy(path);
}

bool path_under_operator_taxonomy(std::string_view path) {
  for (const kit::PathComponent& component : kit::path_components(path)) {
    if (component.kind != kit::ComponentKind::Normal) continue;
    // Invalid bytes become U+FFFD, which never passes a shape test, so the
    // raw bytes are tested after replacement.
    if (has_taxonomy_shape(kit::utf8_lossy(component.text))) return true;
  }
  return false;
}

}  // namespace policy::structure_profile
