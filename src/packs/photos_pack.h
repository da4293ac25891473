// The photos pack: takes stock of photos, raw images and videos outside
// photo-library packages, gives each a folder by kind and staleness, and
// proposes to gather them under a destination root in a sealed Move plan.
// Sacred files are never counted or planned. The census reads no disk; the
// commands' steps are flow's (flow/packs.h).
//
// Thread rules: pure functions over values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/records.h"
#include "kit/time.h"
#include "packs/pack_census.h"
#include "packs/pack_text.h"
#include "plan/action_plan.h"

namespace packs::photos {

struct PhotoInventoryItem {
  std::filesystem::path path;
  std::uint64_t allocated_bytes = 0;
  std::string media_kind;  // "raw", "images" or "video"
  std::string age_folder;  // "active", "cold" or "review"
  double stale_score = 0.0;
  std::string reason;
};

struct PhotosCensus {
  std::uint64_t total_files = 0;
  std::uint64_t total_allocated_bytes = 0;  // saturating
  std::uint64_t skipped_library_internal = 0;
  // Photos and videos left out as protected (not written in the census's
  // JSON): the reason an empty plan gives.
  std::uint64_t skipped_protected = 0;
  packs::CountMap by_kind;
  std::vector<PhotoInventoryItem> items;  // node order
};

// Extension tests on the path's file extension (lower-cased).
bool is_raw_ext(const std::filesystem::path& path);
bool is_image_ext(const std::filesystem::path& path);  // raw extensions included
bool is_video_ext(const std::filesystem::path& path);
// True inside (or for) a ".photoslibrary" package, case ignored.
bool is_photos_library_internal(const std::filesystem::path& path);

PhotosCensus photos_census_from_nodes(const std::vector<graph::FileNode>& nodes, kit::Timestamp now);
// Adds more nodes to a census, as if they had come after its nodes.
void add_to_photos_census(PhotosCensus& census, std::span<const graph::FileNode> nodes, kit::Timestamp now);

// The census as JSON (pretty when asked), keys in record order; a path that
// is not valid UTF-8 fails with "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> census_to_json(const PhotosCensus& census, bool pretty);

// Moves every item to {destination_root}/photos/{kind}/{age folder}, except
// items already under {destination_root}/photos. Without a volume root the
// plan's is the folder holding the destination root and every source.
std::expected<plan::ActionPlan, plan::PlanError> generate_photos_structure_plan(
    const PhotosCensus& census, const std::filesystem::path& destination_root,
    const std::optional<std::filesystem::path>& volume_root, const std::string& volume_id,
    std::optional<std::uint64_t> max_actions);

}  // namespace packs::photos
