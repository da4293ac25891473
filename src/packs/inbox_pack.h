// The inbox pack: takes stock of loose files in download, desktop and other
// intake folders (and below any roots the operator names), gives each a
// folder by type and staleness, and proposes to gather them under a
// destination root in a sealed Move plan. Sacred files are never counted or
// planned. The census reads no disk; the commands' steps are flow's
// (flow/packs.h).
//
// Thread rules: pure functions over values, except default_inbox_roots and
// resolved_roots (read the environment and the file system).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/records.h"
#include "kit/time.h"
#include "packs/pack_census.h"
#include "packs/pack_text.h"
#include "plan/action_plan.h"

namespace packs::inbox {

struct InboxInventoryItem {
  std::filesystem::path path;
  std::uint64_t allocated_bytes = 0;
  std::string type_folder;  // one of the ten names of inbox_type_folder
  std::string age_folder;   // "recent", "active", "stale" or "review"
  double stale_score = 0.0;
  std::string reason;
};

struct InboxCensus {
  std::vector<std::filesystem::path> roots;  // as given
  std::uint64_t total_files = 0;
  std::uint64_t total_allocated_bytes = 0;  // saturating
  packs::CountMap by_type;
  std::vector<InboxInventoryItem> items;  // node order
};

// True for a download, desktop, inbox or AirDrop location (lower-cased path
// text).
bool is_inbox_location(std::string_view path);
// The same for a scanned file, judged on the part of its path below the
// folder it was scanned from (kit::path_below_scanned_root).
bool is_inbox_path(const graph::FileNode& node);

// "code", "documents", "spreadsheets", "images", "audio", "video",
// "archives", "models", "installers" or "other", by the node's recorded
// extension (lower-cased; none gives "other").
std::string_view inbox_type_folder(const graph::FileNode& node);

// {HOME}/Downloads and {HOME}/Desktop. Without a HOME (unset or empty) the
// home folder is "/home/{USER}", or "/" when USER is unset or empty too.
std::vector<std::filesystem::path> default_inbox_roots();

// Each root resolved as the scan records paths: absolute, through the
// symbolic links of the part that exists (default_inbox_roots when none are
// given). Error: the folder option's text for "--roots".
std::expected<std::vector<std::filesystem::path>, std::string> resolved_roots(
    const std::optional<std::vector<std::filesystem::path>>& given);

// Whether the census lists the node: what its loop skips is never read.
bool inbox_takes(const graph::FileNode& node, const std::vector<std::filesystem::path>& roots);

InboxCensus inbox_census_from_nodes(const std::vector<graph::FileNode>& nodes,
                                    const std::vector<std::filesystem::path>& roots, kit::Timestamp now);

// The census as JSON (pretty when asked), keys in record order; a path that
// is not valid UTF-8 fails with "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> census_to_json(const InboxCensus& census, bool pretty);

// Moves every item to {destination_root}/inbox/{type}/{age folder}, except
// items already under {destination_root}/inbox. Without a volume root the
// plan's is the folder holding the destination root and every source.
std::expected<plan::ActionPlan, plan::PlanError> generate_inbox_structure_plan(
    const InboxCensus& census, const std::filesystem::path& destination_root,
    const std::optional<std::filesystem::path>& volume_root, const std::string& volume_id,
    std::optional<std::uint64_t> max_actions);

}  // namespace packs::inbox
