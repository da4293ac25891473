// The caches pack: finds files that belong to caches, build output and tool
// environments, ranks them by the space their staleness would free, and
// proposes to move the stale ones into a quarantine folder. Sacred files are
// listed for inventory only and never planned. The census and the planner
// read no disk; `run_caches_census` and `run_caches_plan` are the commands'
// whole work (open the graph, build, write through the durable writer).
//
// Thread rules: pure functions over values, except the two run functions,
// which open the graph database and write one file each.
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

namespace caches_pack {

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

// ---- The commands' work ----

struct CachesCensusRequest {
  std::string db;
  std::optional<std::string> output;  // standard output when absent
};

// The census and its pretty JSON text, printed when no output was asked for.
using CachesCensusOutcome = packs::CensusOutcome<CachesCensus>;

// Checks that the database exists, lists its file nodes, builds the census
// and writes it to the output when one is given. Errors are the command's
// failure texts.
std::expected<CachesCensusOutcome, std::string> run_caches_census(const CachesCensusRequest& request);

struct CachesPlanRequest {
  std::string db;
  std::string quarantine_root;
  std::string output;
  std::optional<std::string> volume_root;  // derived from the first node when absent
  double min_stale_score = kDefaultMinStaleScore;
  std::uint64_t min_allocated = 0;
  std::optional<std::uint64_t> max_actions;
};

// Builds, seals and writes the plan; the plan is returned for the summary.
std::expected<plan::ActionPlan, std::string> run_caches_plan(const CachesPlanRequest& request);

// The great-grandparent folder of the path ("/" when it has none).
std::filesystem::path derived_volume_root(const std::filesystem::path& first_node_path);

}  // namespace caches_pack
