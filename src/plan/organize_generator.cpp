/*
 * Sorts scanned files and directories into an advisory plan: suggested locations, items to
 * preserve, clean up, review or block, and items left unknown. The public functions all end in
 * generate, which finds the project roots, places files, then directories, and last lets the soft
 * type pack claim paths no other list has taken. That order matters, because the soft pack
 * compares itself with the lists the earlier steps filled. A full plan then gets its caveats, an
 * advisory folder tree built from the final suggestions, and summary counts. A suggestions-only
 * run stops before those and keeps just a set of paths for the lists it leaves out. Nothing here
 * touches the file system.
 */
#include "plan/organize_generator.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/scanned_root.h"
#include "kit/text.h"
#include "kit/uuid.h"
#include "kit/worker_pool.h"
#include "plan/organize_paths.h"
#include "plan/path_set.h"
#include "policy/organised_paths.h"
#include "policy/path_category.h"
#include "policy/path_rules.h"
#include "policy/transcript_name.h"

namespace plan::organize {

namespace {

using graph::Classification;
using E = ActionEligibility;

// 30 days of 86,400 seconds. generate subtracts it from the current time to get the cutoff that
// place_file compares with modification times.
constexpr std::int64_t kThirtyDaysSeconds = 2'592'000;

constexpr std::string_view kSacredFile = "Sacred path — policy overrides all classifications";
constexpr std::string_view kTaxonomyFile =
    "Operator taxonomy path (NN-Name or archive bucket) — do not re-slice";
constexpr std::string_view kLint =
    "OS metadata lint (.DS_Store / AppleDouble ._* / Thumbs.db) — regenerable, safe to review for "
    "deletion";
constexpr std::string_view kActiveFile = "Active file — modified within 30 days";
constexpr std::string_view kDerived = "Build artifact / generated file — safe to review for deletion";
constexpr std::string_view kCache = "Cache directory — safe to review for deletion";
constexpr std::string_view kSensitiveFile = "Security-sensitive — never suggested for any action";
constexpr std::string_view kSuspectedFile = "Suspected sensitive — must be manually reviewed";
constexpr std::string_view kUnknownFile = "Unable to classify — requires human review";
constexpr std::string_view kSacredDir = "Sacred directory — policy overrides all classifications";
constexpr std::string_view kTaxonomyDir = "Operator taxonomy directory — do not re-slice";
constexpr std::string_view kSensitiveDir =
    "Security-sensitive directory — never suggested for any action";
constexpr std::string_view kSuspectedDir =
    "Suspected sensitive directory — must be manually reviewed";
constexpr std::string_view kUnknownDir = "Unable to classify directory — requires human review";
// Added through push_unique, so a folder carries it at most once however many of its suggestions
// need review.
constexpr std::string_view kReviewCaveat = "Contains review-required advisory suggestions.";

// The test is made by subtraction because a + b could itself wrap. With b = 10, an a above
// UINT64_MAX - 10 gives UINT64_MAX, and anything lower is added as usual.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A node without an assessment counts as Unknown. Any other classification therefore proves that
// the assessment is present, and the placing functions rely on this when they read its evidence
// without a test.
Classification classification_of(const std::optional<graph::NodeAssessment>& assessment) {
  return assessment ? assessment->classification : Classification::Unknown;
}

Classification classification_of(const graph::NodeAssessment* assessment) {
  return assessment ? assessment->classification : Classification::Unknown;
}

std::string words(Classification c) { return std::string(graph::display_words(c)); }

// Directory texts pass through the same lossy conversion as file paths, so both can be compared as
// plain strings in the sets and maps below. Rules that look at the path itself get the raw text
// instead.
std::string path_text(const std::filesystem::path& path) { return kit::utf8_lossy(path.native()); }

bool is_project(Classification c) {
  return c == Classification::ActiveProject || c == Classification::ArchiveProject;
}

// A linear search that keeps the order of first appearance; it suits the short lists a folder
// gathers.
void push_unique(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

// ---- Locations

std::string suggest_project_location(std::string_view path, std::string_view state,
                                     std::string_view root) {
  return location_in(fmt::format("code/{}", state), relative_parent_path(path, root));
}

// Only the exact kind "mirror" gets the mirrors folder; any other text, such as the "snapshot"
// passed by place_file, goes under plain backups.
std::string suggest_backup_location(std::string_view path, std::string_view kind,
                                    std::string_view root) {
  return location_in(kind == "mirror" ? "backups/mirrors" : "backups", relative_parent_path(path, root));
}

// Unlike a project file, a project directory keeps only its own last name: its parent folders do
// not appear in the location. The name goes through safe_dir_name first, and a path without a file
// name uses "unknown-project".
std::string suggest_project_dir_location(std::string_view path, std::string_view state) {
  const std::optional<std::string_view> name = kit::path_file_name(path);
  return fmt::format("/code/{}/{}", state, safe_dir_name(name ? *name : "unknown-project"));
}

// Matches the whole extension after lowering ASCII letters, so "MP4" gives "video". The table
// entries have no leading dot, and an extension stored with one would give "other", as do a null
// pointer and an unlisted extension.
std::string_view media_kind(const std::string* extension) {
  static constexpr std::array<std::string_view, 10> kAudio = {
      "mp3", "wav", "aac", "ogg", "m4a", "wma", "flac", "aiff", "alac", "opus"};
  static constexpr std::array<std::string_view, 10> kVideo = {
      "mp4", "mov", "avi", "mkv", "m4v", "wmv", "flv", "mts", "webm", "m2ts"};
  static constexpr std::array<std::string_view, 13> kImages = {
      "jpg", "png", "gif", "svg", "raw", "tif", "bmp", "ico", "jpeg", "webp", "heic", "tiff", "icns"};
  if (!extension) return "other";
  const std::string ext = kit::ascii_lower(*extension);
  auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), ext) != list.end(); };
  if (in(kAudio)) return "audio";
  if (in(kVideo)) return "video";
  if (in(kImages)) return "images";
  return "other";
}

// The names are compared case by case, so "thumbs.db" does not match. The length test keeps a file
// named just "._" out: something must follow the prefix. A name that is not valid UTF-8 is not
// treated as lint.
bool is_os_metadata_lint(std::string_view path) {
  const std::optional<std::string_view> name = kit::path_file_name(path);
  if (!name || !kit::is_valid_utf8(*name)) return false;
  return *name == ".DS_Store" || *name == "Thumbs.db" || *name == "desktop.ini" ||
         *name == ".localized" || (name->size() > 2 && name->starts_with("._"));
}

// ---- Project roots

using PathSet = PathTextSet;

// Starts at the parent, so a path that is itself in `roots` is not below itself. The walk tests
// whole ancestor paths, which keeps /a/bc from counting as below /a/b, as a plain prefix test
// would.
bool lies_below_any(const std::string& path, const PathSet& roots) {
  std::optional<std::string> parent = kit::path_parent(path);
  while (parent && !parent->empty()) {
    if (roots.contains(*parent)) return true;
    parent = kit::path_parent(*parent);
  }
  return false;
}

// The outermost project directories: fewest components first, each kept
// unless it lies strictly below one already kept.
PathSet project_root_set(std::span<const graph::DirectoryNode> directories) {
  // Only the classification is tested here, not the sacred flag or the taxonomy rule;
  // place_directory applies those before it asks about roots.
  std::vector<std::pair<std::size_t, std::string>> projects;
  for (const graph::DirectoryNode& d : directories) {
    if (!is_project(classification_of(d.assessment))) continue;
    std::string text = path_text(d.path);
    // The component count is computed before emplace_back is entered, and std::move only casts, so
    // the text is still whole when it is counted.
    projects.emplace_back(kit::path_components(text).size(), std::move(text));
  }
  // An ancestor has fewer components than anything below it, so this order puts it into `kept`
  // before its descendants are tested. Given /a/b/c, /a and /d/e, /a is kept first, then /d/e, and
  // /a/b/c is dropped because the walk up from it reaches /a. Path order settles equal depths,
  // making the result independent of the input order.
  std::stable_sort(projects.begin(), projects.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return kit::path_less(a.second, b.second);
  });
  PathSet kept;
  for (auto& [depth, text] : projects) {
    if (!lies_below_any(text, kept)) kept.insert(std::move(text));
  }
  return kept;
}

// ---- Files and directories

Suggestion suggestion_for(std::string path, std::string location, std::string classification,
                          const graph::NodeAssessment* assessment, E eligibility) {
  // With a null assessment the confidence and evidence keep the defaults of Suggestion.
  Suggestion s;
  s.path = std::move(path);
  s.suggested_location = std::move(location);
  s.classification = std::move(classification);
  if (assessment) {
    s.confidence = assessment->classification_confidence;
    s.evidence = assessment->evidence;
  }
  s.action_eligibility = eligibility;
  return s;
}

// The paths placed in a list a caller of the suggestions alone does not
// read (preserved, cleanup, review): what the soft type pack must still
// leave alone.
using PlacedElsewhere = std::unordered_set<std::string>;

// `elsewhere`, when given, takes the paths of the lists it stands for in
// place of their items, and unknown items are not made.
void place_file(const OrganizeFile& f, std::string_view root, kit::Timestamp cutoff,
                OrganizationPlan& plan, PlacedElsewhere* elsewhere) {
  // The first rule that fits decides, in this order: sacred flag, operator taxonomy, lint name,
  // then classification. A sacred .DS_Store is thus blocked and not offered for cleanup. The
  // deterministic count goes up for every file before any rule runs, so the override and fallback
  // counts come on top of it and are not shares that add up to it.
  DecisionSources& counts = plan.decision_sources;
  ++counts.deterministic;
  const std::string_view raw = f.path;
  std::string path = kit::utf8_lossy(raw);
  const Classification c = classification_of(f.assessment);
  const std::uint64_t bytes = f.size;
  // This lambda and the two below move `path` out, so at most one of them may run per file and
  // `path` must not be read afterwards. Locations are worked out from `raw`, which stays valid.
  auto suggest = [&](std::string location, E eligibility) {
    plan.suggested_tree.push_back(
        suggestion_for(std::move(path), std::move(location), words(c), f.assessment, eligibility));
  };
  // In a suggestions-only run the item is dropped but its path is remembered; without that, the
  // soft pack would take the file for unplaced and suggest a move for it.
  auto preserve = [&](std::string classification, std::string_view reason) {
    if (elsewhere) {
      elsewhere->insert(std::move(path));
      return;
    }
    plan.preserve_in_place.push_back({std::move(path), bytes, std::move(classification),
                                      std::string(reason)});
  };
  auto cleanup = [&](std::string_view reason, std::string classification) {
    if (elsewhere) {
      elsewhere->insert(std::move(path));
      return;
    }
    plan.cleanup_candidates.push_back({std::move(path), bytes, std::string(reason),
                                       std::move(classification)});
  };

  // Blocked items are listed even in a suggestions-only run, so they need no entry in `elsewhere`.
  if (f.is_sacred) {
    plan.blocked_sacred.push_back({std::move(path), bytes, words(c), std::string(kSacredFile)});
    ++counts.sacred_override;
    return;
  }
  if (policy::structure_profile::path_under_operator_taxonomy(raw)) {
    return preserve(words(c), kTaxonomyFile);
  }
  // The label is fixed here, whatever class the assessment gave the file.
  if (is_os_metadata_lint(raw)) return cleanup(kLint, "System Artifact");
  switch (c) {
    case Classification::ArchiveProject:
      // Only archive projects get this check. The bound is inclusive: a file modified exactly 30
      // days before `now` still counts as active and stays in place, while one a second older is
      // suggested for the archive.
      if (f.modified_at >= cutoff) {
        ++counts.working_set_override;
        return preserve("Working Set", kActiveFile);
      }
      return suggest(suggest_project_location(raw, "archive", root), E::Review);
    case Classification::ActiveProject:
      return suggest(suggest_project_location(raw, "active", root), E::Approve);
    case Classification::MigrationArtifact: {
      // A file with no parent text relative to the root has no folder to carry over, so it goes to
      // one fixed folder.
      const std::string parent = relative_parent_path(raw, root);
      return suggest(parent.empty() ? std::string("/migration-review/migration-artifacts")
                                    : location_in("migration-review", parent),
                     E::Review);
    }
    case Classification::BackupSnapshot:
      return suggest(suggest_backup_location(raw, "snapshot", root), E::Review);
    case Classification::SnapshotMirror:
      return suggest(suggest_backup_location(raw, "mirror", root), E::Review);
    case Classification::MediaArchive:
      // The year comes from the modification time, not from the media itself: an "mp4" whose
      // formatted year is 2021 goes to /media/video/2021.
      return suggest(fmt::format("/media/{}/{}", media_kind(f.extension),
                                 kit::format_time(f.modified_at, "%Y")),
                     E::Approve);
    case Classification::DerivedOutput: return cleanup(kDerived, words(c));
    case Classification::StagingIntake: return suggest("/inbox/review", E::Review);
    case Classification::ReferenceExport:
    case Classification::SystemArtifact:
      // A system artifact not caught by the lint names has no rule of its
      // own; it stays where it is like any class without a move action.
      return preserve(words(c),
                      fmt::format("Classification '{}' has no move action — preserving in place",
                                  words(c)));
    case Classification::WorkingSet: return preserve(words(c), kActiveFile);
    case Classification::Cache: return cleanup(kCache, words(c));
    case Classification::SecuritySensitive:
      // Shares the blocked list with sacred paths but leaves sacred_override alone, so the sacred
      // caveat counts only flagged nodes.
      plan.blocked_sacred.push_back({std::move(path), bytes, words(c), std::string(kSensitiveFile)});
      return;
    case Classification::SensitiveSuspected:
      if (elsewhere) {
        elsewhere->insert(std::move(path));
        return;
      }
      // Reading f.assessment without a null test is sound here, since a null assessment would have
      // given Unknown and not this case.
      plan.review_required.push_back({std::move(path), bytes, words(c), std::string(kSuspectedFile),
                                      f.assessment->evidence});
      return;
    case Classification::Unknown: break;
  }
  // The path is not put into `elsewhere` in a suggestions-only run, because unknown files are the
  // ones the soft pack may still claim. The fallback is counted in both modes.
  if (!elsewhere) plan.unknown_items.push_back({std::move(path), bytes, std::string(kUnknownFile)});
  ++counts.unknown_fallback;
}

// Follows the order of place_file for sacred and taxonomy paths, but has rules for far fewer
// classes. The deterministic count rises only in branches that reach a decision; rolled-up
// projects and classes without a rule leave it unchanged.
void place_directory(const graph::DirectoryNode& d, const PathSet& project_roots,
                     OrganizationPlan& plan, PlacedElsewhere* elsewhere) {
  DecisionSources& counts = plan.decision_sources;
  const std::string& raw = d.path.native();
  std::string path = path_text(d.path);
  const Classification c = classification_of(d.assessment);
  const std::uint64_t bytes = d.total_size;
  if (d.is_sacred) {
    plan.blocked_sacred.push_back({std::move(path), bytes, words(c), std::string(kSacredDir)});
    ++counts.sacred_override;
    ++counts.deterministic;
    return;
  }
  if (policy::structure_profile::path_under_operator_taxonomy(raw)) {
    if (elsewhere) {
      elsewhere->insert(std::move(path));
    } else {
      plan.preserve_in_place.push_back({std::move(path), bytes, words(c), std::string(kTaxonomyDir)});
    }
    ++counts.deterministic;
    return;
  }
  if (is_project(c)) {
    // The lookup must use `path` and not `raw`, as project_root_set stores the lossy text. A
    // project below another project gets no entry of its own: with /a and /a/b both projects, only
    // /a is suggested and /a/b adds one to the rollup count.
    if (!project_roots.contains(path)) {
      ++counts.project_root_rollup;
      return;
    }
    const bool active = c == Classification::ActiveProject;
    // Worked out before `path` is moved into the suggestion, and active projects are eligible for
    // approval while archived ones need review.
    std::string location = suggest_project_dir_location(raw, active ? "active" : "archive");
    plan.suggested_tree.push_back(suggestion_for(std::move(path), std::move(location), words(c),
                                                 d.assessment ? &*d.assessment : nullptr,
                                                 active ? E::Approve : E::Review));
    ++counts.deterministic;
    return;
  }
  switch (c) {
    case Classification::SecuritySensitive:
      plan.blocked_sacred.push_back({std::move(path), bytes, words(c), std::string(kSensitiveDir)});
      break;
    case Classification::SensitiveSuspected:
      if (elsewhere) {
        elsewhere->insert(std::move(path));
        break;
      }
      plan.review_required.push_back({std::move(path), bytes, words(c), std::string(kSuspectedDir),
                                      d.assessment->evidence});
      break;
    case Classification::Unknown:
      if (!elsewhere) plan.unknown_items.push_back({std::move(path), bytes, std::string(kUnknownDir)});
      ++counts.unknown_fallback;
      break;
    // A cache or derived directory, for example, ends here; its files are still judged one by one
    // by place_file.
    default: return;  // no directory rule: no entry, no count
  }
  ++counts.deterministic;
}

// ---- Soft type pack

bool qualifies_for_soft_pack(std::string_view path, std::string_view root,
                             const policy::StructureProfile& profile) {
  // One match is enough: a glob rule, a date bucket rule, or lying directly in the root. A deeper
  // file that no rule names is left alone, so existing folders are not pulled apart by type.
  auto matches = [&](const std::vector<policy::PathRule>& rules) {
    return std::any_of(rules.begin(), rules.end(), [&](const policy::PathRule& rule) {
      return policy::path_matches_rule(rule.pattern, path);
    });
  };
  return matches(profile.glob_rules) || matches(profile.date_bucket_rules) ||
         kit::path_is_directly_in(path, root);
}

// Does not look at the classification or at the plan, so it may return a suggestion for a file
// that already has a place; add_soft_pack drops those. This independence is what lets the files be
// judged in parallel.
std::optional<Suggestion> soft_pack_suggestion(const OrganizeFile& f, std::string_view root,
                                               const policy::StructureProfile& profile) {
  const std::string_view raw = f.path;
  if (f.is_sacred || policy::structure_profile::path_already_profiled(raw)) return std::nullopt;
  if (!qualifies_for_soft_pack(raw, root, profile)) return std::nullopt;
  // The transcript test comes first and overrides the general classification, which sees only the
  // part of the path below the root.
  const std::string category = policy::is_transcript_sidecar_path(raw)
                                   ? std::string("transcript")
                                   : policy::classify_path_for_structure(kit::path_below_root(raw, root), false);
  const std::optional<std::string> folder = policy::destination_for_path(profile, raw, category);
  if (!folder) return std::nullopt;
  Suggestion s;
  s.path = kit::utf8_lossy(raw);
  s.suggested_location = fmt::format("/{}", *folder);
  s.classification = category;
  // A fixed confidence, repeated in the evidence atom below, since the match rests on path rules
  // and not on an assessment.
  s.confidence = 0.75;
  s.evidence.push_back({graph::EvidenceKind::PathToken,
                        fmt::format("soft-pack:{}→{}", category, *folder), 0.75,
                        graph::DecisionSource::DeterministicRule});
  s.action_eligibility = E::Approve;
  return s;
}

// The files are judged a block at a time on the pool (every test reads the
// path and the profile only) and the blocks' suggestions joined in file
// order.
std::vector<Suggestion> soft_pack_suggestions_from_nodes(std::span<const OrganizeFile> files,
                                                         std::string_view root_text,
                                                         const policy::StructureProfile& profile) {
  constexpr std::size_t kBlock = 4096;
  // Rounds up. 10,000 files give 14,095 / 4,096 = 3 blocks, the last holding the 1,808 files from
  // index 8,192 on; no files give no blocks.
  const std::size_t blocks = (files.size() + kBlock - 1) / kBlock;
  std::vector<std::vector<Suggestion>> found(blocks);
  // The ranges do not overlap, so each found[b] is written by one task and needs no lock. `found`
  // has its full size beforehand and must not grow while tasks hold on to its elements.
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t b = r.begin(); b != r.end(); ++b) {
      const std::size_t end = std::min(files.size(), (b + 1) * kBlock);
      for (std::size_t k = b * kBlock; k < end; ++k) {
        if (auto s = soft_pack_suggestion(files[k], root_text, profile)) found[b].push_back(std::move(*s));
      }
    }
  });
  std::size_t total = 0;
  for (const auto& block : found) total += block.size();
  std::vector<Suggestion> out;
  out.reserve(total);
  for (auto& block : found) {
    for (Suggestion& s : block) out.push_back(std::move(s));
    block = {};
  }
  return out;
}

// Adds the soft suggestions of paths not placed yet; returns their number.
std::uint64_t add_soft_pack(std::vector<Suggestion> soft, OrganizationPlan& plan,
                            const PlacedElsewhere* elsewhere) {
  if (soft.empty()) return 0;
  {
    // Views into the plan's lists, which do not change while it lives.
    std::unordered_set<std::string_view> placed;
    // In a suggestions-only run this set stands for the preserved, cleanup and review lists, which
    // are then empty; in a full run the pointer is null and the loops below cover them. Unknown
    // items are left out of `placed` on purpose, as they are still open to the soft pack.
    if (elsewhere) placed.insert(elsewhere->begin(), elsewhere->end());
    for (const auto& s : plan.suggested_tree) placed.insert(s.path);
    for (const auto& i : plan.preserve_in_place) placed.insert(i.path);
    for (const auto& i : plan.cleanup_candidates) placed.insert(i.path);
    for (const auto& i : plan.blocked_sacred) placed.insert(i.path);
    for (const auto& i : plan.review_required) placed.insert(i.path);
    std::erase_if(soft, [&](const Suggestion& s) { return placed.contains(s.path); });
  }
  if (soft.empty()) return 0;

  // Views into `soft`, so the unknown items must be filtered before the loop at the end moves the
  // suggestions away.
  std::unordered_set<std::string_view> soft_paths;
  for (const Suggestion& s : soft) soft_paths.insert(s.path);
  const std::size_t removed = std::erase_if(
      plan.unknown_items, [&](const UnknownItem& i) { return soft_paths.contains(i.path); });
  DecisionSources& counts = plan.decision_sources;
  // A claimed file is no longer unknown. The minimum keeps the unsigned count from wrapping below
  // zero.
  counts.unknown_fallback -= std::min<std::uint64_t>(counts.unknown_fallback, removed);
  counts.deterministic += soft.size();
  const std::uint64_t added = soft.size();
  for (Suggestion& s : soft) plan.suggested_tree.push_back(std::move(s));
  return added;
}

// ---- Caveats

std::vector<std::string> caveats_for(const DecisionSources& counts, std::uint64_t soft_added,
                                     const policy::StructureProfile& profile) {
  // Must run after the soft pack, so that the first count covers only files and directories still
  // unknown. Counts of zero give no line; the two closing notes are always added.
  std::vector<std::string> out;
  if (counts.unknown_fallback != 0) {
    out.push_back(fmt::format("{} file(s) could not be classified — marked for human review.",
                              counts.unknown_fallback));
  }
  if (soft_added != 0) {
    out.push_back(fmt::format(
        "{} file(s) assigned by soft type pack (profile `{}` folders by extension/category).",
        soft_added, profile.id));
  }
  if (counts.working_set_override != 0) {
    out.push_back(fmt::format(
        "{} ArchiveProject file(s) overridden to WorkingSet — modified within 30 days.",
        counts.working_set_override));
  }
  if (counts.sacred_override != 0) {
    out.push_back(
        fmt::format("{} sacred path(s) blocked from all actions.", counts.sacred_override));
  }
  if (counts.project_root_rollup != 0) {
    // Chooses the ending of the noun: 1 gives "directory", 2 gives "directories".
    out.push_back(fmt::format("{} nested project director{} rolled up to nearest project root.",
                              counts.project_root_rollup,
                              counts.project_root_rollup == 1 ? "y" : "ies"));
  }
  out.emplace_back(
      "Deterministic recommendations only. Model classification not enabled. Run with --model "
      "<name> for AI-assisted organization suggestions.");
  out.emplace_back(
      "All suggestions require human review before any file operation. No files are moved or "
      "deleted by this plan.");
  return out;
}

// ---- Advisory folder tree

std::string purpose_for(std::string_view path, const std::vector<std::string>& scope) {
  // Only these exact paths have a text of their own. Deeper folders such as /code/active/tools get
  // the general sentence, which joins the classes found in the folder: a scope of just
  // "transcript" reads "Advisory folder for transcript item(s)."
  if (path == "/code") return "Code projects grouped by activity state.";
  if (path == "/code/active") return "Active project workspaces eligible for reviewed organization.";
  if (path == "/code/archive") {
    return "Inactive project workspaces eligible for reviewed archive placement.";
  }
  if (path == "/media") return "Media files grouped by type and year.";
  if (path == "/backups") return "Backup snapshots and mirrors grouped by source.";
  if (path == "/inbox" || path == "/inbox/review") {
    return "Staging intake and unknown material requiring review.";
  }
  if (path == "/migration-review") {
    return "Migration artifacts held for human review before any action.";
  }
  return fmt::format("Advisory folder for {} item(s).", fmt::join(scope, ", "));
}

// One folder of the tree while it is being summed. The children are held through unique_ptr
// because the type is still incomplete inside its own definition, and the map keeps them in name
// order, which becomes the order in the plan.
struct FolderAccumulator {
  std::string path;
  std::string display_name;
  std::vector<std::string> classification_scope;
  std::vector<graph::EvidenceAtom> evidence;
  std::vector<std::string> representative_paths;
  std::vector<std::string> caveats;
  std::uint64_t item_count = 0;
  std::uint64_t byte_count = 0;
  double confidence_sum = 0.0;
  std::map<std::string, std::unique_ptr<FolderAccumulator>> children;
  E action_eligibility = E::None;

  // Records the suggestion here and then in the child named by the first segment, until no
  // segments remain. For code, active, tools the root, /code, /code/active and /code/active/tools
  // each gain one item and the same bytes, so a folder's totals include everything below it.
  void add_suggestion(std::span<const std::string_view> segments, const Suggestion& s,
                      std::uint64_t bytes) {
    ++item_count;
    byte_count = saturating_add(byte_count, bytes);
    confidence_sum += s.confidence;
    push_unique(classification_scope, s.classification);
    // Takes at most three atoms from one suggestion and eight per folder, so early suggestions
    // fill the list: three suggestions with three atoms each contribute 3, 3 and 2.
    for (std::size_t i = 0; i < s.evidence.size() && i < 3 && evidence.size() < 8; ++i) {
      evidence.push_back(s.evidence[i]);
    }
    if (representative_paths.size() < 5) push_unique(representative_paths, s.path);
    action_eligibility = combine_eligibility(action_eligibility, s.action_eligibility);
    if (s.action_eligibility == E::Review) push_unique(caveats, kReviewCaveat);
    if (segments.empty()) return;
    // operator[] creates an empty slot for a new name, and the reference lets the block below fill
    // that same slot.
    std::unique_ptr<FolderAccumulator>& child = children[std::string(segments.front())];
    if (!child) {
      child = std::make_unique<FolderAccumulator>();
      // The root's path "/" is stripped to nothing here, so its child becomes /code and not
      // //code.
      std::string_view base = path;
      while (!base.empty() && base.back() == '/') base.remove_suffix(1);
      child->path = fmt::format("{}/{}", base, segments.front());
      child->display_name = std::string(segments.front());
    }
    child->add_suggestion(segments.subspan(1), s, bytes);
  }

  // Callable only on an rvalue because it moves the texts out and leaves the accumulator spent.
  // `total_folders` is shared by the whole recursion and rises by one for each folder converted.
  StructureFolderPlan into_plan(std::uint64_t& total_folders) && {
    ++total_folders;
    StructureFolderPlan out;
    // Must come before the two moves below, since the purpose text reads both the path and the
    // scope.
    out.purpose = purpose_for(path, classification_scope);
    out.path = std::move(path);
    out.display_name = std::move(display_name);
    out.classification_scope = std::move(classification_scope);
    out.item_count = item_count;
    out.byte_count = byte_count;
    // The mean over all suggestions at or below this folder: 0.75 and 0.25 give 0.5. The zero test
    // avoids dividing by zero.
    out.confidence = item_count == 0 ? 0.0 : confidence_sum / static_cast<double>(item_count);
    out.evidence = std::move(evidence);
    for (auto& [name, child] : children) out.children.push_back(std::move(*child).into_plan(total_folders));
    out.representative_paths = std::move(representative_paths);
    out.action_eligibility = action_eligibility;
    out.caveats = std::move(caveats);
    return out;
  }
};

// The bytes of each path text: a file's size, a directory's total, the
// last node of a path winning (directories after files). The keys view the
// nodes' own texts; a text that is not valid UTF-8 is read as its lossy
// form, kept in `lossy`.
std::unordered_map<std::string_view, std::uint64_t> bytes_by_path_text(
    std::span<const OrganizeFile> files, std::span<const graph::DirectoryNode> directories,
    std::vector<std::unique_ptr<std::string>>& lossy) {
  std::unordered_map<std::string_view, std::uint64_t> out;
  out.reserve(files.size() + directories.size());
  // Each lossy text sits in its own heap string, so its address holds when the vector grows and
  // the keys that view it stay valid. The caller must keep `lossy` alive as long as the map.
  auto key = [&](std::string_view raw) -> std::string_view {
    if (kit::is_valid_utf8(raw)) return raw;
    lossy.push_back(std::make_unique<std::string>(kit::utf8_lossy(raw)));
    return *lossy.back();
  };
  for (const OrganizeFile& f : files) out[key(f.path)] = f.size;
  for (const graph::DirectoryNode& d : directories) out[key(d.path.native())] = d.total_size;
  return out;
}

// Expects the final suggestions, soft ones included, because the tree and its totals are taken
// from suggested_tree as it stands.
void build_folder_tree(std::span<const OrganizeFile> files,
                       std::span<const graph::DirectoryNode> directories, OrganizationPlan& plan) {
  // Declared before the map whose keys may view it, so it is destroyed after the map.
  std::vector<std::unique_ptr<std::string>> lossy;
  std::unordered_map<std::string_view, std::uint64_t> bytes_by_path;
  if (!plan.suggested_tree.empty()) bytes_by_path = bytes_by_path_text(files, directories, lossy);

  // A working node only: its children become the top folders of the plan, and the root itself is
  // neither output nor counted in total_folders.
  FolderAccumulator root;
  root.path = "/";
  root.display_name = plan.target_root;
  std::uint64_t total_bytes = 0;
  for (const Suggestion& s : plan.suggested_tree) {
    const std::vector<std::string_view> segments = folder_segments(s.suggested_location);
    // A location without any folder segment adds nothing to the tree or to the byte total, though
    // the suggestion stays in the plan.
    if (segments.empty()) continue;
    // Suggestion paths are lossy texts, and the map's keys are built in the same form so that they
    // meet. A path not found counts as zero bytes.
    const auto it = bytes_by_path.find(s.path);
    const std::uint64_t bytes = it == bytes_by_path.end() ? 0 : it->second;
    total_bytes = saturating_add(total_bytes, bytes);
    root.add_suggestion(segments, s, bytes);
  }
  std::uint64_t total_folders = 0;
  for (auto& [name, child] : root.children) {
    plan.structure_plan.push_back(std::move(*child).into_plan(total_folders));
  }
  plan.structure_summary.total_folders = total_folders;
  plan.structure_summary.total_bytes = total_bytes;
}

// The whole plan, or with `suggestions_only` the part the structure planner
// reads (see generate_organization_suggestions_at).
OrganizationPlan generate(std::span<const OrganizeFile> files,
                          std::span<const graph::DirectoryNode> directories,
                          std::string_view target_root, const policy::StructureProfile& profile,
                          kit::Timestamp now, bool suggestions_only = false) {
  // If the subtraction leaves the range of a timestamp, `now` becomes the cutoff, and then only
  // archive project files modified at or after `now` are held as active.
  const kit::Timestamp cutoff = kit::checked_add(now, -kThirtyDaysSeconds).value_or(now);
  OrganizationPlan plan;
  plan.target_root = std::string(target_root);

  PlacedElsewhere placed_elsewhere;
  PlacedElsewhere* elsewhere = suggestions_only ? &placed_elsewhere : nullptr;
  // Needs the full directory list before the first directory is placed, because a nested project
  // may come ahead of its root in that list.
  const PathSet project_roots = project_root_set(directories);
  for (const OrganizeFile& f : files) place_file(f, target_root, cutoff, plan, elsewhere);
  for (const graph::DirectoryNode& d : directories) place_directory(d, project_roots, plan, elsewhere);
  // Runs after both loops, since it tells free paths from taken ones by what those loops recorded.
  const std::uint64_t soft_added =
      add_soft_pack(soft_pack_suggestions_from_nodes(files, target_root, profile), plan, elsewhere);
  // Caveats, folder tree and summary keep their defaults in this mode.
  if (suggestions_only) {
    plan.run_id = kit::new_uuid_v4();
    plan.created_at = now;
    return plan;
  }
  plan.caveats = caveats_for(plan.decision_sources, soft_added, profile);
  build_folder_tree(files, directories, plan);

  plan.run_id = kit::new_uuid_v4();
  plan.created_at = now;
  StructurePlanSummary& summary = plan.structure_summary;
  summary.root_path = plan.target_root;
  summary.total_suggested_items = plan.suggested_tree.size();
  // Adds three groups: items under review, unknown items, and the suggestions marked for review in
  // the loop below. 2, 3 and 4 of them give 9.
  summary.review_required_count = plan.review_required.size() + plan.unknown_items.size();
  for (const Suggestion& s : plan.suggested_tree) {
    if (s.action_eligibility == E::Review) ++summary.review_required_count;
  }
  // Includes security-sensitive nodes as well as sacred ones, as both are held in blocked_sacred.
  summary.blocked_count = plan.blocked_sacred.size();
  return plan;
}

}  // namespace

// Reads the clock twice: the first time fixes the 30-day cutoff, the second stamps the plan once
// the work is done.
OrganizationPlan generate_organization_plan_with_profile(
    std::span<const OrganizeFile> files, std::span<const graph::DirectoryNode> directories,
    std::string_view target_root, const policy::StructureProfile& profile) {
  OrganizationPlan plan = generate(files, directories, target_root, profile, kit::now_utc());
  plan.created_at = kit::now_utc();
  return plan;
}

// The given `now` sets both the cutoff and created_at, so equal inputs are judged alike on any
// day; run_id is still new for each call.
OrganizationPlan generate_organization_plan_at(std::span<const OrganizeFile> files,
                                               std::span<const graph::DirectoryNode> directories,
                                               std::string_view target_root,
                                               const policy::StructureProfile& profile,
                                               kit::Timestamp now) {
  return generate(files, directories, target_root, profile, now);
}

// Here too the creation time is read again after the work, while the cutoff comes from the time at
// the start.
OrganizationPlan generate_organization_suggestions(std::span<const OrganizeFile> files,
                                                   std::span<const graph::DirectoryNode> directories,
                                                   std::string_view target_root,
                                                   const policy::StructureProfile& profile) {
  OrganizationPlan plan = generate(files, directories, target_root, profile, kit::now_utc(), true);
  plan.created_at = kit::now_utc();
  return plan;
}

OrganizationPlan generate_organization_suggestions_at(std::span<const OrganizeFile> files,
                                                      std::span<const graph::DirectoryNode> directories,
                                                      std::string_view target_root,
                                                      const policy::StructureProfile& profile, kit::Timestamp now) {
  return generate(files, directories, target_root, profile, now, true);
}

// `compact` owns the records that files() views, so it has to live until the call returns; passing
// the span of a temporary kept any longer would dangle.
OrganizationPlan generate_organization_plan_with_profile(
    std::span<const graph::FileNode> files, std::span<const graph::DirectoryNode> directories,
    std::string_view target_root, const policy::StructureProfile& profile) {
  const OrganizeFiles compact = OrganizeFiles::of(files);
  return generate_organization_plan_with_profile(compact.files(), directories, target_root, profile);
}

OrganizationPlan generate_organization_plan_at(std::span<const graph::FileNode> files,
                                               std::span<const graph::DirectoryNode> directories,
                                               std::string_view target_root,
                                               const policy::StructureProfile& profile,
                                               kit::Timestamp now) {
  const OrganizeFiles compact = OrganizeFiles::of(files);
  return generate(compact.files(), directories, target_root, profile, now);
}

}  // namespace plan::organize
