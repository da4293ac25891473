// The DJ pack: loose audio files of a DJ library. The census picks audio
// files from the graph's file nodes, leaves alone every file on a DJ-device
// export path (a PIONEER folder, USBANLZ analysis folders, an export.pdb
// database, .ANLZ files: the players read them where they are) and gives
// each picked file an age folder; the plan moves each into
// {destination_root}/dj/library/{age folder}. The census and the planner read
// no disk except the existence tests of collision-free naming; the
// commands' steps are flow's (flow/packs.h).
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

namespace packs::dj {

struct DjInventoryItem {
  std::filesystem::path path;
  std::uint64_t allocated_bytes = 0;
  std::string age_folder;  // "active", "archive" or "review"
  double stale_score = 0.0;
  bool has_audio_meta = false;
  std::string reason;
};

struct DjCensus {
  std::uint64_t total_audio_files = 0;
  std::uint64_t total_allocated_bytes = 0;  // saturating
  std::uint64_t pioneer_protected_count = 0;
  std::uint64_t with_audio_meta = 0;
  packs::CountMap by_age;                   // only folders that occur
  std::vector<DjInventoryItem> items;           // node order
};

// True for an audio file by its extension (mp3, wav, aif, aiff, flac, alac,
// m4a, aac, ogg, wma; case ignored).
bool is_audio_file(const std::filesystem::path& path);

// True for a path of a DJ device's export layout: the lower-cased path text
// holds "/pioneer/", "/usbanlz/" or "export.pdb", or ends with "/pioneer"
// or ".anlz".
bool is_pioneer_sacred(const std::filesystem::path& path);

// Whether the census counts or lists the node: a read keeps only those.
bool dj_takes(const graph::FileNode& node);

// Counts the files on DJ-device export paths (sacred ones too), then takes
// every audio file that is not sacred.
DjCensus dj_census_from_nodes(const std::vector<graph::FileNode>& nodes, kit::Timestamp now);

// The census as JSON (pretty when asked), keys in record order; a path that
// is not valid UTF-8 fails with "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> census_to_json(const DjCensus& census, bool pretty);

// A sealed plan of Move actions taking each item to
// {destination_root}/dj/library/{age folder}, skipping DJ-device export
// paths and what already lies under {destination_root}/dj; at most
// `max_actions` actions when given. The summary's sacred_nodes_protected is
// the census's pioneer count. The destination root is absolute and resolved;
// without a volume root the plan's is the folder holding the destination
// root and every source.
std::expected<plan::ActionPlan, plan::PlanError> generate_dj_structure_plan(
    const DjCensus& census, const std::filesystem::path& destination_root,
    const std::optional<std::filesystem::path>& volume_root, const std::string& volume_id,
    std::optional<std::uint64_t> max_actions);

}  // namespace packs::dj
