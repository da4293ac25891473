// The models pack: inventories the model-weight files that local model tools
// keep under a few well-known folders (the model roots), gives each file a
// tier (keep it where it is, or shelve it warm or cold), recognises copies of
// one model by an identity key, and proposes a sealed plan of Move actions
// that gathers the warm, and on request the cold and duplicate, files under
// a destination root. The hard-link pack pairs files by the same identity.
//
// The census reads no disk and walks the node list once. Noise folders (a
// private project's working folders kept beside the models, named after a
// prefix followed by "_" or "-") are left out; the prefixes are configuration:
// `VD_MODELS_NOISE_PREFIXES` (comma-separated; set but empty means none),
// default `kDefaultNoisePrefixes`.
//
// Thread rules: pure functions over values, except `default_model_roots` and
// `noise_prefixes_from_env` (read the environment). The commands' steps are
// flow's (flow/packs.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "graph/records.h"
#include "kit/time.h"
#include "packs/pack_census.h"
#include "plan/action_plan.h"

namespace packs::models {

enum class ModelTier { Keep, Warm, Cold, Dup };

// "keep", "warm", "cold", "dup".
std::string_view tier_name(ModelTier tier);
// "Keep", "Warm", "Cold", "Dup".
std::string_view tier_display_name(ModelTier tier);

struct ModelInventoryItem {
  std::filesystem::path path;
  std::uint64_t allocated_bytes = 0;
  ModelTier tier = ModelTier::Keep;
  double stale_score = 0.0;
  std::string identity_key;
  std::string reason;  // "bucket={} score={:.2}" or "duplicate of {first copy}"
};

struct ModelsCensus {
  std::vector<std::filesystem::path> roots;      // as given
  std::uint64_t total_files = 0;
  std::uint64_t total_allocated_bytes = 0;       // saturating
  std::map<std::string, std::uint64_t> by_tier;  // only tiers that occur
  std::vector<ModelInventoryItem> items;         // node order
};

// Texts that keep a file where it is: a pin matches a file whose name equals
// it or whose path text contains it (so the empty pin matches every file).
using PinSet = std::set<std::string>;

inline constexpr std::string_view kNoisePrefixesVariable = "VD_MODELS_NOISE_PREFIXES";
inline constexpr std::string_view kDefaultNoisePrefixes = "kvr";

// The prefixes of a comma-separated text: pieces trimmed, empty ones dropped.
std::vector<std::string> parse_noise_prefixes(std::string_view text);
// `VD_MODELS_NOISE_PREFIXES` when set, else the default list.
std::vector<std::string> noise_prefixes_from_env();

// The name itself for a content-addressed blob ("sha256-...", exact case, at
// least 7 bytes); else "blake3:{hash}" when the node has a hash; else
// "{allocated size}:{name}" (the name empty when missing or not UTF-8).
std::string model_identity_key(const graph::FileNode& node);

// home/.ollama/models, home/Models/gguf, home/Models/mlx, home/Models/sdxl.
// home is $HOME; without it "/home/" + $USER (or $LOGNAME); "/" when no name.
std::vector<std::filesystem::path> default_model_roots();

// "/private" + the path when it begins with /tmp, /var or /etc (as whole
// components); the path unchanged otherwise.
std::filesystem::path normalize_private_prefix(const std::filesystem::path& path);

// True when the path lies under a root component by component, directly or
// with both sides normalised as above. False for no roots.
bool is_under_model_root(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// True when the path text holds "/Models/" followed by one of the prefixes
// and "_" or "-".
bool is_excluded_model_noise(const std::filesystem::path& path, const std::vector<std::string>& noise_prefixes);
// The nodes a census over `roots` can list: under a root and not noise.
// Protected nodes pass (the census skips them itself), so that a read that
// keeps only these finds every node of a listed path.
std::function<bool(const graph::FileNode&)> model_node_filter(const std::vector<std::filesystem::path>& roots,
                                                              std::vector<std::string> noise_prefixes);

// A "sha256-" blob name or a weight extension (pt, bin, pth, gguf, onnx,
// safetensors), letter case ignored.
bool looks_like_weight_file(const std::filesystem::path& path);

// One item per node that is not sacred, not noise and under a root, in node
// order; a later copy of an identity becomes dup ("duplicate of {first}"),
// whatever its tier was. No disk access; never fails.
ModelsCensus models_census_from_nodes(const std::vector<graph::FileNode>& nodes,
                                      const std::vector<std::filesystem::path>& roots, kit::Timestamp now,
                                      const PinSet& pins, const std::vector<std::string>& noise_prefixes);

// The census as JSON (pretty when asked), keys in record order; a path that
// is not valid UTF-8 fails with "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> census_to_json(const ModelsCensus& census, bool pretty);

// The sealed plan of Move actions: each warm item (cold with include_cold,
// dup with include_dup; keep never) to dest/models/{warm,_cold,_dup}/ under a
// collision-free name, built by the shared pack Move-plan generator. No
// volume root: the folder holding the destination root and every planned
// source. No action gives the validation error "models-plan: no WARM/COLD/DUP
// moves: …" and why (see generate_pack_move_plan).
std::expected<plan::ActionPlan, plan::PlanError> generate_models_structure_plan(
    const ModelsCensus& census, const std::filesystem::path& destination_root,
    const std::optional<std::filesystem::path>& volume_root, const std::string& volume_id, bool include_cold,
    bool include_dup);

}  // namespace packs::models
