/*
 * Takes stock of files below the model roots, gives each a tier and plans moves for the tiers the
 * caller asks for. models_census_from_nodes works in two passes: the first sets tiers from pins
 * and staleness and remembers the first item of each identity, the second marks later copies as
 * duplicates, and only then are the tiers counted. Root tests compare texts made by
 * component_text, and RootList keeps each root both as given and with the /private prefix.
 * model_node_filter applies the same root and noise tests ahead of a census.
 * generate_models_structure_plan relies on the tiers already stored in the items.
 */
#include "packs/models_pack.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"
#include "packs/pack_census.h"
#include "packs/pack_move_plan.h"
#include "packs/pack_text.h"
#include "scan/detect/stalescore.h"

namespace packs::models {

namespace {

// A file name that starts with this serves as the file's identity in model_identity_key, ahead of
// any recorded hash.
constexpr std::string_view kBlobPrefix = "sha256-";
// Lower case and without a dot, to match the lowered extension in looks_like_weight_file.
constexpr std::array<std::string_view, 6> kWeightExtensions = {"pt", "bin", "pth", "gguf", "onnx", "safetensors"};
// Relative tails that default_model_roots joins to the home folder; a leading slash would take
// them out of it.
constexpr std::array<std::string_view, 4> kRootTails = {".ollama/models", "Models/gguf", "Models/mlx", "Models/sdxl"};

// The file name when the path has one and it is valid UTF-8; empty otherwise.
std::string_view utf8_file_name(const std::filesystem::path& path) {
  // The returned view points into the path's own storage, so the path has to outlive it.
  const auto name = kit::path_file_name(path.native());
  if (!name || !kit::is_valid_utf8(*name)) return {};
  return *name;
}

// A pin matches as a whole file name or as any part of the path, with case respected: "tiny" pins
// "/m/tiny-1/w.gguf" but not "/m/Tiny/w.gguf".
bool pin_matches(const PinSet& pins, const graph::FileNode& node) {
  // Spares every node the copy of its path text when nothing is pinned.
  if (pins.empty()) return false;
  const std::string_view name = utf8_file_name(node.path);
  const std::string path_text = kit::utf8_lossy(node.path.native());
  for (const std::string& pin : pins) {
    if (pin == name || path_text.find(pin) != std::string::npos) return true;
  }
  return false;
}

// There is no default label, so a compiler that checks switches can point out a new bucket. A
// value outside the list falls through to Keep, the tier that is never planned for a move.
ModelTier tier_of_bucket(scan::stalescore::StaleBucket bucket) {
  switch (bucket) {
    case scan::stalescore::StaleBucket::Warm: return ModelTier::Warm;
    case scan::stalescore::StaleBucket::Cold:
    case scan::stalescore::StaleBucket::Frozen: return ModelTier::Cold;
    case scan::stalescore::StaleBucket::Hot:
    case scan::stalescore::StaleBucket::Protected: return ModelTier::Keep;
  }
  return ModelTier::Keep;
}

// The shelf of a tier below the destination root.
std::string_view shelf_folder(ModelTier tier) {
  // Keep shares the warm shelf only to give every tier an answer; the planner does not take Keep
  // items, so no move is made from it.
  switch (tier) {
    case ModelTier::Cold: return "models/_cold";
    case ModelTier::Dup: return "models/_dup";
    case ModelTier::Keep:
    case ModelTier::Warm: return "models/warm";
  }
  return "models/warm";
}

}  // namespace

// These names are the keys of by_tier and the "tier" values in the JSON, so changing one changes
// the output format.
std::string_view tier_name(ModelTier tier) {
  switch (tier) {
    case ModelTier::Keep: return "keep";
    case ModelTier::Warm: return "warm";
    case ModelTier::Cold: return "cold";
    case ModelTier::Dup: return "dup";
  }
  return "keep";
}

// Used for the readable rationale of a planned move, apart from the names written to JSON.
std::string_view tier_display_name(ModelTier tier) {
  switch (tier) {
    case ModelTier::Keep: return "Keep";
    case ModelTier::Warm: return "Warm";
    case ModelTier::Cold: return "Cold";
    case ModelTier::Dup: return "Dup";
  }
  return "Keep";
}

// Splits at commas, trims each piece and drops the empty ones: " a, ,b," gives "a" and "b".
std::vector<std::string> parse_noise_prefixes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Start may equal the size, which handles empty text and a trailing comma. In the last round end
  // is the size, so start becomes size + 1 and the loop stops.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = kit::trim_unicode_whitespace(text.substr(start, end - start));
    // An empty prefix must not get through: is_excluded_model_noise would then exclude whatever
    // begins with "_" or "-" below a Models folder.
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// A variable that is set but empty gives an empty list and so turns the exclusion off; only an
// unset one selects the defaults.
std::vector<std::string> noise_prefixes_from_env() {
  // getenv needs a terminated string, which a string_view does not promise, hence the std::string.
  const char* value = std::getenv(std::string(kNoisePrefixesVariable).c_str());
  return parse_noise_prefixes(value != nullptr ? std::string_view(value) : kDefaultNoisePrefixes);
}

// Tries the strongest evidence first: a blob name, then a recorded hash, then size and name. A
// file of 4096 allocated bytes named "a.gguf" with no hash gets "4096:a.gguf", so files of equal
// size and name in different folders count as copies. A hashed file and an unhashed one get keys
// of different forms and are not paired.
std::string model_identity_key(const graph::FileNode& node) {
  const std::string_view name = utf8_file_name(node.path);
  if (name.size() >= kBlobPrefix.size() && name.starts_with(kBlobPrefix)) return std::string(name);
  if (node.blake3_hash) return fmt::format("blake3:{}", *node.blake3_hash);
  return fmt::format("{}:{}", node.allocated_size, name);
}

std::vector<std::filesystem::path> default_model_roots() {
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
    home = value;
  } else {
    const char* user = std::getenv("USER");
    // LOGNAME is asked only when USER is unset. A USER that is set but empty leads to "/" as the
    // home folder.
    if (user == nullptr) user = std::getenv("LOGNAME");
    const std::string name = user != nullptr ? kit::utf8_lossy(user) : std::string();
    home = name.empty() ? std::string("/") : kit::path_join("/home", name);
  }
  std::vector<std::filesystem::path> roots;
  for (std::string_view tail : kRootTails) roots.emplace_back(kit::path_join(home, tail));
  return roots;
}

// On macOS /tmp, /var and /etc are links into /private, so one file can be recorded under two
// spellings. "/var/m" becomes "/private/var/m"; "/variable/m" stays as it is, because whole
// components are compared.
std::filesystem::path normalize_private_prefix(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const auto parts = kit::path_components(text);
  // A relative path, or one with nothing below the root, has no top folder to test and comes back
  // unchanged.
  if (parts.size() < 2 || parts[0].kind != kit::ComponentKind::RootDir) return path;
  for (std::string_view top : {"tmp", "var", "etc"}) {
    if (parts[1].kind == kit::ComponentKind::Normal && parts[1].text == top) {
      // The leading slash is cut off so that the rest is joined below /private as a relative path.
      return std::filesystem::path(kit::path_join("/private", text.substr(1)));
    }
  }
  return path;
}

namespace {

// The path rebuilt from its components ("/a//b/./c/" -> "/a/b/c"): two paths
// are equal component by component exactly when these texts are equal.
std::string component_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const kit::PathComponent& part : kit::path_components(path)) {
    // The root component already ends in a slash, so none is added after it; otherwise "/a" would
    // come out as "//a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += part.text;
  }
  return out;
}

// True when the components of `base` lead those of `path`, both given as
// component texts.
bool leads(std::string_view path, std::string_view base) {
  // An empty base has no components, so it leads every path.
  if (base.empty()) return true;
  if (!path.starts_with(base)) return false;
  // The match has to end at a component boundary: "/m/a" leads "/m/a/b" but not "/m/ab". The
  // equal-length test comes first so that the index stays inside the path, and the slash test on
  // the base covers the root "/".
  return path.size() == base.size() || base.back() == '/' || path[base.size()] == '/';
}

// True when a component text begins with /tmp, /var or /etc.
bool wants_private(std::string_view text) {
  // Uses leads rather than a bare prefix test, so "/tmpfiles" is not taken for "/tmp".
  for (std::string_view top : {"/tmp", "/var", "/etc"}) {
    if (leads(text, top)) return true;
  }
  return false;
}

// "/private" before a component text that begins with /tmp, /var or /etc.
std::string private_text(std::string_view text) {
  return wants_private(text) ? "/private" + std::string(text) : std::string(text);
}

// The roots as component texts, as given and with the private prefix.
struct RootList {
  // Root texts are prepared once here, so that holds can test many nodes without rebuilding them.
  explicit RootList(const std::vector<std::filesystem::path>& roots) {
    for (const std::filesystem::path& root : roots) {
      std::string text = component_text(root.native());
      pairs.emplace_back(text, private_text(text));
    }
  }
  // Expects a text made by component_text; a raw path with doubled slashes could miss its root. An
  // empty root list holds nothing.
  bool holds(std::string_view path_text) const {
    if (pairs.empty()) return false;
    std::string with_private;
    std::string_view normalized = path_text;
    // with_private is declared outside this statement because normalized views it throughout the
    // loop. Paths that need no prefix avoid the extra string.
    if (wants_private(path_text)) normalized = with_private = private_text(path_text);
    for (const auto& [root, normalized_root] : pairs) {
      // Comparing the prefixed forms lets either side use either spelling: "/tmp/m/x" is found
      // under the root "/private/tmp/m", and "/private/tmp/m/x" under the root "/tmp/m".
      if (leads(path_text, root) || leads(normalized, normalized_root)) return true;
    }
    return false;
  }
  // First the root as given, second the same root with the /private prefix where it applies.
  std::vector<std::pair<std::string, std::string>> pairs;
};

}  // namespace

// Prepares the root list on each call; for a run over many nodes model_node_filter prepares it
// once.
bool is_under_model_root(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) {
  return RootList(roots).holds(component_text(path.native()));
}

std::function<bool(const graph::FileNode&)> model_node_filter(const std::vector<std::filesystem::path>& roots,
                                                              std::vector<std::string> noise_prefixes) {
  // Shared because std::function may be copied: the copies then use one list. The filter owns its
  // roots and prefixes, so it can outlive the arguments it was made from.
  auto root_list = std::make_shared<const RootList>(roots);
  return [root_list, noise = std::move(noise_prefixes)](const graph::FileNode& node) {
    // The same two tests as in the census loop, so filtering early loses nothing the census would
    // list. The sacred flag is left to the census.
    return root_list->holds(component_text(node.path.native())) && !is_excluded_model_noise(node.path, noise);
  };
}

// A prefix counts only directly after "/Models/" and when "_" or "-" follows it. With the prefix
// "test", "/x/Models/test_a/w.bin" is excluded, while "/x/Models/tests/w.bin" is kept.
bool is_excluded_model_noise(const std::filesystem::path& path, const std::vector<std::string>& noise_prefixes) {
  if (noise_prefixes.empty()) return false;
  constexpr std::string_view kModels = "/Models/";
  // Replacing invalid bytes changes no ASCII text: a path without the
  // folder in its bytes has none in its text either.
  if (path.native().find(kModels) == std::string::npos) return false;
  const std::string text = kit::utf8_lossy(path.native());
  // Goes on after a miss because a path can hold more than one such folder: in
  // "/Models/a/Models/test-1/w.bin" only the second one matches "test".
  for (std::size_t at = text.find(kModels); at != std::string::npos; at = text.find(kModels, at + 1)) {
    const std::string_view rest = std::string_view(text).substr(at + kModels.size());
    for (const std::string& prefix : noise_prefixes) {
      // The length test comes first so that the separator after the prefix can be read without
      // running past the end.
      if (rest.size() > prefix.size() && rest.starts_with(prefix) &&
          (rest[prefix.size()] == '_' || rest[prefix.size()] == '-')) {
        return true;
      }
    }
  }
  return false;
}

// Accepts either a blob name or a known extension, both without regard to ASCII case:
// "sha256-ab12" passes by its name, "Model.GGUF" by its extension.
bool looks_like_weight_file(const std::filesystem::path& path) {
  const std::string name = kit::ascii_lower(utf8_file_name(path));
  if (name.size() >= kBlobPrefix.size() && name.starts_with(kBlobPrefix)) return true;
  const auto extension = kit::path_extension(path.native());
  if (!extension || !kit::is_valid_utf8(*extension)) return false;
  const std::string lowered = kit::ascii_lower(*extension);
  for (std::string_view weight : kWeightExtensions) {
    if (lowered == weight) return true;
  }
  return false;
}

// Every file below the roots that is neither sacred nor noise is listed, in node order. Tiers are
// final only after the duplicate loop, so anything that depends on them belongs after it.
ModelsCensus models_census_from_nodes(const std::vector<graph::FileNode>& nodes,
                                      const std::vector<std::filesystem::path>& roots, kit::Timestamp now,
                                      const PinSet& pins, const std::vector<std::string>& noise_prefixes) {
  ModelsCensus census;
  census.roots = roots;
  const RootList root_list(roots);
  // The first item of each identity (items follow node order, so it is the
  // first copy) and the first item of each path, for the duplicate marking.
  std::unordered_map<std::string, std::size_t> first_of_key;
  std::unordered_map<std::string, std::size_t> first_of_path;  // by component text
  std::vector<std::pair<std::size_t, std::size_t>> later_copies;  // (copy's item, first copy's item)
  for (const graph::FileNode& node : nodes) {
    if (node.is_sacred) continue;
    std::string text = component_text(node.path.native());
    if (!root_list.holds(text)) continue;
    if (is_excluded_model_noise(node.path, noise_prefixes)) continue;
    // The position this item will take. It holds only because no step between here and the
    // push_back skips the node.
    const std::size_t index = census.items.size();
    ModelInventoryItem item;
    item.path = node.path;
    item.allocated_bytes = node.allocated_size;
    item.identity_key = model_identity_key(node);
    const scan::stalescore::StaleAssessment stale = scan::stalescore::assess_stale_figures(node, now);
    item.stale_score = stale.score;
    // A pin outranks staleness, so a pinned file stays in Keep however old it is.
    item.tier = pin_matches(pins, node) ? ModelTier::Keep : tier_of_bucket(stale.bucket);
    item.reason = fmt::format("bucket={} score={:.2f}", scan::stalescore::bucket_name(stale.bucket), stale.score);
    // emplace leaves an existing entry alone, so a repeated path still points at its first item.
    first_of_path.emplace(std::move(text), index);
    const auto [first, inserted] = first_of_key.emplace(item.identity_key, index);
    // Each later copy is paired with the first item of its identity, not with the copy before it:
    // items 0, 1 and 2 with one key give the pairs (1, 0) and (2, 0).
    if (!inserted) later_copies.emplace_back(index, first->second);
    census.items.push_back(std::move(item));
  }
  for (const auto& [copy, first] : later_copies) {
    // The first item with the copy's path: the copy itself unless the list
    // holds the same path twice.
    ModelInventoryItem& marked = census.items[first_of_path.at(component_text(census.items[copy].path.native()))];
    // Replaces whatever tier the first pass set, including a Keep that came from a pin.
    marked.tier = ModelTier::Dup;
    marked.reason = fmt::format("duplicate of {}", kit::utf8_lossy(census.items[first].path.native()));
  }
  // Counted after the marking, so a copy appears under "dup" alone and the tier counts add up to
  // total_files. The byte total includes the copies.
  for (const ModelInventoryItem& item : census.items) {
    ++census.by_tier[std::string(tier_name(item.tier))];
    census.total_allocated_bytes = packs::add_saturating(census.total_allocated_bytes, item.allocated_bytes);
  }
  census.total_files = census.items.size();
  return census;
}

std::expected<std::string, std::string> census_to_json(const ModelsCensus& census, bool pretty) {
  return packs::census_json(pretty,
                            {{"roots", census.roots},
                             {"total_files", census.total_files},
                             {"total_allocated_bytes", census.total_allocated_bytes},
                             {"by_tier", census.by_tier}},
                            census.items, [](kit::json::Writer& w, const ModelInventoryItem& item) {
                              // The tier goes out under the same lower-case name that keys
                              // by_tier, so readers can match items to the counts.
                              packs::write_fields(w, {{"path", item.path},
                                                      {"allocated_bytes", item.allocated_bytes},
                                                      {"tier", tier_name(item.tier)},
                                                      {"stale_score", item.stale_score},
                                                      {"identity_key", item.identity_key},
                                                      {"reason", item.reason}});
                            });
}

std::expected<plan::ActionPlan, plan::PlanError> generate_models_structure_plan(
    const ModelsCensus& census, const std::filesystem::path& destination_root,
    const std::optional<std::filesystem::path>& volume_root, const std::string& volume_id, bool include_cold,
    bool include_dup) {
  packs::PackPlanKind kind;
  kind.run_name = "models-pack";
  kind.bundle_id = "kvr.dorrik.models.v1";
  kind.id_prefix = "models-move";
  kind.confidence = 0.8;
  kind.plan_risk = plan::RiskLevel::High;
  kind.category = "models";
  kind.settled_folder = std::nullopt;  // a file already shelved gets a numbered name beside itself
  kind.collision_suffix = false;
  kind.no_name_prefix = "no file name: ";
  kind.nothing_to_move = "models-plan: no WARM/COLD/DUP moves";
  // Names the two options, so a reader can tell why items were left out of the plan.
  kind.not_taken = "kept (KEEP) or in a tier not asked for (--include-cold, --include-dup)";

  const auto items = packs::plan_items(
      census.items, plan::RiskLevel::High, [&](const ModelInventoryItem& from, packs::PackPlanItem& item) {
        item.target_folder = std::string(shelf_folder(from.tier));
        // Carries the item's reason along, so a duplicate's move also names the first copy it was
        // matched with.
        item.rationale = fmt::format("Models pack {}: {} (score={:.2f})", tier_display_name(from.tier), from.reason,
                                     from.stale_score);
        // Items start at the High risk passed to plan_items; warm moves are lowered to Medium,
        // while cold and duplicate ones stay High.
        if (from.tier == ModelTier::Warm) item.action_risk = plan::RiskLevel::Medium;
        // Warm items are always taken and Keep items never; the other two follow their flags. With
        // include_cold false and include_dup true, warm and dup files are taken and cold ones are
        // left.
        item.taken = from.tier == ModelTier::Warm || (from.tier == ModelTier::Cold && include_cold) ||
                     (from.tier == ModelTier::Dup && include_dup);
      });
  // max_actions is passed empty, so this pack sets no limit on the number of moves.
  return packs::generate_pack_move_plan(
      kind, items,
      {.destination_root = destination_root, .volume_root = volume_root, .volume_id = volume_id, .max_actions = {}});
}

}  // namespace packs::models
