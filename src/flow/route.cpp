#include "flow/route.h"

#include <filesystem>

#include <fmt/format.h>

#include "kit/path_text.h"
#include "policy/base_bundle.h"
#include "policy/bundle.h"

namespace flow {
namespace {

// The path made absolute and lexically normal, without a final "/".
std::string absolute_root(const std::string& path) {
  std::string text = std::filesystem::absolute(path).lexically_normal().string();
  if (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

struct RouteRoots {
  std::string root;
  std::string destination;
};

RouteRoots route_roots(const std::string& root, const std::optional<std::string>& destination) {
  RouteRoots roots;
  roots.root = absolute_root(root);
  roots.destination =
      absolute_root(destination.value_or(kit::path_join(roots.root, packs::router::kDefaultDestinationFolder)));
  return roots;
}

std::expected<policy::SacredPathConfig, std::string> base_sacred_paths() {
  const std::string path(policy::base_bundle_file());
  auto bundle = policy::load_bundle(path);
  if (!bundle) {
    return std::unexpected(fmt::format("failed to load bundle {}: {}", path, policy::to_string(bundle.error())));
  }
  return bundle->sacred_paths;
}

}  // namespace

std::expected<packs::router::RoutePlan, std::string> route_plan(const RoutePlanRequest& request) {
  const RouteRoots roots = route_roots(request.root, request.destination);
  auto sacred = base_sacred_paths();
  if (!sacred) return std::unexpected(sacred.error());
  return packs::router::route_dry_run({roots.root, roots.destination, request.plan_out, *sacred});
}

std::expected<exec::executor::ExecutionResult, std::string> route_execute(const RouteExecuteRequest& request) {
  const RouteRoots roots = route_roots(request.root, request.destination);
  auto sacred = base_sacred_paths();
  if (!sacred) return std::unexpected(sacred.error());
  return packs::router::route_execute({roots.root, roots.destination, request.plan_path, request.journal,
                                       request.approved_by, request.approval_ack, *sacred});
}

std::expected<void, std::string> watch(
    const WatchRequest& request,
    const std::function<std::expected<void, std::string>(const packs::watch::WatchQueue&)>& delivered,
    const std::function<void(const std::string&)>& notice) {
  auto sacred = base_sacred_paths();
  if (!sacred) return std::unexpected(sacred.error());
  const auto timeout = request.timeout_ms > static_cast<std::uint64_t>(INT64_MAX / 1'000'000)
                           ? std::chrono::nanoseconds::max()
                           : std::chrono::nanoseconds(static_cast<std::int64_t>(request.timeout_ms) * 1'000'000);
  packs::watch::WatchOptions options;
  options.notice = notice;
  auto session = packs::watch::WatchSession::open(request.root, *sacred, std::move(options));
  if (!session) return std::unexpected(session.error().display());
  for (;;) {
    auto queue = (*session)->next_pass(timeout);
    if (!queue) {
      if (queue.error().kind == packs::watch::WatchError::Kind::TimedOut && !request.once) continue;
      return std::unexpected(queue.error().display());
    }
    if (auto shown = delivered(*queue); !shown) return shown;
    if (request.once) return {};
  }
}

}  // namespace flow
