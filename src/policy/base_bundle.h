// The base policy bundle ("kvr.dorrik.base.v1"): its text compiled into the
// program, and the location of its source file, fixed when the program is
// built, which the route and watch commands read. Safe from any thread.
#pragma once

#include <string_view>

namespace policy {

// The compiled-in document, byte for byte the source file's content.
std::string_view base_bundle_text();

// The absolute path of bundles/base/bundle.toml in the source tree the
// program was built from.
std::string_view base_bundle_file();

}  // namespace policy
