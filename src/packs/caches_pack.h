// The caches pack: finds files that belong to caches, build output and tool
// environments, ranks them by the space their staleness would free, and
// proposes to move the stale ones into a quarantine folder. Sacred files are
// listed for inventory only and never planned. The census reads no disk;
// the planner reads only the files the scan stored no digest of
// (plan::planner::decided_content); the commands' steps are flow's
// (flow/packs.h).
//
// A cache folder is known by its name, judged only on the part of a path
// below the folder the scan started from. Names only tools make
// ("node_modules", "__pycache__", ...) mark a cache wherever they are; names
// a person might give a folder too ("build", "target", "coverage", ...) mark
// one only inside a software project: where a project marker (a manifest
// such as package.json or Cargo.toml, a Makefile, an .xcodeproj, a .git)
// lies beside the folder or in a folder above it, up to the scanned root.
// The markers are read off the listing itself (ProjectMarkers).
//
// Thread rules: pure functions over values; a ProjectMarkers is filled by
// one thread and then only read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
  // What the scan recorded of the file, which a Quarantine action of it is
  // held to (not written in the census).
  std::uint64_t size = 0;
  kit::Timestamp modified_at{};
  std::optional<std::string> digest;  // the whole-content digest, when the scan stored one
};

struct CachesCensus {
  std::uint64_t total_files = 0;
  std::uint64_t total_allocated_bytes = 0;    // saturating
  std::uint64_t reclaim_allocated_bytes = 0;  // saturating
  std::map<std::string, std::uint64_t> by_tier;  // only tiers that occur
  std::vector<CacheInventoryItem> items;         // by reclaim weight, largest first
};

inline constexpr double kDefaultMinStaleScore = 0.35;

// What the cache names in a path say: none, only names a person might give
// a folder too (a cache only inside a software project), or a cache file
// name or a folder name only tools make.
enum class CacheName { None, Generic, ToolMade };

// The cache names in the part of a path below its scanned root, given from
// the "/" that follows the root ("/build/thesis/a.tex" for the file a.tex in
// build/thesis of the root). ToolMade for a cache file name as the last
// component (".DS_Store", "Thumbs.db", "desktop.ini") or a tool-made folder
// name; else Generic for a generic folder name ("build", "target", "dist",
// "coverage", "venv", ".venv", "Pods", "Caches"); else None. Folder names
// match whole folder components ignoring ASCII case, the two-part ones
// (".cargo/registry", "pip/cache", "Library/Caches") as two whole
// components: a folder named "building-permits" or a file named "build" is
// no cache.
CacheName cache_name_below_root(std::string_view below);

// Where the node's path leaves the folder its scan started from: the length
// of that folder's text in the path, so that the path from there on is the
// part below the root, beginning with "/" (0 for the root "/"). None when
// the node's relative path is empty or is not the end of its path after a
// "/".
std::optional<std::size_t> scanned_root_length(const graph::FileNode& node);

// The folders of a listing that hold a project marker, gathered node by node.
class ProjectMarkers {
 public:
  // Notes what the node shows below its scanned root: its folder holds a
  // marker when its name is a marker's (package.json, Cargo.toml,
  // pyproject.toml, setup.py, pom.xml, build.gradle, CMakeLists.txt,
  // Makefile, go.mod, Gemfile, Podfile, .git, ...); the folder holding a
  // ".git" folder or an ".xcodeproj" folder on its path holds one too.
  void add(const graph::FileNode& node);
  // Notes a folder known otherwise to be a project's (project detection).
  void add_project_folder(std::string_view folder);
  // Whether the folder holds a marker ("" for the root "/").
  bool holds(std::string_view folder) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  void note(std::string_view folder);
  std::unordered_set<std::string, Hash, std::equal_to<>> folders_;
  std::string last_;  // the folder noted last, so a run of its files costs one lookup
};

// Whether the node is a cache by its path: a cache file name or a tool-made
// folder name below its scanned root, or a generic folder name there with a
// project marker beside that folder or in a folder above it, up to the root.
bool is_cache_path(const graph::FileNode& node, const ProjectMarkers& markers);

// The stale score times the allocated bytes, truncated to an unsigned
// integer (0 for a negative or non-number product, saturating when too large).
std::uint64_t reclaim_weight(const CacheInventoryItem& item);

// Whether the census may list the node (a cache name below its scanned root,
// or classified as derived output or cache), so that a read keeps only
// those; the census then asks the markers about the generic names.
bool caches_takes(const graph::FileNode& node);

// The census of the nodes that are caches: by is_cache_path under the
// markers, or classified as derived output or cache.
CachesCensus caches_census_from_nodes(const std::vector<graph::FileNode>& nodes, const ProjectMarkers& markers,
                                      kit::Timestamp now);

// Whether the plan's volume root confines it, or is only recorded in it.
enum class VolumeRootUse { RecordedOnly, Confines };

// A sealed plan of Quarantine actions moving each reclaim item with at least
// the minimum score and size to its quarantine place under
// {quarantine_root}/caches ({quarantine_root}/caches/{its whole path}), the
// place purge finds it in. Each action records the content its file is
// decided on (plan::planner::decided_content); an item whose content cannot
// be bound stays in place, told in a review item opening with
// plan::planner::kKeptNotePrefix. The volume root is recorded in the plan;
// when it confines, an item outside it is never planned. A non-finite
// minimum score is refused; a path with "." or ".." components is never
// planned.
std::expected<plan::ActionPlan, plan::PlanError> generate_caches_quarantine_plan(
    const CachesCensus& census, const std::filesystem::path& quarantine_root,
    const std::filesystem::path& volume_root, const std::string& volume_id,
    std::uint64_t min_allocated_bytes, std::optional<std::uint64_t> max_actions, double min_stale_score,
    VolumeRootUse volume_root_use = VolumeRootUse::RecordedOnly);

// The census as JSON (pretty when asked), keys in record order.
std::expected<std::string, std::string> census_to_json(const CachesCensus& census, bool pretty);

// The great-grandparent folder of the path ("/" when it has none).
std::filesystem::path derived_volume_root(const std::filesystem::path& first_node_path);

}  // namespace packs::caches
