/*
 * Picks one source of policy text, a named file or the compiled-in one, and turns either's failure
 * into a message.
 */
#include "policy/resolve_bundle.h"

#include <optional>

#include "policy/base_bundle.h"
#include "kit/text.h"

namespace policy {
namespace {

// The value after the first "--bundle" that is followed by an element.
std::optional<std::string> bundle_option(std::span<const std::string> args) {
  // Testing i + 1 keeps an empty list from wrapping size() - 1, and passes over a trailing
  // "--bundle".
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--bundle") return args[i + 1];
  }
  return std::nullopt;
}

}  // namespace

std::expected<BundleConfig, std::string> resolve_bundle(std::span<const std::string> args) {
  if (std::optional<std::string> path = bundle_option(args)) {
    // A named bundle that fails to load ends here with an error, never falling back to the
    // embedded one.
    auto loaded = load_bundle(*path);
    if (!loaded) {
      return std::unexpected("failed to load bundle " + kit::utf8_lossy(*path) + ": " +
                             to_string(loaded.error()));
    }
    return std::move(*loaded);
  }
  auto parsed = parse_bundle(base_bundle_text(), kEmbeddedBundleLabel);
  if (!parsed) return std::unexpected("embedded bundle is invalid: " + to_string(parsed.error()));
  return std::move(*parsed);
}

}  // namespace policy
