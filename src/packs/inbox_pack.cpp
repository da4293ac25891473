/*
 * Turns scanned file nodes into an inventory of intake files, and that inventory into a Move plan.
 * inbox_census_from_nodes filters the nodes through inbox_takes, derives a type folder from the
 * extension and an age folder from the staleness bucket, and updates the totals as it adds each
 * item. generate_inbox_structure_plan reads those two folder names back from the items, so a
 * census has to exist before a plan can be made. Roots are compared with node paths as they are
 * given, so resolved_roots belongs before the census when the roots come from an operator.
 */
#include "packs/inbox_pack.h"

#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/scanned_root.h"
#include "kit/text.h"
#include "kit/try.h"
#include "packs/pack_census.h"
#include "packs/pack_move_plan.h"
#include "scan/detect/stalescore.h"

namespace packs::inbox {
namespace {

// Two of the five slots share "stale", so files of two staleness buckets end up in one folder. The
// slots are positional: swapping two names sends files to the wrong age folder.
constexpr packs::AgeFolders kAgeFolders{"recent", "active", "stale", "stale", "review"};

// Both members view string literals, which live as long as the program, so inbox_type_folder can
// return a name without copying it.
struct TypeFolder {
  std::string_view name;
  std::vector<std::string_view> extensions;
};

// Extensions are written in lower case and without a dot, because inbox_type_folder compares them
// for equality. No extension stands in two rows, so the order of rows does not affect the result;
// a new extension should keep it that way. A new row also needs the array size raised.
const std::array<TypeFolder, 9>& type_folders() {
  static const std::array<TypeFolder, 9> table = {{
      {"code", {"c", "h", "rs", "ts", "js", "py", "go", "kt", "rb", "cs", "tsx", "jsx", "cpp", "php", "java", "swift"}},
      {"documents", {"md", "pdf", "txt", "doc", "rtf", "tex", "docx", "pages"}},
      {"spreadsheets", {"csv", "xls", "tsv", "xlsx", "numbers"}},
      {"images", {"jpg", "jpeg", "png", "gif", "raw", "cr2", "nef", "heic", "webp", "tiff"}},
      {"audio", {"mp3", "wav", "aac", "m4a", "flac", "aiff"}},
      {"video", {"mp4", "mov", "mkv", "m4v", "avi", "webm"}},
      {"archives", {"gz", "7z", "zip", "tar", "tgz", "rar", "dmg", "iso"}},
      {"models", {"pt", "pth", "gguf", "onnx", "safetensors"}},
      {"installers", {"app", "pkg", "ipa", "exe", "msi"}},
  }};
  return table;
}

const packs::PackPlanKind& plan_kind() {
  static const packs::PackPlanKind kind = [] {
    packs::PackPlanKind k;
    k.run_name = "inbox-pack";
    k.bundle_id = "kvr.dorrik.inbox.v1";
    k.id_prefix = "inbox-move";
    k.confidence = 0.7;
    k.plan_risk = plan::RiskLevel::Medium;
    k.category = "inbox";
    // Has to stay the first component of the target folders built in
    // generate_inbox_structure_plan. Otherwise files shelved by an earlier run would no longer
    // count as settled.
    k.settled_folder = "inbox";
    k.collision_suffix = true;
    k.no_name_prefix = "no file name: ";
    k.nothing_to_move = "inbox-plan: no Move actions";
    return k;
  }();
  return kind;
}

// An empty root list gives false, which leaves the location and classification tests of
// inbox_takes to decide.
bool under_a_root(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) {
  for (const std::filesystem::path& root : roots) {
    if (kit::path_starts_with(path.native(), root.native())) return true;
  }
  return false;
}

// A node without an assessment counts as not staged.
bool is_staging_intake(const graph::FileNode& node) {
  return node.assessment && node.assessment->classification == graph::Classification::StagingIntake;
}

// Unset and empty variables both come back as an empty string, so callers need one test for the
// two cases.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

// Each root resolved as the scan records paths: absolute, through the
// symbolic links of the part that exists.
std::expected<std::vector<std::filesystem::path>, std::string> resolved_roots(
    const std::optional<std::vector<std::filesystem::path>>& given) {
  std::vector<std::filesystem::path> roots;
  // An engaged but empty list yields no roots; the defaults apply only when no list was given at
  // all. The loop walks a temporary vector in either case, which the range-for keeps alive.
  for (const std::filesystem::path& root : given ? *given : default_inbox_roots()) {
    // The first root that cannot be resolved ends the function with its error, so no partial list
    // is returned.
    VD_TRY_ASSIGN(auto resolved, packs::resolve_folder_option(root.native(), "--roots"));
    roots.push_back(std::move(resolved));
  }
  return roots;
}

// The slashes keep matches to whole folder names: "/home/a/Downloads/x.pdf" matches once
// lower-cased, "/home/a/downloads-old/x.pdf" does not. "/airdrop" has no closing slash, so a
// folder such as "/AirDrop-2/" matches as well.
bool is_inbox_location(std::string_view path) {
  const std::string lower = packs::lower_text(path);
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  return has("/downloads/") || lower.ends_with("/downloads") || has("/desktop/") || lower.ends_with("/desktop") ||
         has("/inbox/") || has("/airdrop");
}

// Judging the whole path would turn every file of a project into an intake file whenever the
// scanned folder itself sits inside a Downloads folder.
bool is_inbox_path(const graph::FileNode& node) {
  return is_inbox_location(kit::path_below_scanned_root(node.path.native(), node.relative_path));
}

// The returned view points at a literal, not into the node, so it stays valid after the node is
// gone. An extension recorded as "JPG" is lowered to "jpg" and gives "images".
std::string_view inbox_type_folder(const graph::FileNode& node) {
  if (!node.extension) return "other";
  const std::string extension = packs::lower_text(*node.extension);
  for (const TypeFolder& folder : type_folders()) {
    for (std::string_view entry : folder.extensions) {
      if (extension == entry) return folder.name;
    }
  }
  return "other";
}

// When HOME is missing the fallback is still an absolute folder, so the roots do not come to
// depend on the working directory.
std::vector<std::filesystem::path> default_inbox_roots() {
  std::string home = environment("HOME");
  if (home.empty()) {
    const std::string user = environment("USER");
    home = user.empty() ? std::string("/") : "/home/" + user;
  }
  return {kit::path_join(home, "Downloads"), kit::path_join(home, "Desktop")};
}

// Whether the census lists the node: what its loop skips is never read.
bool inbox_takes(const graph::FileNode& node, const std::vector<std::filesystem::path>& roots) {
  // Tested before the three ways in, so neither a named root nor a classification can bring a
  // sacred file back.
  if (node.is_sacred) return false;
  if (!under_a_root(node.path, roots) && !is_inbox_path(node) && !is_staging_intake(node)) return false;
  // A move needs a file name to place in the target folder, so a path without one is dropped here.
  return kit::path_file_name(node.path.native()).has_value();
}

// Nodes are neither sorted nor merged: a node listed twice is counted twice. The caller passes the
// time, so the same nodes and time give the same census.
InboxCensus inbox_census_from_nodes(const std::vector<graph::FileNode>& nodes,
                                    const std::vector<std::filesystem::path>& roots, kit::Timestamp now) {
  InboxCensus census;
  census.roots = roots;
  for (const graph::FileNode& node : nodes) {
    // Using the same function that readers can filter with keeps a filtered read and the census in
    // agreement.
    if (!inbox_takes(node, roots)) continue;
    const scan::stalescore::StaleAssessment stale = scan::stalescore::assess_stale_figures(node, now);
    InboxInventoryItem item;
    item.path = node.path;
    item.allocated_bytes = node.allocated_size;
    item.type_folder = std::string(inbox_type_folder(node));
    item.age_folder = std::string(packs::age_folder(kAgeFolders, stale.bucket));
    item.stale_score = stale.score;
    // The text rounds the score to two decimals (0.456 shows as 0.46), while stale_score keeps the
    // full value.
    item.reason = fmt::format("inbox structure type+age bucket={} score={:.2f}", packs::bucket_text(stale.bucket),
                              stale.score);
    census.total_allocated_bytes = packs::add_saturating(census.total_allocated_bytes, item.allocated_bytes);
    ++census.by_type[item.type_folder];
    // The move comes last because the byte total and the type count above still read the item.
    census.items.push_back(std::move(item));
  }
  census.total_files = census.items.size();
  return census;
}

// The callback names the fields of one item, so a field added to InboxInventoryItem stays out of
// the JSON until it is listed here too.
std::expected<std::string, std::string> census_to_json(const InboxCensus& census, bool pretty) {
  return packs::census_json(pretty,
                            {{"roots", census.roots},
                             {"total_files", census.total_files},
                             {"total_allocated_bytes", census.total_allocated_bytes},
                             {"by_type", census.by_type}},
                            census.items, [](kit::json::Writer& w, const InboxInventoryItem& item) {
                              packs::write_fields(w, {{"path", item.path},
                                                      {"allocated_bytes", item.allocated_bytes},
                                                      {"type_folder", item.type_folder},
                                                      {"age_folder", item.age_folder},
                                                      {"stale_score", item.stale_score},
                                                      {"reason", item.reason}});
                            });
}

std::expected<plan::ActionPlan, plan::PlanError> generate_inbox_structure_plan(
    const InboxCensus& census, const std::filesystem::path& destination_root,
    const std::optional<std::filesystem::path>& volume_root, const std::string& volume_id,
    std::optional<std::uint64_t> max_actions) {
  const auto items = packs::plan_items(
      census.items, plan::RiskLevel::Medium, [](const InboxInventoryItem& from, packs::PackPlanItem& item) {
        // Relative to the destination root: a jpg in the "recent" age folder goes to
        // inbox/images/recent.
        item.target_folder = fmt::format("inbox/{}/{}", from.type_folder, from.age_folder);
      });
  return packs::generate_pack_move_plan(plan_kind(), items,
                                        {.destination_root = destination_root,
                                         .volume_root = volume_root,
                                         .volume_id = volume_id,
                                         .max_actions = max_actions});
}

}  // namespace packs::inbox
