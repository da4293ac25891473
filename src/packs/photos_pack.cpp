#include "packs/photos_pack.h"

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/try.h"
#include "packs/pack_census.h"
#include "packs/pack_move_plan.h"
#include "scan/detect/stalescore.h"

namespace packs::photos {
namespace {

constexpr packs::AgeFolders kAgeFolders{"active", "active", "cold", "cold", "review"};

const packs::PackPlanKind& plan_kind() {
  static const packs::PackPlanKind kind = [] {
    packs::PackPlanKind k;
    k.run_name = "photos-pack";
    k.bundle_id = "kvr.dorrik.photos.v1";
    k.id_prefix = "photos-move";
    k.confidence = 0.7;
    k.plan_risk = plan::RiskLevel::Medium;
    k.category = "photos";
    k.settled_folder = "photos";
    k.collision_suffix = true;
    k.no_name_prefix = "no name: ";
    k.nothing_to_move = "photos-plan: no Move actions";
    return k;
  }();
  return kind;
}

}  // namespace

bool is_raw_ext(const std::filesystem::path& path) {
  return packs::extension_in(path, {"raw", "cr2", "nef", "arw", "dng", "orf", "rw2"});
}

bool is_image_ext(const std::filesystem::path& path) {
  return packs::extension_in(path, {"jpg", "jpeg", "png", "tif", "tiff", "gif", "bmp", "heic", "heif", "webp"}) ||
         is_raw_ext(path);
}

bool is_video_ext(const std::filesystem::path& path) {
  return packs::extension_in(path, {"mp4", "mov", "m4v", "mkv", "avi", "mts", "m2ts", "webm"});
}

bool is_photos_library_internal(const std::filesystem::path& path) {
  const std::string lower = packs::lower_path_text(path);
  return lower.find(".photoslibrary/") != std::string::npos || lower.ends_with(".photoslibrary");
}

PhotosCensus photos_census_from_nodes(const std::vector<graph::FileNode>& nodes, kit::Timestamp now) {
  PhotosCensus census;
  add_to_photos_census(census, nodes, now);
  return census;
}

void add_to_photos_census(PhotosCensus& census, std::span<const graph::FileNode> nodes, kit::Timestamp now) {
  for (const graph::FileNode& node : nodes) {
    if (node.is_sacred) {
      if (is_image_ext(node.path) || is_video_ext(node.path)) ++census.skipped_protected;
      continue;
    }
    if (is_photos_library_internal(node.path)) {
      ++census.skipped_library_internal;
      continue;
    }
    std::string_view kind;
    if (is_image_ext(node.path)) {
      kind = is_raw_ext(node.path) ? "raw" : "images";
    } else if (is_video_ext(node.path)) {
      kind = "video";
    } else {
      continue;
    }
    const scan::stalescore::StaleAssessment stale = scan::stalescore::assess_stale_figures(node, now);
    PhotoInventoryItem item;
    item.path = node.path;
    item.allocated_bytes = node.allocated_size;
    item.media_kind = std::string(kind);
    item.age_folder = std::string(packs::age_folder(kAgeFolders, stale.bucket));
    item.stale_score = stale.score;
    item.reason = fmt::format("photos pack kind={} bucket={}", kind, packs::bucket_text(stale.bucket));
    census.total_allocated_bytes = packs::add_saturating(census.total_allocated_bytes, item.allocated_bytes);
    ++census.by_kind[item.media_kind];
    census.items.push_back(std::move(item));
  }
  census.total_files = census.items.size();
}

std::expected<std::string, std::string> census_to_json(const PhotosCensus& census, bool pretty) {
  return packs::census_json(pretty,
                            {{"total_files", census.total_files},
                             {"total_allocated_bytes", census.total_allocated_bytes},
                             {"skipped_library_internal", census.skipped_library_internal},
                             {"by_kind", census.by_kind}},
                            census.items, [](kit::json::Writer& w, const PhotoInventoryItem& item) {
                              packs::write_fields(w, {{"path", item.path},
                                                      {"allocated_bytes", item.allocated_bytes},
                                                      {"media_kind", item.media_kind},
                                                      {"age_folder", item.age_folder},
                                                      {"stale_score", item.stale_score},
                                                      {"reason", item.reason}});
                            });
}

std::expected<plan::ActionPlan, plan::PlanError> generate_photos_structure_plan(
    const PhotosCensus& census, const std::filesystem::path& destination_root,
    const std::optional<std::filesystem::path>& volume_root, const std::string& volume_id,
    std::optional<std::uint64_t> max_actions) {
  const auto items = packs::plan_items(
      census.items, plan::RiskLevel::Medium, [](const PhotoInventoryItem& from, packs::PackPlanItem& item) {
        item.target_folder = fmt::format("photos/{}/{}", from.media_kind, from.age_folder);
      });
  return packs::generate_pack_move_plan(plan_kind(), items,
                                        {.destination_root = destination_root,
                                         .volume_root = volume_root,
                                         .volume_id = volume_id,
                                         .max_actions = max_actions,
                                         .protected_left_out = census.skipped_protected});
}

}  // namespace packs::photos
