// Whether a path already lies inside an organised structure, so that the
// planners leave it where it is: inside a plane of one of the system's own
// styles, the quarantine folder, or an operator's own numbered or
// underscore-prefixed taxonomy.
//
// Pure functions of the path text (the path need not exist); any thread.
#pragma once

#include <string_view>

namespace policy::structure_profile {

// True when the path text (invalid UTF-8 read as U+FFFD) contains one of
// the plane markers "/00-inbox/", "/00-chaos/", "/01-projects/",
// "/01-athena/", "/01-clients/", "/01-school/", "/01-aircraft/",
// "/02-media/", "/02-apollo/", "/03-cold/", "/03-hades/", "/04-derived/",
// "/04-hephaestus/", "/99-preserve/", "/99-hestia/", "/.vantrel-quarantine/",
// "/_sorted_by_vantrel/" or "/_sorted/", or else lies under the operator's
// taxonomy.
bool path_already_profiled(std::string_view path);

// True when some normal component (folder or file name) has a taxonomy
// shape, tested byte-wise and case-sensitively: two ASCII digits, "-" and an
// ASCII capital ("10-Finance"), or a name beginning "_Review", "_organize",
// "_desktop-archive" or "_sorted".
bool path_under_operator_taxonomy(std::string_view path);

}  // namespace policy::structure_profile
