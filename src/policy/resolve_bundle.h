// How a command obtains its policy bundle: the file named by the first
// "--bundle" option that has a value, or else the compiled-in base bundle.
// Stateless; safe from any thread.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "policy/bundle.h"

namespace policy {

// `args` is the argument list after the command word. Errors are the
// command's own texts: "failed to load bundle {}: {}" (the path as typed)
// or "embedded bundle is invalid: {}".
std::expected<BundleConfig, std::string> resolve_bundle(std::span<const std::string> args);

}  // namespace policy
