#include "policy/base_bundle.h"

#include <cstddef>

namespace policy {

// Generated at build time from bundles/base/bundle.toml.
extern const char kBaseBundleBytes[];
extern const std::size_t kBaseBundleSize;

std::string_view base_bundle_text() { return {kBaseBundleBytes, kBaseBundleSize}; }

std::string_view base_bundle_file() { return VD_BASE_BUNDLE_PATH; }

}  // namespace policy
