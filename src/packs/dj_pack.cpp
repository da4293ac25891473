#include "packs/dj_pack.h"

#include <array>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "packs/pack_files.h"
#include "packs/pack_move_local.h"
#include "scan/stalescore.h"

namespace dj_pack {

namespace {

constexpr std::array<std::string_view, 10> kAudioExtensions = {"mp3", "wav", "aif", "aiff", "flac",
                                                               "alac", "m4a", "aac", "ogg", "wma"};

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::string lowered_path_text(std::string_view path) { return kit::unicode_lower(kit::utf8_lossy(path)); }

// The lower-cased extension of the file name; none when the name has no
// extension or the extension is not valid UTF-8.
std::optional<std::string> lowered_extension(std::string_view path) {
  const auto extension = kit::path_extension(path);
  if (!extension || !kit::is_valid_utf8(*extension)) return std::nullopt;
  return kit::unicode_lower(*extension);
}

std::string_view age_folder(stalescore::StaleBucket bucket) {
  switch (bucket) {
    case stalescore::StaleBucket::Hot:
    case stalescore::StaleBucket::Warm: return "active";
    case stalescore::StaleBucket::Cold:
    case stalescore::StaleBucket::Frozen: return "archive";
    case stalescore::StaleBucket::Protected: return "review";
  }
  return "review";
}

}  // namespace

bool is_audio_file(std::string_view path) {
  const auto extension = lowered_extension(path);
  if (!extension) return false;
  for (std::string_view audio : kAudioExtensions) {
    if (*extension == audio) return true;
  }
  return false;
}

bool is_pioneer_sacred(std::string_view path) {
  const std::string text = lowered_path_text(path);
  return text.find("/pioneer/") != std::string::npos || text.ends_with("/pioneer") ||
         text.find("/usbanlz/") != std::string::npos || text.find("export.pdb") != std::string::npos ||
         text.ends_with(".anlz");
}

DjCensus dj_census_from_nodes(const std::vector<graph::FileNode>& nodes, kit::Timestamp now) {
  DjCensus census;
  for (const graph::FileNode& node : nodes) {
    // The device's export layout is counted before anything else, sacred or not.
    if (is_pioneer_sacred(node.path.native())) {
      ++census.pioneer_protected_count;
      continue;
    }
    if (node.is_sacred) continue;
    if (!is_audio_file(node.path.native())) continue;
    const stalescore::StaleAssessment stale = stalescore::assess_stale(node, now);
    DjInventoryItem item;
    item.path = node.path;
    item.allocated_bytes = node.allocated_size;
    item.age_folder = age_folder(stale.bucket);
    item.stale_score = stale.score;
    item.has_audio_meta = node.audio_metadata.has_value();
    item.reason = fmt::format("dj pack audio bucket={} meta={}", stalescore::bucket_name(stale.bucket),
                              item.has_audio_meta);
    census.total_allocated_bytes = add_saturating(census.total_allocated_bytes, item.allocated_bytes);
    if (item.has_audio_meta) ++census.with_audio_meta;
    ++census.by_age[item.age_folder];
    census.items.push_back(std::move(item));
  }
  census.total_audio_files = census.items.size();
  return census;
}

std::expected<std::string, std::string> census_to_json(const DjCensus& census, bool pretty) {
  kit::json::Writer w(pretty ? kit::json::Style::Pretty : kit::json::Style::Compact);
  w.begin_object();
  w.key("total_audio_files");
  w.u64(census.total_audio_files);
  w.key("total_allocated_bytes");
  w.u64(census.total_allocated_bytes);
  w.key("pioneer_protected_count");
  w.u64(census.pioneer_protected_count);
  w.key("with_audio_meta");
  w.u64(census.with_audio_meta);
  w.key("by_age");
  w.begin_object();
  for (const auto& [folder, count] : census.by_age) {
    w.key(folder);
    w.u64(count);
  }
  w.end_object();
  w.key("items");
  w.begin_array();
  for (const DjInventoryItem& item : census.items) {
    w.begin_object();
    w.key("path");
    w.path(item.path.native());
    w.key("allocated_bytes");
    w.u64(item.allocated_bytes);
    w.key("age_folder");
    w.string(item.age_folder);
    w.key("stale_score");
    w.f64(item.stale_score);
    w.key("has_audio_meta");
    w.boolean(item.has_audio_meta);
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

std::expected<plan::ActionPlan, plan::PlanError> generate_dj_structure_plan(
    const DjCensus& census, const std::filesystem::path& destination_root, const std::filesystem::path& volume_root,
    const std::string& volume_id, std::optional<std::uint64_t> max_actions) {
  const std::string pack_root = kit::path_join(destination_root.native(), "dj");
  const std::string library = kit::path_join(pack_root, "library");
  std::vector<packs::local::MoveItem> items;
  items.reserve(census.items.size());
  for (const DjInventoryItem& item : census.items) {
    items.push_back({item.path, kit::path_join(library, item.age_folder), item.reason, item.allocated_bytes,
                     item.stale_score, !is_pioneer_sacred(item.path.native())});
  }
  packs::local::MoveSpec spec;
  spec.id_prefix = "dj-move";
  spec.confidence = 0.72;
  spec.action_risk = plan::RiskLevel::Medium;
  spec.plan_risk = plan::RiskLevel::Medium;
  spec.category = "dj";
  spec.run_name = "dj-pack";
  spec.bundle_id = "kvr.dorrik.dj.v1";
  spec.nothing_to_move = "dj-plan: no Move actions (no loose audio or all under PIONEER protection)";
  spec.collision_suffix = false;
  spec.skip_under = pack_root;
  spec.sacred_nodes_protected = census.pioneer_protected_count;
  return packs::local::generate_move_plan(items, spec, volume_root, volume_id, max_actions);
}

std::expected<DjCensusOutcome, std::string> run_dj_census(const DjCensusRequest& request) {
  auto nodes = packs::read_file_nodes(request.db);
  if (!nodes) return std::unexpected(nodes.error());
  DjCensusOutcome outcome;
  outcome.census = dj_census_from_nodes(*nodes, kit::now_utc());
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

std::expected<plan::ActionPlan, std::string> run_dj_plan(const DjPlanRequest& request) {
  auto nodes = packs::read_file_nodes(request.db);
  if (!nodes) return std::unexpected(nodes.error());
  const DjCensus census = dj_census_from_nodes(*nodes, kit::now_utc());
  const std::string volume_id = nodes->empty() ? std::string("unknown") : nodes->front().volume_id;
  const std::filesystem::path destination = packs::local::resolved_root(request.destination_root);
  std::vector<std::filesystem::path> sources;
  for (const DjInventoryItem& item : census.items) sources.push_back(item.path);
  const std::filesystem::path volume_root = packs::local::common_root(destination, sources);
  auto made = generate_dj_structure_plan(census, destination, volume_root, volume_id, request.max_actions);
  if (!made) return std::unexpected(fmt::format("dj-plan: {}", made.error().display()));
  if (auto written = packs::write_plan(request.output, *made); !written) return std::unexpected(written.error());
  return std::move(*made);
}

}  // namespace dj_pack
