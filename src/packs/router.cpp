#include "packs/router.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "kit/name_limit.h"
#include "kit/own_files.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/scanned_root.h"
#include "kit/text.h"
#include "kit/time.h"
#include "kit/try.h"
#include "packs/pack_move_plan.h"
#include "packs/skip_path.h"
#include "plan/finish.h"
#include "plan/plan_targets.h"

namespace packs::router {

namespace {

using graph::Classification;

RouteError error(RouteError::Kind kind, std::string detail = {}) { return RouteError{kind, std::move(detail)}; }

bool has_metadata(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool one_of(std::string_view ext, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (ext == w) return true;
  }
  return false;
}

struct WalkEntry {
  std::string path;
  enum class Type { Directory, File, Other } type;
};

// Depth first, each folder before its contents, entries in the order the
// file system lists them; symbolic links are reported as Other. The
// program's own files (kit/own_files.h) are left out, the files a run holds
// among them, and the structure styles' quarantine whole.
std::expected<void, std::string> walk(const std::string& dir, const kit::OwnPlaces& own, kit::HeldFiles& held,
                                      std::vector<WalkEntry>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(fmt::format("cannot read {}: {}", kit::utf8_lossy(dir), std::strerror(errno)));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::vector<WalkEntry::Type> types;
  types.reserve(names.size());
  std::vector<std::string_view> files;
  for (const auto& name : names) {
    const std::string child = kit::path_join(dir, name);
    struct stat st{};
    if (::lstat(child.c_str(), &st) != 0) {
      return std::unexpected(fmt::format("cannot inspect {}: {}", kit::utf8_lossy(child), std::strerror(errno)));
    }
    types.push_back(S_ISDIR(st.st_mode)   ? WalkEntry::Type::Directory
                    : S_ISREG(st.st_mode) ? WalkEntry::Type::File
                                          : WalkEntry::Type::Other);
    if (types.back() == WalkEntry::Type::File) files.push_back(name);
  }
  if (kit::is_style_quarantine(dir)) return {};
  std::unordered_set<std::string_view> own_files;
  for (const std::size_t k : kit::own_files_in_folder(AT_FDCWD, dir, files, own, held)) own_files.insert(files[k]);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (own_files.contains(names[i])) continue;
    std::string child = kit::path_join(dir, names[i]);
    if (types[i] == WalkEntry::Type::Directory) {
      out.push_back({child, WalkEntry::Type::Directory});
      if (auto ok = walk(child, own, held, out); !ok) return ok;
    } else {
      out.push_back({std::move(child), types[i]});
    }
  }
  return {};
}

// True when some entry from `base` (exclusive) down to `path` (inclusive)
// exists as a symbolic link, or `base` itself is one.
bool link_on_the_way(const std::string& base, const std::string& path) {
  struct stat st{};
  if (::lstat(base.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  auto rest = kit::path_strip_prefix(path, base);
  if (!rest) return true;
  std::string at = base;
  for (const auto& c : kit::path_components(*rest)) {
    at = kit::path_join(at, c.text);
    if (::lstat(at.c_str(), &st) != 0) return false;  // nothing further exists
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

std::string RouteError::display() const {
  switch (kind) {
    case Kind::RootMissing: return fmt::format("target root does not exist: {}", detail);
    case Kind::RootNotDirectory: return fmt::format("target root is not a directory: {}", detail);
    case Kind::ProtectedRoot: return fmt::format("refusing to route protected root: {}", detail);
    case Kind::ProtectedDestination: return fmt::format("refusing to route into protected destination: {}", detail);
    case Kind::WalkFailed: return fmt::format("walk failed: {}", detail);
    case Kind::NoProposals: return "route plan contains no proposals";
    case Kind::PlanSerialization: return fmt::format("failed to serialize route action plan: {}", detail);
    case Kind::Unconfined: return fmt::format("route plan refused: {}", detail);
  }
  return detail;
}

std::string route_volume_id(const std::string& root) {
  std::string slug;
  for (char c : root) {
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
    } else if (c == '_' || c == '-' || c == '/') {
      slug += '-';
    }
  }
  std::string squeezed;
  for (char c : slug) {
    if (c == '-' && !squeezed.empty() && squeezed.back() == '-') continue;
    squeezed += c;
  }
  while (!squeezed.empty() && squeezed.front() == '-') squeezed.erase(0, 1);
  while (!squeezed.empty() && squeezed.back() == '-') squeezed.pop_back();
  return "route-" + squeezed;
}

std::expected<void, RouteError> validate_route_root(const std::string& root, const policy::SacredPathConfig& policy) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(error(RouteError::Kind::RootMissing, root));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(error(RouteError::Kind::RootNotDirectory, root));
  if (should_skip_path(root, policy) || has_metadata(kit::path_join(root, ".git"))) {
    return std::unexpected(error(RouteError::Kind::ProtectedRoot, root));
  }
  // A quarantine where a run holds files is the program's own folder, so
  // nothing in it is the operator's to route (a tier's copies are left out
  // file by file).
  if (auto held = kit::held_place_of(root); held && held->quarantine) {
    return std::unexpected(error(RouteError::Kind::ProtectedRoot, kit::held_place_text(root, *held)));
  }
  return {};
}

std::expected<void, RouteError> validate_destination_root(const std::string& destination_root,
                                                          const policy::SacredPathConfig& policy) {
  // The protected-destination gate every planner passes its destination
  // root through.
  policy::ProtectedPaths paths = policy::protected_paths(policy);
  if (auto refusal = policy::protected_destination_opened(paths, destination_root)) {
    return std::unexpected(error(RouteError::Kind::ProtectedDestination, *refusal));
  }
  if (auto refusal = policy::held_destination(paths, destination_root)) {
    return std::unexpected(error(RouteError::Kind::ProtectedDestination, *refusal));
  }
  return {};
}

RouteRule classify_for_route(const std::string& path, std::string_view root) {
  const std::string name = ascii_lower(kit::utf8_lossy(kit::path_file_name(path).value_or("")));
  // A folder above the routed one says nothing of the files in it.
  const std::string whole = ascii_lower(kit::utf8_lossy(kit::path_below_root(path, root)));
  const std::string ext = ascii_lower(kit::utf8_lossy(kit::path_extension(path).value_or("")));
  if (one_of(ext, {"jpg", "png", "gif", "mp4", "mov", "mp3", "wav", "jpeg", "webp", "heic", "flac"})) {
    return {Classification::MediaArchive, 0.86, fmt::format("media extension .{}", ext)};
  }
  if (one_of(ext, {"zip", "tar", "tgz", "dmg", "bak", "gz"}) || name.find("backup") != std::string::npos) {
    return {Classification::BackupSnapshot, 0.82, "backup/archive token"};
  }
  if (one_of(ext, {"pdf", "doc", "docx", "txt", "md", "csv", "json"})) {
    return {Classification::ReferenceExport, 0.78, fmt::format("reference extension .{}", ext)};
  }
  if (one_of(ext, {"rs", "py", "js", "ts", "tsx", "go", "java", "swift"})) {
    return {Classification::ActiveProject, 0.74, fmt::format("source extension .{}", ext)};
  }
  if (one_of(ext, {"tmp", "log", "cache"}) || whole.find("/cache/") != std::string::npos) {
    return {Classification::Cache, 0.72, "cache token"};
  }
  if (whole.find("export") != std::string::npos) return {Classification::ReferenceExport, 0.72, "export token"};
  return {Classification::Unknown, 0.35, "no deterministic route rule matched"};
}

std::string_view destination_folder(Classification c) {
  switch (c) {
    case Classification::ActiveProject:
    case Classification::WorkingSet: return "Active Projects";
    case Classification::ArchiveProject: return "Archive Projects";
    case Classification::MigrationArtifact: return "Migration Artifacts";
    case Classification::BackupSnapshot:
    case Classification::SnapshotMirror: return "Backups";
    case Classification::MediaArchive: return "Media";
    case Classification::DerivedOutput:
    case Classification::Cache: return "Derived Outputs";
    case Classification::StagingIntake: return "Staging Intake";
    case Classification::ReferenceExport: return "Reference";
    default: return "Needs Review";
  }
}

std::expected<RoutePlan, RouteError> build_route_proposals(RouteConfig config) {
  VD_TRY(validate_route_root(config.root, config.policy));
  VD_TRY(validate_destination_root(config.destination_root, config.policy));
  std::vector<WalkEntry> entries;
  kit::HeldFiles held;
  held.seed_above(config.root);
  if (auto ok = walk(config.root, kit::OwnPlaces::from_environment(), held, entries); !ok) {
    return std::unexpected(error(RouteError::Kind::WalkFailed, ok.error()));
  }
  // A file a run set aside that the walk met before the mark telling of
  // that run is the run's too, as the scan leaves it out.
  std::erase_if(entries, [&](const WalkEntry& e) {
    if (e.type != WalkEntry::Type::File) return false;
    const auto slash = e.path.rfind('/');
    const std::string_view name = std::string_view(e.path).substr(slash == std::string::npos ? 0 : slash + 1);
    struct stat st {};
    if (slash == std::string::npos || !kit::is_own_transient_name(name) || ::lstat(e.path.c_str(), &st) != 0) {
      return false;
    }
    return S_ISREG(st.st_mode) &&
           held.claims_set_aside(std::string_view(e.path).substr(0, slash == 0 ? 1 : slash), name, kit::placed_file_of(st));
  });
  RoutePlan plan;
  std::unordered_set<std::string> claimed;
  auto take = [&](const std::string& candidate) { return !has_metadata(candidate) && claimed.insert(candidate).second; };
  policy::ProtectedPaths protection = policy::protected_paths(config.policy);
  // A protected folder is listed once; nothing below it is looked at (the
  // walk lists each folder just before its contents).
  std::optional<std::string> skipped_folder;
  std::optional<std::size_t> name_max;  // read once, when a name is first taken
  for (const auto& e : entries) {
    if (e.type == WalkEntry::Type::Other) continue;
    if (skipped_folder && kit::path_starts_with(e.path, *skipped_folder)) continue;
    skipped_folder.reset();
    if (should_skip_path(e.path, protection)) {
      plan.skipped.push_back({e.path, "sacred_path"});
      if (e.type == WalkEntry::Type::Directory) skipped_folder = e.path;
      continue;
    }
    if (e.type == WalkEntry::Type::Directory) continue;
    if (kit::path_starts_with(e.path, config.destination_root)) {
      plan.skipped.push_back({e.path, "already_under_destination_root"});
      continue;
    }
    RouteRule rule = classify_for_route(e.path, config.root);
    const std::string folder = kit::path_join(config.destination_root, destination_folder(rule.classification));
    const std::string first = kit::path_join(folder, kit::path_file_name(e.path).value_or("untitled"));
    std::string chosen = first;
    if (!take(first)) {
      const std::string stem(kit::path_file_stem(first).value_or("file"));
      const auto ext = kit::path_extension(first);
      if (!name_max) name_max = kit::name_limits(config.destination_root).name_max;
      for (std::uint64_t n = 2;; ++n) {
        std::string tail = ext ? fmt::format("-{}.{}", n, *ext) : fmt::format("-{}", n);
        chosen = kit::path_join(folder, plan::plan_targets::fitted_name(stem, tail, *name_max));
        if (take(chosen)) break;
      }
    }
    plan.proposals.push_back({e.path, chosen, rule.classification, rule.confidence, std::move(rule.reason)});
  }
  // Nothing is proposed into a folder where a run holds files (one below
  // the destination root); execution refuses it again.
  for (const RouteProposal& p : plan.proposals) {
    if (auto refusal = policy::held_destination(protection, p.destination, policy::PathKind::File)) {
      return std::unexpected(error(RouteError::Kind::ProtectedDestination, *refusal));
    }
  }
  return plan;
}

std::expected<void, RouteError> check_route_plan_confined(const RoutePlan& plan, const std::string& root,
                                                          const std::string& destination_root,
                                                          const policy::SacredPathConfig& policy) {
  auto refuse = [](std::string why) { return std::unexpected(error(RouteError::Kind::Unconfined, std::move(why))); };
  if (kit::has_parent_component(root) || kit::has_parent_component(destination_root)) {
    return refuse(fmt::format("a root contains \"..\": {} / {}", root, destination_root));
  }
  std::unordered_set<std::string> destinations;
  policy::ProtectedPaths protection = policy::protected_paths(policy);
  for (const auto& p : plan.proposals) {
    if (!kit::path_is_inside(p.source, root)) {
      return refuse(fmt::format("source {} is not inside the routed root {}", kit::utf8_lossy(p.source), root));
    }
    if (!kit::path_is_inside(p.destination, destination_root)) {
      return refuse(fmt::format("destination {} is not inside the destination root {}",
                                kit::utf8_lossy(p.destination), destination_root));
    }
    if (kit::path_starts_with(p.source, destination_root)) {
      return refuse(fmt::format("source {} already lies under the destination root", kit::utf8_lossy(p.source)));
    }
    for (const auto* path : {&p.source, &p.destination}) {
      if (should_skip_path(*path, protection)) return refuse(fmt::format("protected path {}", kit::utf8_lossy(*path)));
    }
    if (link_on_the_way(root, p.source)) {
      return refuse(fmt::format("symbolic link on the way to source {}", kit::utf8_lossy(p.source)));
    }
    if (link_on_the_way(destination_root, p.destination)) {
      return refuse(fmt::format("symbolic link on the way to destination {}", kit::utf8_lossy(p.destination)));
    }
    if (!destinations.insert(*kit::path_strip_prefix(p.destination, destination_root)).second) {
      return refuse(fmt::format("two proposals share the destination {}", kit::utf8_lossy(p.destination)));
    }
  }
  return {};
}

std::expected<plan::ActionPlan, RouteError> build_executor_plan(const RoutePlan& route,
                                                                const std::string& destination_root,
                                                                const std::string& volume_id) {
  if (route.proposals.empty()) return std::unexpected(error(RouteError::Kind::NoProposals));
  plan::ActionPlan p;
  std::uint64_t total = 0;
  std::uint64_t unknown = 0;
  for (std::size_t i = 0; i < route.proposals.size(); ++i) {
    const RouteProposal& r = route.proposals[i];
    struct stat st{};
    if (::stat(r.source.c_str(), &st) == 0) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total + size;
    }
    if (r.classification == Classification::Unknown) ++unknown;
    plan::PlannedAction a;
    a.action_id = fmt::format("route:{}", i);
    a.action_type = plan::ActionType::Move;
    a.source_path = r.source;
    a.target_path = std::filesystem::path(r.destination);
    a.inverse = plan::InverseAction{plan::ActionType::Move, r.destination, std::filesystem::path(r.source)};
    a.confidence = r.confidence;
    a.rationale = fmt::format("Route {} to {} ({}) via executor move/rollback pipeline", kit::utf8_lossy(r.source),
                              kit::utf8_lossy(r.destination), graph::display_words(r.classification));
    a.risk_level = plan::RiskLevel::Low;
    a.requires_approval = true;
    a.filesystem_compatible = true;
    a.preconditions = {"source_exists", "target_absent"};
    p.actions.push_back(std::move(a));
  }
  // The deepest folder holding the destination root and every source: the
  // root execution confines the moves to (the router's own check has already
  // kept each source inside the routed root and each destination inside the
  // destination root).
  std::filesystem::path volume_root = volume_root_for(destination_root, p.actions);
  auto sealed = plan::finish_plan(std::move(p), {.run_id = "route",
                                                 .bundle_id = "kvr.dorrik.route.v1",
                                                 .volume_root = std::move(volume_root),
                                                 .volume_id = volume_id,
                                                 .action_type = plan::ActionType::Move,
                                                 .risk = plan::RiskLevel::Low,
                                                 .space_recoverable = total,
                                                 .sacred_nodes_protected = route.skipped.size(),
                                                 .abstentions = unknown});
  if (!sealed) return std::unexpected(error(RouteError::Kind::PlanSerialization, sealed.error().display()));
  return std::move(*sealed);
}

}  // namespace packs::router
