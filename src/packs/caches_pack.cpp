/*
 * Picks cache files out of a scanned listing, scores how stale they are and turns the stale ones
 * into a plan of quarantine moves. Data runs one way: ProjectMarkers is filled from the listing,
 * caches_census_from_nodes tests the nodes against it and ranks the hits by score times size, and
 * generate_caches_quarantine_plan filters that ranking into actions. The markers must be complete
 * before the census starts, because a folder name such as "build" counts only near a marker, whose
 * node may come later in the listing. The ranking matters to the plan, which stops at its action
 * limit.
 */
#include "packs/caches_pack.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "packs/pack_census.h"
#include "packs/pack_text.h"
#include "plan/finish.h"
#include "plan/plan_json.h"
#include "plan/quarantine_plan.h"
#include "scan/detect/stalescore.h"

namespace packs::caches {

namespace {

constexpr std::array<std::string_view, 3> kCacheFileNames = {".DS_Store", "Thumbs.db", "desktop.ini"};
// Folder names only tools make: a cache wherever they are.
constexpr std::array<std::string_view, 20> kToolFolderNames = {
    "node_modules", ".cache",        "__pycache__",  ".next",          ".nuxt",      ".turbo",
    ".parcel-cache", ".gradle",      "DerivedData",  ".cargo/registry", ".npm",      "pip/cache",
    ".pnpm-store",  "bower_components", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".tox",
    ".swiftpm",     "Library/Caches"};
// Folder names a person might give a folder too: a cache only inside a
// software project.
constexpr std::array<std::string_view, 8> kGenericFolderNames = {"target", "dist",  "build", "Caches",
                                                                 "coverage", "venv", ".venv", "Pods"};
// File names that mark the folder holding them as a software project's.
constexpr std::array<std::string_view, 17> kMarkerFileNames = {
    "package.json", "Cargo.toml", "pyproject.toml", "setup.py",    "pom.xml",  "build.gradle",
    "build.gradle.kts", "CMakeLists.txt", "Makefile", "makefile", "GNUmakefile", "go.mod",
    "Gemfile",      "Podfile",    ".git",           "meson.build", "BUILD.bazel"};

// Whether `rest` (the text after a "/") begins with the folder name as whole
// components followed by "/", ASCII case ignored. Every name is ASCII, and
// repairing invalid UTF-8 never touches an ASCII byte, so the bytes are
// matched as they are.
bool starts_with_folder(std::string_view rest, std::string_view folder) {
  // The strict size test comes first so that the index folder.size() exists. For the folder
  // "build", the text "build/x.o" has "/" at index 5 and matches, "building/x" has "i" there and
  // fails, and a bare "build" is too short.
  return rest.size() > folder.size() && rest[folder.size()] == '/' &&
         kit::ascii_equal_ignore_case(rest.substr(0, folder.size()), folder);
}

bool is_generic_folder(std::string_view rest) {
  return std::any_of(kGenericFolderNames.begin(), kGenericFolderNames.end(),
                     [&](std::string_view name) { return starts_with_folder(rest, name); });
}

// Whether the node is classified as derived output or a cache.
bool classified_cache(const graph::FileNode& node) {
  if (!node.assessment) return false;
  const graph::Classification c = node.assessment->classification;
  return c == graph::Classification::DerivedOutput || c == graph::Classification::Cache;
}

// Whether a generic cache folder below the root lies where a marker beside
// it or above it, up to the root, makes it a project's.
bool generic_cache_in_project(std::string_view path, std::size_t root_length, const ProjectMarkers& markers) {
  // Walks from the root down, with `at` on the "/" that ends the current folder. Once a folder
  // holds a marker, `inside` stays true for everything deeper. With root length 2, a marker in
  // "/r/app" and the path "/r/app/build/x.o", the first step finds no marker in "/r"; the second
  // finds the one in "/r/app" with "build" after it and returns true.
  bool inside = false;
  for (std::size_t at = root_length; at < path.size() && path[at] == '/';) {
    const std::size_t next = path.find('/', at + 1);
    if (next == std::string_view::npos) break;  // the file's own name
    // The folder path[0, at) holds the component after `at`.
    inside = inside || markers.holds(path.substr(0, at));
    // The lookup above covers the folder that holds this component, not the component itself, so a
    // package.json inside "build" does not make that "build" a cache; it only affects folders
    // below it.
    if (inside && is_generic_folder(path.substr(at + 1))) return true;
    at = next;
  }
  return false;
}

std::string bucket_lower(scan::stalescore::StaleBucket bucket) {
  return kit::ascii_lower(scan::stalescore::bucket_name(bucket));
}

CacheInventoryItem assess_item(const graph::FileNode& node, bool path_cache, kit::Timestamp now) {
  CacheInventoryItem item;
  item.path = node.path;
  item.allocated_bytes = node.allocated_size;
  item.size = node.size;
  item.modified_at = node.modified_at;
  // A sampled hash does not cover the whole content, so it is left out and the digest stays empty;
  // decided_content then has to obtain one when the item is planned.
  if (node.blake3_hash && !node.blake3_hash_is_sampled) item.digest = node.blake3_hash;
  // Returning before the scoring keeps the score at 0, so reclaim_weight is 0 and a sacred item
  // cannot sort ahead of one with a positive weight.
  if (node.is_sacred) {
    item.tier = CacheReclaimTier::Protected;
    item.stale_score = 0.0;
    item.stale_bucket = "protected";
    item.reason = "sacred \u2014 inventory only";
    return item;
  }
  const scan::stalescore::StaleAssessment stale = scan::stalescore::assess_stale_figures(node, now);
  item.stale_score = stale.score;
  item.stale_bucket = bucket_lower(stale.bucket);
  const auto reclaim_reason = [&] {
    return fmt::format("reclaim candidate bucket={} score={:.2f} path_cache={}",
                       scan::stalescore::bucket_name(stale.bucket), stale.score, path_cache);
  };
  switch (stale.bucket) {
    case scan::stalescore::StaleBucket::Hot:
      item.tier = CacheReclaimTier::Keep;
      item.reason = fmt::format("hot cache score={:.2f}", stale.score);
      break;
    case scan::stalescore::StaleBucket::Warm:
      // Warm is the one bucket split by score: 0.34 is kept, 0.35 is reclaimed. The tier is fixed
      // here with the default threshold, so a lower minimum given to the plan does not bring back
      // a warm item kept here.
      if (stale.score < kDefaultMinStaleScore) {
        item.tier = CacheReclaimTier::Keep;
        item.reason = fmt::format("warm keep score={:.2f}", stale.score);
      } else {
        item.tier = CacheReclaimTier::Reclaim;
        item.reason = reclaim_reason();
      }
      break;
    case scan::stalescore::StaleBucket::Cold:
    case scan::stalescore::StaleBucket::Frozen:
      item.tier = CacheReclaimTier::Reclaim;
      item.reason = reclaim_reason();
      break;
    case scan::stalescore::StaleBucket::Protected:
      item.tier = CacheReclaimTier::Protected;
      item.reason = fmt::format("stale protected score={:.2f}", stale.score);
      break;
  }
  return item;
}

struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const { return kit::path_less(a, b); }
};

// `index` is the item's place in the census, not in the plan, so ids can skip numbers: if item 0
// is filtered out, the first action may be "caches-q:1:" plus its path. `decided` becomes a
// precondition that ties the action to the content it was planned for.
plan::PlannedAction quarantine_action(std::size_t index, const CacheInventoryItem& item,
                                      const std::filesystem::path& target, const std::string& decided) {
  plan::PlannedAction a;
  a.action_id = fmt::format("caches-q:{}:{}", index, item.path.native());
  a.action_type = plan::ActionType::Quarantine;
  a.source_path = item.path;
  a.target_path = target;
  a.inverse = plan::InverseAction{plan::ActionType::Move, target, item.path};
  a.confidence = 0.75;
  a.rationale = fmt::format("Caches pack reclaim: {}", item.reason);
  a.risk_level = plan::RiskLevel::Medium;
  a.requires_approval = true;
  a.filesystem_compatible = true;
  a.preconditions = {"source_exists", "source_blake3:" + decided};
  a.category = "caches";
  a.source_allocated_bytes = item.allocated_bytes;
  a.stale_score = item.stale_score;
  return a;
}

}  // namespace

// Works without markers, so it accepts a generic folder name anywhere below the root. It must stay
// at least as wide as the census test, or a read filtered by it would lose nodes the census lists.
bool caches_takes(const graph::FileNode& node) {
  if (const auto root = scanned_root_length(node)) {
    if (cache_name_below_root(std::string_view(node.path.native()).substr(*root)) != CacheName::None) return true;
  }
  return classified_cache(node);
}

std::string_view tier_name(CacheReclaimTier tier) {
  switch (tier) {
    case CacheReclaimTier::Keep: return "keep";
    case CacheReclaimTier::Reclaim: return "reclaim";
    case CacheReclaimTier::Protected: return "protected";
  }
  return "keep";
}

std::string_view tier_display_name(CacheReclaimTier tier) {
  switch (tier) {
    case CacheReclaimTier::Keep: return "Keep";
    case CacheReclaimTier::Reclaim: return "Reclaim";
    case CacheReclaimTier::Protected: return "Protected";
  }
  return "Keep";
}

// Returns ToolMade at the first hit but only remembers Generic, because a deeper folder can still
// outrank it. For "/build/node_modules/a.js" the first step sets Generic from "build" and the
// second returns ToolMade from "node_modules".
CacheName cache_name_below_root(std::string_view below) {
  const std::size_t last = below.rfind('/');
  if (last == std::string_view::npos) return CacheName::None;
  const std::string_view name = below.substr(last + 1);
  for (std::string_view file_name : kCacheFileNames) {
    if (kit::ascii_equal_ignore_case(name, file_name)) return CacheName::ToolMade;
  }
  // Whole folder names only: "build" is a cache folder's, "building-permits"
  // and a file called "build" are not.
  CacheName found = CacheName::None;
  for (std::size_t at = below.find('/'); at < last; at = below.find('/', at + 1)) {
    const std::string_view rest = below.substr(at + 1);
    for (std::string_view folder : kToolFolderNames) {
      if (starts_with_folder(rest, folder)) return CacheName::ToolMade;
    }
    if (is_generic_folder(rest)) found = CacheName::Generic;
  }
  return found;
}

// Derives the root from the two texts alone: for "/r/a/b.txt" with the relative path "a/b.txt" the
// "/" sits at 10 - 7 - 1 = 2, and the part below the root is "/a/b.txt".
std::optional<std::size_t> scanned_root_length(const graph::FileNode& node) {
  const std::string_view path = node.path.native();
  const std::string_view relative = node.relative_path;
  // The relative path must be strictly shorter than the path, or the unsigned subtraction below
  // would wrap around.
  if (relative.empty() || relative.size() >= path.size() || !path.ends_with(relative)) return std::nullopt;
  const std::size_t slash = path.size() - relative.size() - 1;
  // A matching tail may start in the middle of a name: "a/b" also ends "/r/xa/b", where the
  // character before it is "x", so the node is rejected.
  if (path[slash] != '/') return std::nullopt;
  return slash;
}

void ProjectMarkers::add(const graph::FileNode& node) {
  const auto root = scanned_root_length(node);
  if (!root) return;
  const std::string_view path = node.path.native();
  const std::size_t slash = path.rfind('/');  // at or after the root's end
  const std::string_view name = path.substr(slash + 1);
  // Marker names are matched exactly, case included, unlike the cache names, so the list has to
  // spell out both "Makefile" and "makefile".
  if (std::find(kMarkerFileNames.begin(), kMarkerFileNames.end(), name) != kMarkerFileNames.end()) {
    note(path.substr(0, slash));
  }
  // The folders on the way below the root, each between two "/".
  const std::string_view folders = path.substr(*root, slash + 1 - *root);
  // For "/r/app/.git/HEAD" with root length 2, `folders` is "/app/.git/", the hit is at 4 and the
  // folder noted is the first 2 + 4 = 6 characters, "/r/app".
  if (const std::size_t git = folders.find("/.git/"); git != std::string_view::npos) {
    note(path.substr(0, *root + git));
  }
  constexpr std::string_view kXcodeProject = ".xcodeproj/";
  if (const std::size_t project = folders.find(kXcodeProject); project != std::string_view::npos) {
    // `folders` starts with "/", so rfind has a slash to find. For "/App.xcodeproj/" the suffix is
    // at 4 and start is 0, so the folder above is noted; for "/.xcodeproj/" the suffix is at 1,
    // which start + 1 is not below.
    const std::size_t start = folders.rfind('/', project);
    // "Name.xcodeproj", not a bare ".xcodeproj".
    if (start + 1 < project) note(path.substr(0, *root + start));
  }
}

// Trailing slashes are cut because `holds` compares whole texts: "/r/app/" is stored as "/r/app",
// the form generic_cache_in_project asks for.
void ProjectMarkers::add_project_folder(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  note(folder);
}

void ProjectMarkers::note(std::string_view folder) {
  if (folder == last_) return;
  last_.assign(folder);
  if (!folders_.contains(folder)) folders_.emplace(folder);
}

bool ProjectMarkers::holds(std::string_view folder) const { return folders_.contains(folder); }

// Only the Generic case consults the markers, so they must be gathered from the whole listing
// before the first call; one added later cannot correct an answer already given.
bool is_cache_path(const graph::FileNode& node, const ProjectMarkers& markers) {
  const auto root = scanned_root_length(node);
  if (!root) return false;
  const std::string_view path = node.path.native();
  switch (cache_name_below_root(path.substr(*root))) {
    case CacheName::ToolMade: return true;
    case CacheName::Generic: return generic_cache_in_project(path, *root, markers);
    case CacheName::None: return false;
  }
  return false;
}

std::uint64_t reclaim_weight(const CacheInventoryItem& item) {
  const double product = item.stale_score * static_cast<double>(item.allocated_bytes);
  if (std::isnan(product) || product <= 0.0) return 0;
  // The limit is 2 to the power 64. The largest uint64 has no exact double and would round up to
  // this same value, so the test is >= against the power itself; infinity ends here too.
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

CachesCensus caches_census_from_nodes(const std::vector<graph::FileNode>& nodes, const ProjectMarkers& markers,
                                      kit::Timestamp now) {
  CachesCensus census;
  for (const graph::FileNode& node : nodes) {
    const bool path_cache = is_cache_path(node, markers);
    if (path_cache || classified_cache(node)) census.items.push_back(assess_item(node, path_cache, now));
  }
  // Equal weights stay in listing order. The ranking decides what a plan with an action limit
  // takes: a score of 0.5 on 4096 bytes weighs 2048 and comes before 0.75 on 2000 bytes, which
  // weighs 1500.
  std::stable_sort(census.items.begin(), census.items.end(),
                   [](const CacheInventoryItem& a, const CacheInventoryItem& b) {
                     return reclaim_weight(a) > reclaim_weight(b);
                   });
  for (const CacheInventoryItem& item : census.items) {
    ++census.by_tier[std::string(tier_name(item.tier))];
    census.total_allocated_bytes = packs::add_saturating(census.total_allocated_bytes, item.allocated_bytes);
    if (item.tier == CacheReclaimTier::Reclaim) {
      census.reclaim_allocated_bytes = packs::add_saturating(census.reclaim_allocated_bytes, item.allocated_bytes);
    }
  }
  census.total_files = census.items.size();
  return census;
}

// Takes items in census order through a chain of filters, leaving the content check for last
// because it may have to read and hash the file. The filters before it drop an item without a
// note; a failed content check leaves a review item.
std::expected<plan::ActionPlan, plan::PlanError> generate_caches_quarantine_plan(
    const CachesCensus& census, const std::filesystem::path& quarantine_root,
    const std::filesystem::path& volume_root, const std::string& volume_id,
    std::uint64_t min_allocated_bytes, std::optional<std::uint64_t> max_actions, double min_stale_score,
    VolumeRootUse volume_root_use) {
  if (!std::isfinite(min_stale_score)) {
    return std::unexpected(plan::PlanError::validation(
        fmt::format("caches-plan: --min-stale-score must be a finite number, got {}", min_stale_score)));
  }
  plan::ActionPlan out;
  std::set<std::string, PathLess> claimed;
  std::uint64_t reclaim = 0;
  std::size_t hashed_now = 0;
  const std::string caches_root = kit::path_join(quarantine_root.native(), "caches");
  for (std::size_t i = 0; i < census.items.size(); ++i) {
    const CacheInventoryItem& item = census.items[i];
    // Protected items (sacred ones included) never pass: only reclaim does.
    if (item.tier != CacheReclaimTier::Reclaim) continue;
    // Written as a negated >= so that a NaN score is dropped as well; a plain < would let it
    // through.
    if (!(item.stale_score >= min_stale_score)) continue;
    if (item.allocated_bytes < min_allocated_bytes) continue;
    // Only finished actions count towards the limit, so items that were filtered out or whose
    // content could not be bound do not use it up. Stopping here also spares the hashing of
    // further files. A limit of 0 ends in the error for an empty plan.
    if (max_actions && out.actions.size() >= *max_actions) break;
    const std::string& source = item.path.native();
    // Only such a path's quarantine target is sure to stay under the root.
    if (!kit::is_plain_absolute(source)) continue;
    // The volume named to the plan is all it may touch.
    if (volume_root_use == VolumeRootUse::Confines && !kit::path_starts_with(source, volume_root.native())) continue;
    // What already lies in the quarantine is never quarantined again.
    if (kit::path_starts_with(source, quarantine_root.native())) continue;
    // The place purge will look for it, like every quarantined file's.
    const auto place = plan::planner::quarantine_place(caches_root, source);
    if (!place) continue;
    const std::string& target = place->native();
    if (kit::compare_paths(target, source) == std::strong_ordering::equal) continue;
    // The item ranked first keeps the target; a later one with the same target, such as a path
    // listed twice, is passed over.
    if (claimed.contains(target)) continue;
    // The content it is put aside as: purge deletes nothing else.
    auto content = plan::planner::decided_content({source, item.size, item.modified_at, item.digest});
    if (!content) {
      out.review_items.push_back(fmt::format("{}{} stays in place: {}", plan::planner::kKeptNotePrefix,
                                             kit::utf8_lossy(source), content.error()));
      continue;
    }
    claimed.insert(target);
    hashed_now += content->hashed_now;
    reclaim = packs::add_saturating(reclaim, item.allocated_bytes);
    out.actions.push_back(quarantine_action(i, item, target, content->digest));
  }
  // hashed_now grows only together with an action, so this note never reaches the empty-plan error
  // below, which carries just the notes on files that stay in place.
  if (hashed_now > 0) out.review_items.push_back(plan::planner::hashed_now_note(hashed_now));
  if (out.actions.empty()) {
    std::string text = "caches-plan: no reclaim Quarantine actions (empty inventory or filters too tight)";
    for (const std::string& note : out.review_items) text += "\n" + note;
    return std::unexpected(plan::PlanError::validation(std::move(text)));
  }
  // The seal gives the checksum, and fails with the error of an action
  // whose canonical text cannot be written.
  return plan::finish_plan(std::move(out), {.run_id = "caches-pack",
                                            .bundle_id = "kvr.dorrik.caches.v1",
                                            .volume_root = volume_root,
                                            .volume_id = volume_id,
                                            .action_type = plan::ActionType::Quarantine,
                                            .risk = plan::RiskLevel::Medium,
                                            .space_recoverable = reclaim});
}

std::expected<std::string, std::string> census_to_json(const CachesCensus& census, bool pretty) {
  return packs::census_json(pretty,
                            {{"total_files", census.total_files},
                             {"total_allocated_bytes", census.total_allocated_bytes},
                             {"reclaim_allocated_bytes", census.reclaim_allocated_bytes},
                             {"by_tier", census.by_tier}},
                            census.items, [](kit::json::Writer& w, const CacheInventoryItem& item) {
                              packs::write_fields(w, {{"path", item.path},
                                                      {"allocated_bytes", item.allocated_bytes},
                                                      {"tier", tier_name(item.tier)},
                                                      {"stale_score", item.stale_score},
                                                      {"stale_bucket", item.stale_bucket},
                                                      {"reason", item.reason}});
                            });
}

// Climbs three parents: "/a/b/c/d.txt" goes to "/a/b/c", "/a/b" and then "/a". A path that runs
// out of parents sooner gives "/".
std::filesystem::path derived_volume_root(const std::filesystem::path& first_node_path) {
  std::string current = first_node_path.native();
  for (int level = 0; level < 3; ++level) {
    auto parent = kit::path_parent(current);
    if (!parent || parent->empty()) return "/";
    current = *parent;
  }
  return current;
}

}  // namespace packs::caches
