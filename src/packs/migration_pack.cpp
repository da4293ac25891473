#include "packs/migration_pack.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/text.h"
#include "kit/path_text.h"
#include "packs/pack_files.h"
#include "packs/pack_move_local.h"
#include "scan/stalescore.h"

namespace migration_pack {

namespace {

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::string lowered_path_text(std::string_view path) { return kit::unicode_lower(kit::utf8_lossy(path)); }

bool has_word(const std::string& lowered, std::string_view word) { return lowered.find(word) != std::string::npos; }

bool migration_words(const std::string& lowered) {
  for (std::string_view word : {"m5-transfer", "transfer", "migration", "old-mac", "from-", "backup", "snapshot",
                                "archive-export", "time machine", "timemachine", "carbonite", "backblaze"}) {
    if (has_word(lowered, word)) return true;
  }
  return false;
}

bool migration_class(const graph::FileNode& node) {
  if (!node.assessment) return false;
  const graph::Classification c = node.assessment->classification;
  return c == graph::Classification::MigrationArtifact || c == graph::Classification::BackupSnapshot ||
         c == graph::Classification::SnapshotMirror;
}

// Below this score a leftover is too fresh to archive without a look.
constexpr double kReviewBelow = 0.45;

std::string shelf_of(const graph::FileNode& node, const std::string& lowered, double score) {
  if (node.assessment && node.assessment->classification == graph::Classification::BackupSnapshot) return "backups";
  if (has_word(lowered, "backup")) return "backups";
  if (score < kReviewBelow) return "review";
  return "archive";
}

}  // namespace

bool is_migration_path(std::string_view path) { return migration_words(lowered_path_text(path)); }

MigrationCensus migration_census_from_nodes(const std::vector<graph::FileNode>& nodes, kit::Timestamp now) {
  MigrationCensus census;
  for (const graph::FileNode& node : nodes) {
    if (node.is_sacred) continue;
    const std::string lowered = lowered_path_text(node.path.native());
    const bool path_hit = migration_words(lowered);
    const bool class_hit = migration_class(node);
    if (!path_hit && !class_hit) continue;
    const double score = stalescore::assess_stale(node, now).score;
    MigrationInventoryItem item;
    item.path = node.path;
    item.allocated_bytes = node.allocated_size;
    item.stale_score = score;
    item.shelf = shelf_of(node, lowered, score);
    item.reason = fmt::format("migration pack path_hit={} class_hit={} score={:.2f}", path_hit, class_hit, score);
    census.total_allocated_bytes = add_saturating(census.total_allocated_bytes, item.allocated_bytes);
    ++census.by_shelf[item.shelf];
    census.items.push_back(std::move(item));
  }
  std::stable_sort(census.items.begin(), census.items.end(),
                   [](const MigrationInventoryItem& a, const MigrationInventoryItem& b) {
                     if (a.allocated_bytes != b.allocated_bytes) return a.allocated_bytes > b.allocated_bytes;
                     return a.stale_score > b.stale_score;
                   });
  census.total_files = census.items.size();
  return census;
}

std::expected<std::string, std::string> census_to_json(const MigrationCensus& census, bool pretty) {
  kit::json::Writer w(pretty ? kit::json::Style::Pretty : kit::json::Style::Compact);
  w.begin_object();
  w.key("total_files");
  w.u64(census.total_files);
  w.key("total_allocated_bytes");
  w.u64(census.total_allocated_bytes);
  w.key("by_shelf");
  w.begin_object();
  for (const auto& [shelf, count] : census.by_shelf) {
    w.key(shelf);
    w.u64(count);
  }
  w.end_object();
  w.key("items");
  w.begin_array();
  for (const MigrationInventoryItem& item : census.items) {
    w.begin_object();
    w.key("path");
    w.path(item.path.native());
    w.key("allocated_bytes");
    w.u64(item.allocated_bytes);
    w.key("stale_score");
    w.f64(item.stale_score);
    w.key("shelf");
    w.string(item.shelf);
    w.key("reason");
    w.string(item.reason);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  auto text = w.take();
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

std::expected<plan::ActionPlan, plan::PlanError> generate_migration_structure_plan(
    const MigrationCensus& census, const std::filesystem::path& destination_root,
    const std::filesystem::path& volume_root, const std::string& volume_id,
    std::optional<std::uint64_t> max_actions) {
  const std::string pack_root = kit::path_join(destination_root.native(), "migration");
  std::vector<packs::local::MoveItem> items;
  items.reserve(census.items.size());
  for (const MigrationInventoryItem& item : census.items) {
    items.push_back({item.path, kit::path_join(pack_root, item.shelf), item.reason, item.allocated_bytes,
                     item.stale_score, true});
  }
  packs::local::MoveSpec spec;
  spec.id_prefix = "migration-move";
  spec.confidence = 0.72;
  spec.action_risk = plan::RiskLevel::High;
  spec.plan_risk = plan::RiskLevel::High;
  spec.category = "migration";
  spec.run_name = "migration-pack";
  spec.bundle_id = "kvr.dorrik.migration.v1";
  spec.nothing_to_move = "migration-plan: no Move actions";
  spec.collision_suffix = true;
  spec.skip_under = pack_root;
  return packs::local::generate_move_plan(items, spec, volume_root, volume_id, max_actions);
}

std::expected<MigrationCensusOutcome, std::string> run_migration_census(const MigrationCensusRequest& request) {
  auto nodes = packs::read_file_nodes(request.db);
  if (!nodes) return std::unexpected(nodes.error());
  MigrationCensusOutcome outcome;
  outcome.census = migration_census_from_nodes(*nodes, kit::now_utc());
  auto text = census_to_json(outcome.census, true);
  if (!text) return std::unexpected(text.error());
  outcome.json = std::move(*text);
  if (request.output) {
    if (auto written = packs::write_output(*request.output, outcome.json); !written) {
      return std::unexpected(written.error());
    }
  }
  return outcome;
}

std::expected<plan::ActionPlan, std::string> run_migration_plan(const MigrationPlanRequest& request) {
  auto nodes = packs::read_file_nodes(request.db);
  if (!nodes) return std::unexpected(nodes.error());
  const MigrationCensus census = migration_census_from_nodes(*nodes, kit::now_utc());
  const std::string volume_id = nodes->empty() ? std::string("unknown") : nodes->front().volume_id;
  const std::filesystem::path destination = packs::local::resolved_root(request.destination_root);
  std::filesystem::path volume_root;
  if (request.volume_root) {
    // Taken as given (made absolute): execution refuses whatever lies outside it.
    std::error_code ignored;
    volume_root = std::filesystem::absolute(*request.volume_root, ignored).lexically_normal();
  } else {
    std::vector<std::filesystem::path> sources;
    for (const MigrationInventoryItem& item : census.items) sources.push_back(item.path);
    volume_root = packs::local::common_root(destination, sources);
  }
  auto made = generate_migration_structure_plan(census, destination, volume_root, volume_id, request.max_actions);
  if (!made) return std::unexpected(fmt::format("migration-plan: {}", made.error().display()));
  if (auto written = packs::write_plan(request.output, *made); !written) return std::unexpected(written.error());
  return std::move(*made);
}

}  // namespace migration_pack
