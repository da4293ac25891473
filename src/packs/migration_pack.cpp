/*
 * Picks out scanned nodes that look like leftovers of a machine move or a backup, by words in the
 * path or by classification, and plans their move onto shelves. migration_census_from_nodes
 * selects, scores and shelves in one pass and then sorts, so items leave it largest first rather
 * than in node order. generate_migration_structure_plan takes the shelf from each item and does
 * not judge the files again. migration_takes repeats the selection for readers that want to drop
 * other nodes early, so the two have to change together.
 */
#include "packs/migration_pack.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "kit/path_text.h"
#include "kit/scanned_root.h"
#include "kit/json_write.h"
#include "kit/try.h"
#include "packs/pack_census.h"
#include "packs/pack_move_plan.h"
#include "packs/pack_text.h"
#include "scan/detect/stalescore.h"

namespace packs::migration {

namespace {

// A plain substring test: "transfer" is also found in "transferred". The text has to be
// lower-cased by the caller.
bool has_word(const std::string& lowered, std::string_view word) { return lowered.find(word) != std::string::npos; }

// One hit is enough, and since the words hold no slashes they match in file names as well as
// folder names. New words must be in lower case, or they can never match.
bool migration_words(const std::string& lowered) {
  for (std::string_view word : {"m5-transfer", "transfer", "migration", "old-mac", "from-", "backup", "snapshot",
                                "archive-export", "time machine", "timemachine", "carbonite", "backblaze"}) {
    if (has_word(lowered, word)) return true;
  }
  return false;
}

// A node without an assessment gives false and can then enter the census only through the words in
// its path.
bool migration_class(const graph::FileNode& node) {
  if (!node.assessment) return false;
  const graph::Classification c = node.assessment->classification;
  return c == graph::Classification::MigrationArtifact || c == graph::Classification::BackupSnapshot ||
         c == graph::Classification::SnapshotMirror;
}

// Below this score a leftover is too fresh to archive without a look.
constexpr double kReviewBelow = 0.45;

// The order of the tests decides: backup evidence outranks the score. A file under "/backup/" with
// score 0.10 goes to "backups", not "review". Without such evidence, 0.44 gives "review" and
// exactly 0.45 gives "archive", as the comparison is strict.
std::string shelf_of(const graph::FileNode& node, const std::string& lowered, double score) {
  if (node.assessment && node.assessment->classification == graph::Classification::BackupSnapshot) return "backups";
  if (has_word(lowered, "backup")) return "backups";
  if (score < kReviewBelow) return "review";
  return "archive";
}

}  // namespace

// Judges all the text it is given and lower-cases it itself. For a scanned node use the other
// overload, which first cuts the path down.
bool is_migration_path(std::string_view path) { return migration_words(packs::lower_text(path)); }

// Without the cut, scanning a folder that lies inside one named "backup" would make every file in
// it a hit.
bool is_migration_path(const graph::FileNode& node) {
  return is_migration_path(kit::path_below_scanned_root(node.path.native(), node.relative_path));
}

// Whether the census lists the node (the skips of its loop), so that a
// read keeps only those.
bool migration_takes(const graph::FileNode& node) {
  // Must accept whatever the census loop accepts. If it were stricter, a read that filters with it
  // would lose files before the census could count them.
  return !node.is_sacred && (is_migration_path(node) || migration_class(node));
}

MigrationCensus migration_census_from_nodes(const std::vector<graph::FileNode>& nodes, kit::Timestamp now) {
  MigrationCensus census;
  for (const graph::FileNode& node : nodes) {
    if (node.is_sacred) continue;
    // Words are read below the scanned folder only.
    const std::string lowered = packs::lower_text(kit::path_below_scanned_root(node.path.native(), node.relative_path));
    // Both tests are always run, even when the first succeeds, because the reason text reports
    // each of them.
    const bool path_hit = migration_words(lowered);
    const bool class_hit = migration_class(node);
    if (!path_hit && !class_hit) continue;
    // Scored after the selection, so nodes that are passed over cost no assessment.
    const double score = scan::stalescore::assess_stale_figures(node, now).score;
    MigrationInventoryItem item;
    item.path = node.path;
    item.allocated_bytes = node.allocated_size;
    item.stale_score = score;
    // Uses the same shortened text as the selection, so a word above the scanned folder cannot put
    // a file on the "backups" shelf.
    item.shelf = shelf_of(node, lowered, score);
    item.reason = fmt::format("migration pack path_hit={} class_hit={} score={:.2f}", path_hit, class_hit, score);
    census.total_allocated_bytes = packs::add_saturating(census.total_allocated_bytes, item.allocated_bytes);
    ++census.by_shelf[item.shelf];
    census.items.push_back(std::move(item));
  }
  // Items equal in size and score keep their node order, which makes the result repeatable. Sizes
  // 10, 30, 30 with scores 0.9, 0.2, 0.6 come out as 30 (0.6), 30 (0.2), 10 (0.9).
  std::stable_sort(census.items.begin(), census.items.end(),
                   [](const MigrationInventoryItem& a, const MigrationInventoryItem& b) {
                     if (a.allocated_bytes != b.allocated_bytes) return a.allocated_bytes > b.allocated_bytes;
                     return a.stale_score > b.stale_score;
                   });
  census.total_files = census.items.size();
  return census;
}

// Items are written in the sorted order of the census. There is no "roots" key, since this census
// is not given any roots.
std::expected<std::string, std::string> census_to_json(const MigrationCensus& census, bool pretty) {
  return packs::census_json(pretty,
                            {{"total_files", census.total_files},
                             {"total_allocated_bytes", census.total_allocated_bytes},
                             {"by_shelf", census.by_shelf}},
                            census.items, [](kit::json::Writer& w, const MigrationInventoryItem& item) {
                              packs::write_fields(w, {{"path", item.path},
                                                      {"allocated_bytes", item.allocated_bytes},
                                                      {"stale_score", item.stale_score},
                                                      {"shelf", item.shelf},
                                                      {"reason", item.reason}});
                            });
}

std::expected<plan::ActionPlan, plan::PlanError> generate_migration_structure_plan(
    const MigrationCensus& census, const std::filesystem::path& destination_root,
    const std::optional<std::filesystem::path>& volume_root, const std::string& volume_id,
    std::optional<std::uint64_t> max_actions) {
  // Designated initialisers must follow the order in which PackPlanKind declares its members. The
  // settled folder has to match the first component of the target folders below, so that files
  // already shelved are recognised.
  const packs::PackPlanKind kind{.run_name = "migration-pack",
                                 .bundle_id = "kvr.dorrik.migration.v1",
                                 .id_prefix = "migration-move",
                                 .confidence = 0.72,
                                 .plan_risk = plan::RiskLevel::High,
                                 .category = "migration",
                                 .settled_folder = "migration",
                                 .collision_suffix = true,
                                 .no_name_prefix = "no name: ",
                                 .nothing_to_move = "migration-plan: no Move actions"};
  const auto items = packs::plan_items(census.items, plan::RiskLevel::High,
                                       [](const MigrationInventoryItem& from, packs::PackPlanItem& item) {
                                         // The shelf name becomes the folder name, so "backups"
                                         // leads to migration/backups below the destination root.
                                         item.target_folder = "migration/" + from.shelf;
                                       });
  return packs::generate_pack_move_plan(kind, items,
                                        {.destination_root = destination_root,
                                         .volume_root = volume_root,
                                         .volume_id = volume_id,
                                         .max_actions = max_actions});
}

}  // namespace packs::migration
