/*
 * Counts the audio files of a listing, sorts them into age folders by staleness and plans their
 * move into a library tree. dj_census_from_nodes sends each node one of three ways: device export
 * files are only counted, other sacred files and non-audio files are dropped, and the rest become
 * items. generate_dj_structure_plan gives those items target folders and hands them to the shared
 * pack planner, together with the device count, since the items hold no trace of those files.
 */
#include "packs/dj_pack.h"

#include <string>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/try.h"
#include "packs/pack_census.h"
#include "packs/pack_move_plan.h"
#include "packs/pack_text.h"
#include "scan/detect/stalescore.h"

namespace packs::dj {

namespace {

// Five stale buckets share three folder names, so hot and warm files land together, as do cold and
// frozen ones. These names are also the keys of by_age and the last part of the target folder.
constexpr packs::AgeFolders kAgeFolders{
    .hot = "active", .warm = "active", .cold = "archive", .frozen = "archive", .protected_ = "review"};

}  // namespace

bool is_audio_file(const std::filesystem::path& path) {
  return packs::extension_in(path,
                             {"mp3", "wav", "aif", "aiff", "flac", "alac", "m4a", "aac", "ogg", "wma"});
}

// The patterns are lower case because they are searched in the lowered path text. The slashes on
// both sides keep a folder such as "pioneer-mixes" from matching, and the ends_with test catches
// the folder's own node, which has no "/" after its name.
bool is_pioneer_sacred(const std::filesystem::path& path) {
  const std::string text = packs::lower_path_text(path);
  return text.find("/pioneer/") != std::string::npos || text.ends_with("/pioneer") ||
         text.find("/usbanlz/") != std::string::npos || text.find("export.pdb") != std::string::npos ||
         text.ends_with(".anlz");
}

// Whether the census counts or lists the node: a read keeps only those.
bool dj_takes(const graph::FileNode& node) {
  // Must accept the same nodes as the loop in dj_census_from_nodes: device files even when sacred,
  // audio only when not. If the two drift apart, a read filtered by this one gives a census with
  // counts too low.
  return is_pioneer_sacred(node.path) || (!node.is_sacred && is_audio_file(node.path));
}

DjCensus dj_census_from_nodes(const std::vector<graph::FileNode>& nodes, kit::Timestamp now) {
  DjCensus census;
  for (const graph::FileNode& node : nodes) {
    // The device's export layout is counted before anything else, sacred or not.
    if (is_pioneer_sacred(node.path)) {
      // These files enter neither the items nor the byte total, so this count is their only trace
      // in the census.
      ++census.pioneer_protected_count;
      continue;
    }
    if (node.is_sacred) continue;
    if (!is_audio_file(node.path)) continue;
    const scan::stalescore::StaleAssessment stale = scan::stalescore::assess_stale_figures(node, now);
    DjInventoryItem item;
    item.path = node.path;
    item.allocated_bytes = node.allocated_size;
    item.age_folder = packs::age_folder(kAgeFolders, stale.bucket);
    item.stale_score = stale.score;
    item.has_audio_meta = node.audio_metadata.has_value();
    item.reason = fmt::format("dj pack audio bucket={} meta={}", packs::bucket_text(stale.bucket),
                              item.has_audio_meta);
    census.total_allocated_bytes = packs::add_saturating(census.total_allocated_bytes, item.allocated_bytes);
    if (item.has_audio_meta) ++census.with_audio_meta;
    ++census.by_age[item.age_folder];
    // Moved last, because the totals and by_age above still read the item's fields.
    census.items.push_back(std::move(item));
  }
  census.total_audio_files = census.items.size();
  return census;
}

std::expected<std::string, std::string> census_to_json(const DjCensus& census, bool pretty) {
  return packs::census_json(pretty,
                            {{"total_audio_files", census.total_audio_files},
                             {"total_allocated_bytes", census.total_allocated_bytes},
                             {"pioneer_protected_count", census.pioneer_protected_count},
                             {"with_audio_meta", census.with_audio_meta},
                             {"by_age", census.by_age}},
                            census.items, [](kit::json::Writer& w, const DjInventoryItem& item) {
                              packs::write_fields(w, {{"path", item.path},
                                                      {"allocated_bytes", item.allocated_bytes},
                                                      {"age_folder", item.age_folder},
                                                      {"stale_score", item.stale_score},
                                                      {"has_audio_meta", item.has_audio_meta},
                                                      {"reason", item.reason}});
                            });
}

std::expected<plan::ActionPlan, plan::PlanError> generate_dj_structure_plan(
    const DjCensus& census, const std::filesystem::path& destination_root,
    const std::optional<std::filesystem::path>& volume_root, const std::string& volume_id,
    std::optional<std::uint64_t> max_actions) {
  const packs::PackPlanKind kind{
      .run_name = "dj-pack",
      .bundle_id = "kvr.dorrik.dj.v1",
      .id_prefix = "dj-move",
      .confidence = 0.72,
      .plan_risk = plan::RiskLevel::Medium,
      .category = "dj",
      .settled_folder = "dj",
      .collision_suffix = false,
      .no_name_prefix = "no name: ",
      .nothing_to_move = "dj-plan: no Move actions",
      .not_taken = "on a PIONEER device export"};
  const auto items = packs::plan_items(census.items, plan::RiskLevel::Medium,
                                       [](const DjInventoryItem& from, packs::PackPlanItem& item) {
                                         // A file from the cold or frozen bucket has the age
                                         // folder "archive" and so goes to "dj/library/archive".
                                         item.target_folder = "dj/library/" + from.age_folder;
                                         // A census never holds one, but a device file is never planned.
                                         item.taken = !is_pioneer_sacred(from.path);
                                       });
  // Both protected figures come from the census because device files never became items, so the
  // planner could not count them from what it is given.
  return packs::generate_pack_move_plan(kind, items,
                                        {.destination_root = destination_root,
                                         .volume_root = volume_root,
                                         .volume_id = volume_id,
                                         .max_actions = max_actions,
                                         .sacred_nodes_protected = census.pioneer_protected_count,
                                         .protected_left_out = census.pioneer_protected_count});
}

}  // namespace packs::dj
