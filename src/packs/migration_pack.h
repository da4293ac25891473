// The migration pack: files left behind by a move between machines or by a
// backup tool. The census picks them from the graph's file nodes by path and
// classification, shelves each one ("backups", "archive" or "review") and
// orders them largest first; the plan moves each onto its shelf under a
// destination root. The census and the planner read no disk except the
// existence tests of collision-free naming; the commands' steps are flow's
// (flow/packs.h).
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
#include "packs/pack_text.h"
#include "plan/action_plan.h"

namespace packs::migration {

struct MigrationInventoryItem {
  std::filesystem::path path;
  std::uint64_t allocated_bytes = 0;
  double stale_score = 0.0;
  std::string shelf;  // "backups", "archive" or "review"
  std::string reason;
};

struct MigrationCensus {
  std::uint64_t total_files = 0;
  std::uint64_t total_allocated_bytes = 0;        // saturating
  packs::CountMap by_shelf;                    // only shelves that occur
  std::vector<MigrationInventoryItem> items;      // largest first, then highest score
};

// True when the lower-cased path text names a migration or backup leftover
// ("transfer", "migration", "old-mac", "backup", "snapshot", ...).
bool is_migration_path(std::string_view path);
// The same for a scanned file, judged on the part of its path below the
// folder it was scanned from (kit::path_below_scanned_root).
bool is_migration_path(const graph::FileNode& node);

// Whether the census lists the node (the skips of its loop), so that a
// read keeps only those.
bool migration_takes(const graph::FileNode& node);

// Every node that is not sacred and either lies on a migration path or is
// classified as a migration artifact, backup snapshot or snapshot mirror.
MigrationCensus migration_census_from_nodes(const std::vector<graph::FileNode>& nodes, kit::Timestamp now);

// The census as JSON (pretty when asked), keys in record order; a path that
// is not valid UTF-8 fails with "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> census_to_json(const MigrationCensus& census, bool pretty);

// A sealed plan of Move actions taking each item to
// {destination_root}/migration/{shelf}, skipping what already lies under
// {destination_root}/migration; at most `max_actions` actions when given.
// The destination root is absolute and resolved; without a volume root the
// plan's is the folder holding the destination root and every source.
std::expected<plan::ActionPlan, plan::PlanError> generate_migration_structure_plan(
    const MigrationCensus& census, const std::filesystem::path& destination_root,
    const std::optional<std::filesystem::path>& volume_root, const std::string& volume_id,
    std::optional<std::uint64_t> max_actions);

}  // namespace packs::migration
