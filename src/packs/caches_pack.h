// The caches pack: finds files that belong to caches, build output and tool
// environments, ranks them by the space their staleness would free, and
// proposes to move the stale ones into a quarantine folder. Sacred files are
// listed for inventory only and never planned. The census and the planner
// read no disk; the commands' steps are flow's (flow/packs.h).
//
// Thread rules: pure functions over values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/records.h"
#include "kit/time.h"
#include "packs/pack_census.h"
#include "plan/action_plan.h"

namespace packs::caches {

enum class CacheReclaimTier { Keep, Reclaim, Protected };

// "keep", "reclaim", "protected".
std::string_view tier_name(CacheReclaimTier tier);
// "Keep", "Reclaim", "Protected".
std::string_view tier_display_name(CacheReclaimTier tier);

struct CacheInventoryItem {
  std::filesystem::path path;
  std::uint64_t allocated_bytes = 0;
  CacheReclaimTier tier = CacheReclaimTier::Keep;
  double stale_score = 0.0;
  std::string stale_bucket;  // "hot", "warm", "cold", "frozen" or "protected"
  std::string reason;
};

struct CachesCensus {
  std::uint64_t total_files = 0;
  std::uint64_t total_allocated_bytes = 0;    // saturating
  std::uint64_t reclaim_allocated_bytes = 0;  // saturating
  std::map<std::string, std::uint64_t> by_tier;  // only tiers that occur
  std::vector<CacheInventoryItem> items;         // by reclaim weight, largest first
};

inline constexpr double kDefaultMinStaleScore = 0.35;

// True for a cache file name (".DS_Store", "Thumbs.db", "desktop.ini", ASCII
// case ignored) or a path with a cache folder name as whole folder
// components ("/build/", "/.cargo/registry/"; ASCII case ignored): a folder
// named "building-permits" or a file named "build" is not a cache.
bool is_cache_path(const std::filesystem::path& path);

// The stale score times the allocated bytes, truncated to an unsigned
// integer (0 for a negative or non-number product, saturating when too large).
std::uint64_t reclaim_weight(const CacheInventoryItem& item);

// Whether the census lists the node (a cache path, or classified as derived
// output or cache), so that a read keeps only those.
bool caches_takes(const graph::FileNode& node);

CachesCensus caches_census_from_nodes(const std::vector<graph::FileNode>& nodes, kit::Timestamp now);

// A sealed plan of Quarantine actions moving each reclaim item with at least
// the minimum score and size to its quarantine place under
// {quarantine_root}/caches ({quarantine_root}/caches/{its whole path}), the
// place purge finds it in. The volume root is recorded in the plan only. A
// non-finite minimum score is refused; a path with "." or ".." components is
// never planned.
std::expected<plan::ActionPlan, plan::PlanError> generate_caches_quarantine_plan(
    const CachesCensus& census, const std::filesystem::path& quarantine_root,
    const std::filesystem::path& volume_root, const std::string& volume_id,
    std::uint64_t min_allocated_bytes, std::optional<std::uint64_t> max_actions, double min_stale_score);

// The census as JSON (pretty when asked), keys in record order.
std::expected<std::string, std::string> census_to_json(const CachesCensus& census, bool pretty);

// The great-grandparent folder of the path ("/" when it has none).
std::filesystem::path derived_volume_root(const std::filesystem::path& first_node_path);

}  // namespace packs::caches
