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
constexpr std::array<std::string_view, 27> kCacheFolderNames = {
    "node_modules", "target",        ".cache",       "__pycache__",      ".next",        ".nuxt",
    "dist",         "build",         ".turbo",       ".parcel-cache",    ".gradle",      "DerivedData",
    "Caches",       ".cargo/registry", ".npm",       "pip/cache",        ".pnpm-store",  "bower_components",
    ".mypy_cache",  ".pytest_cache", ".ruff_cache",  "coverage",         ".tox",         "venv",
    ".venv",        "Pods",          ".swiftpm"};

std::string bucket_lower(scan::stalescore::StaleBucket bucket) {
  return kit::ascii_lower(scan::stalescore::bucket_name(bucket));
}

CacheInventoryItem assess_item(const graph::FileNode& node, kit::Timestamp now) {
  CacheInventoryItem item;
  item.path = node.path;
  item.allocated_bytes = node.allocated_size;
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
                       scan::stalescore::bucket_name(stale.bucket), stale.score, is_cache_path(node.path));
  };
  switch (stale.bucket) {
    case scan::stalescore::StaleBucket::Hot:
      item.tier = CacheReclaimTier::Keep;
      item.reason = fmt::format("hot cache score={:.2f}", stale.score);
      break;
    case scan::stalescore::StaleBucket::Warm:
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

plan::PlannedAction quarantine_action(std::size_t index, const CacheInventoryItem& item,
                                      const std::filesystem::path& target) {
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
  a.preconditions = {"source_exists"};
  a.category = "caches";
  a.source_allocated_bytes = item.allocated_bytes;
  a.stale_score = item.stale_score;
  return a;
}

}  // namespace

bool caches_takes(const graph::FileNode& node) {
  if (is_cache_path(node.path)) return true;
  if (!node.assessment) return false;
  const graph::Classification c = node.assessment->classification;
  return c == graph::Classification::DerivedOutput || c == graph::Classification::Cache;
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

bool is_cache_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // Every name below is ASCII, so a name equal to one of them ignoring
  // ASCII case is valid UTF-8 itself.
  if (auto name = kit::path_file_name(text)) {
    for (std::string_view file_name : kCacheFileNames) {
      if (kit::ascii_equal_ignore_case(*name, file_name)) return true;
    }
  }
  // Whole folder names only: "build" is a cache folder, "building-permits"
  // and a file called "build" are not. The two-part names match as two
  // whole components. Repairing invalid UTF-8 never touches an ASCII byte,
  // and "/name/" is ASCII alone, so the bytes are matched as they are.
  const std::string_view view = text;
  for (std::size_t at = view.find('/'); at != std::string_view::npos; at = view.find('/', at + 1)) {
    const std::string_view rest = view.substr(at + 1);
    for (std::string_view folder : kCacheFolderNames) {
      if (rest.size() > folder.size() && rest[folder.size()] == '/' &&
          kit::ascii_equal_ignore_case(rest.substr(0, folder.size()), folder)) {
        return true;
      }
    }
  }
  return false;
}

std::uint64_t reclaim_weight(const CacheInventoryItem& item) {
  const double product = item.stale_score * static_cast<double>(item.allocated_bytes);
  if (std::isnan(product) || product <= 0.0) return 0;
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

CachesCensus caches_census_from_nodes(const std::vector<graph::FileNode>& nodes, kit::Timestamp now) {
  CachesCensus census;
  for (const graph::FileNode& node : nodes) {
    if (caches_takes(node)) census.items.push_back(assess_item(node, now));
  }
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

std::expected<plan::ActionPlan, plan::PlanError> generate_caches_quarantine_plan(
    const CachesCensus& census, const std::filesystem::path& quarantine_root,
    const std::filesystem::path& volume_root, const std::string& volume_id,
    std::uint64_t min_allocated_bytes, std::optional<std::uint64_t> max_actions, double min_stale_score) {
  if (!std::isfinite(min_stale_score)) {
    return std::unexpected(plan::PlanError::validation(
        fmt::format("caches-plan: --min-stale-score must be a finite number, got {}", min_stale_score)));
  }
  plan::ActionPlan out;
  std::set<std::string, PathLess> claimed;
  std::uint64_t reclaim = 0;
  const std::string caches_root = kit::path_join(quarantine_root.native(), "caches");
  for (std::size_t i = 0; i < census.items.size(); ++i) {
    const CacheInventoryItem& item = census.items[i];
    // Protected items (sacred ones included) never pass: only reclaim does.
    if (item.tier != CacheReclaimTier::Reclaim) continue;
    if (!(item.stale_score >= min_stale_score)) continue;
    if (item.allocated_bytes < min_allocated_bytes) continue;
    if (max_actions && out.actions.size() >= *max_actions) break;
    const std::string& source = item.path.native();
    // Only such a path's quarantine target is sure to stay under the root.
    if (!kit::is_plain_absolute(source)) continue;
    // What already lies in the quarantine is never quarantined again.
    if (kit::path_starts_with(source, quarantine_root.native())) continue;
    // The place purge will look for it, like every quarantined file's.
    const auto place = plan::planner::quarantine_place(caches_root, source);
    if (!place) continue;
    const std::string& target = place->native();
    if (kit::compare_paths(target, source) == std::strong_ordering::equal) continue;
    if (!claimed.insert(target).second) continue;
    reclaim = packs::add_saturating(reclaim, item.allocated_bytes);
    out.actions.push_back(quarantine_action(i, item, target));
  }
  if (out.actions.empty()) {
    return std::unexpected(plan::PlanError::validation(
        "caches-plan: no reclaim Quarantine actions (empty inventory or filters too tight)"));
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
