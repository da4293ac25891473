/*
 * Gathers candidate moves as seeds, then turns each seed into a Move action or abstains from it.
 * The gathering modes run in a fixed order and share one Run: the soft pack and the review sample
 * are tried only while the seed list is still empty. action_for then checks a seed, picks a target
 * and builds the action, with the set of claimed targets carried from seed to seed, so seed order
 * affects the result. The counters in Run and the finished action list decide the bundle
 * identifier and the figures handed to finish_plan, which seals the plan.
 */
#include "plan/structure_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/time.h"
#include "kit/try.h"
#include "plan/finish.h"
#include "plan/organize_paths.h"
#include "plan/plan_json.h"
#include "plan/plan_targets.h"
#include "policy/organised_paths.h"
#include "policy/path_category.h"
#include "policy/path_rules.h"
#include "policy/structure_paths.h"
#include "scan/detect/stalescore.h"

namespace plan::planner {

namespace {

namespace fs = std::filesystem;
using organize::ActionEligibility;
using organize::OrganizeFile;
using organize::Suggestion;

// The working state of one call.
struct Run {
  // In the order they were gathered; a seed's index here becomes the number in its action_id and
  // is passed to the target choice.
  std::vector<StructureMoveSeed> seeds;
  // Suggestions structure_apply passed over. Kept apart from skipped, which counts seeds
  // action_for gave up; the plan reports their sum as abstentions.
  std::uint64_t not_taken = 0;
  std::uint64_t skipped = 0;
  bool soft_pack = false;
  bool review_sample = false;
  // Seeds the sample has taken, counted against kReviewSampleLimit. It is not the figure the plan
  // records, because some of these seeds may still be abstained from.
  std::uint64_t sampled = 0;
  std::uint64_t review_total = 0;
};

// The seed keeps label as a view, so the text must outlive the seed; the callers here pass the
// header's constants.
StructureMoveSeed seed_from(const Suggestion& s, std::string_view label) {
  return {s.path, s.suggested_location, s.classification, label, s.confidence};
}

void structure_apply(const organize::OrganizationPlan& organisation, bool include_review, Run& run) {
  for (const Suggestion& s : organisation.suggested_tree) {
    const bool qualifies =
        s.action_eligibility == ActionEligibility::Approve ||
        (include_review && s.action_eligibility == ActionEligibility::Review);
    if (qualifies) {
      run.seeds.push_back(seed_from(s, kStructureApplyLabel));
    } else {
      ++run.not_taken;
    }
  }
}

// Runs only when structure_apply left no seed. Files it passes over are not counted as
// abstentions, since no suggestion was made for them.
void soft_type_pack(std::span<const OrganizeFile> files, const std::string& plan_root,
                    const PathTextSet* sacred_paths, const policy::StructureProfile* profile,
                    Run& run) {
  // Set before any file is looked at, so it says that this mode ran, not that it found something.
  // bundle_id_for tests the other cases first for that reason.
  run.soft_pack = true;
  const policy::StructureProfile fallback = policy::StructureProfile::media_archive_default();
  for (const OrganizeFile& node : files) {
    const std::string_view raw = node.path;
    if (node.is_sacred) continue;
    // Passed over here because a seed on one of these paths would make action_for fail the whole
    // plan.
    if (sacred_paths && sacred_paths->contains(std::string(raw))) continue;
    if (policy::structure_profile::path_already_profiled(raw)) continue;
    if (!kit::path_is_directly_in(raw, plan_root)) continue;
    // The file lies directly in the root: a folder above it says nothing
    // of it, so only its name is judged.
    const std::string category =
        policy::classify_path_for_structure("/" + std::string(kit::path_file_name(raw).value_or(raw)), false);
    // A given profile sees the path as well as the category; the built-in style decides by
    // category alone.
    const std::optional<std::string> folder =
        profile ? policy::destination_for_path(*profile, raw, category)
                : policy::soft_pack_folder_for_profile(fallback, category);
    if (!folder) continue;
    // The leading slash is trimmed again in action_for. No suggestion supplies a confidence in
    // this mode, so the moves share a fixed 0.75.
    run.seeds.push_back({kit::utf8_lossy(raw), fmt::format("/{}", *folder), category,
                         kSoftTypePackLabel, 0.75});
  }
}

// The top-level folder (or loose file) of the plan root a path lies in, "."
// for paths outside it. A text test: a root /data also captures /database/x.
std::string review_group_key(const std::string& path, const std::string& root) {
  if (!path.starts_with(root)) return ".";
  // With root /data, /data/photos/a.jpg gives "photos", /data/x.txt gives "x.txt", and /data
  // itself leaves nothing and gives ".".
  std::string_view rest = std::string_view(path).substr(root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  rest = rest.substr(0, rest.find('/'));
  return rest.empty() ? std::string(".") : std::string(rest);
}

// Takes review suggestions in rounds, at most one from each top-level group per round, so that a
// large folder cannot fill the sample alone. With five suggestions in group a, one in b and no
// destination full, the order is a1, b1, a2, a3, a4, a5.
void review_sample(const organize::OrganizationPlan& organisation, const std::string& plan_root,
                   Run& run) {
  std::vector<const Suggestion*> review;
  for (const Suggestion& s : organisation.suggested_tree) {
    if (s.action_eligibility == ActionEligibility::Review) review.push_back(&s);
  }
  // The full number of review suggestions, taken before the bounds cut the sample down; the plan
  // reports it beside the moves it holds.
  run.review_total = review.size();
  if (review.empty()) return;
  run.review_sample = true;
  // Path order here carries over into each group's queue, and the map orders the groups by key, so
  // the order of the listing matters only between equal paths.
  std::stable_sort(review.begin(), review.end(),
                   [](const Suggestion* a, const Suggestion* b) { return a->path < b->path; });
  std::map<std::string, std::deque<const Suggestion*>> groups;
  for (const Suggestion* s : review) groups[review_group_key(s->path, plan_root)].push_back(s);

  std::map<std::string, std::size_t> per_destination;
  // Ends after a round in which no group gave a seed. A round that gives one also shortens a
  // queue, so the loop must finish.
  for (bool gave = true; gave;) {
    gave = false;
    for (auto& [key, group] : groups) {
      if (run.sampled >= kReviewSampleLimit) return;
      while (!group.empty()) {
        const Suggestion* s = group.front();
        group.pop_front();
        std::size_t& count = per_destination[s->suggested_location];
        // The suggestion is already off its queue, so one for a full destination is dropped for
        // good and the group tries its next in the same round. A fourth suggestion for the same
        // folder is passed over this way.
        if (count >= kReviewSamplePerDestination) continue;
        ++count;
        run.seeds.push_back(seed_from(*s, kReviewSampleLabel));
        ++run.sampled;
        gave = true;
        break;
      }
    }
  }
}

// st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
// bytes, even for a one-byte file. Nothing when stat fails, as for a source gone from the disk.
std::optional<std::uint64_t> allocated_bytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Both comparisons must give the same order, because find searches with path_less whatever was
// used to sort.
bool path_order(const OrganizeFile& a, const OrganizeFile& b) {
  if (a.plain_path && b.plain_path) return kit::compare_plain_paths(a.path, b.path) < 0;
  return kit::path_less(a.path, b.path);
}

// The files in path order, equal paths in listing order: the first record
// of a path (kit::compare_paths equal) is then the first of its run. The
// files themselves when they are in that order already.
class FirstFileByPath {
 public:
  // Holds views and pointers into the caller's list, which must outlive this object. An empty
  // order_ marks a list already in order, an empty list included, and sends find to files_
  // directly.
  explicit FirstFileByPath(std::span<const OrganizeFile> files) : files_(files) {
    if (std::is_sorted(files.begin(), files.end(), path_order)) return;
    order_.resize(files.size());
    for (std::size_t k = 0; k < files.size(); ++k) order_[k] = &files[k];
    std::stable_sort(order_.begin(), order_.end(),
                     [](const OrganizeFile* a, const OrganizeFile* b) { return path_order(*a, *b); });
  }

  // lower_bound stops at the first entry not less than the path, which is the first record of a
  // run of equal paths; the comparison after it rules out a mere neighbour. Null when the path has
  // no record.
  const OrganizeFile* find(std::string_view path) const {
    auto less = [](const OrganizeFile& file, std::string_view text) { return kit::path_less(file.path, text); };
    if (order_.empty()) {
      auto it = std::lower_bound(files_.begin(), files_.end(), path, less);
      return it != files_.end() && kit::compare_paths(it->path, path) == 0 ? &*it : nullptr;
    }
    auto it = std::lower_bound(order_.begin(), order_.end(), path,
                               [&](const OrganizeFile* file, std::string_view text) { return less(*file, text); });
    return it != order_.end() && kit::compare_paths((*it)->path, path) == 0 ? *it : nullptr;
  }

 private:
  std::span<const OrganizeFile> files_;
  std::vector<const OrganizeFile*> order_;
};

// "/Photos/2024/" becomes "Photos/2024" and "///" becomes empty. The result is a view into the
// argument.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

PlannedAction move_action(std::size_t k, const StructureMoveSeed& seed, const fs::path& target) {
  PlannedAction a;
  // k is the seed's index, so two seeds on the same source still get different identifiers, and
  // the numbers have gaps where seeds were abstained from.
  a.action_id = fmt::format("structure-move:{}:{}", k, seed.source);
  a.action_type = ActionType::Move;
  a.source_path = seed.source;
  a.target_path = target;
  a.inverse = InverseAction{ActionType::Move, target, fs::path(seed.source)};
  a.confidence = seed.confidence;
  // Names the folder that was asked for, not the final target, whose file name may differ.
  a.rationale = fmt::format("{}: {} → {} ({})", seed.label, seed.source, seed.destination,
                            seed.category);
  a.risk_level = RiskLevel::Medium;
  // Holds for approved suggestions too, not just for review items.
  a.requires_approval = true;
  a.filesystem_compatible = true;
  a.preconditions = {"source_exists", "target_parent_writable"};
  a.category = seed.category;
  return a;
}

// Mostly references to locals of the generating call, so it must not outlive that call. A source
// in sacred_paths fails the plan, while protected_paths serves the test for folders that hold
// something protected. One value of now lets the stale scores of a plan share the same instant.
struct ActionContext {
  const fs::path& destination_root;
  const PathTextSet* sacred_paths;
  const PathTextSet& protected_paths;  // given sacred paths and protected file nodes
  const FirstFileByPath& nodes;
  kit::Timestamp now;
};

// The action of seed k; nothing when it is abstained from, an error when the
// whole plan must fail.
std::expected<std::optional<PlannedAction>, PlanError> action_for(
    std::size_t k, const StructureMoveSeed& seed, const ActionContext& ctx,
    plan_targets::ClaimedSet& claimed, Run& run) {
  const std::string& source = seed.source;
  // Comes before the abstentions, so that a protected source fails the plan instead of being
  // quietly counted as skipped.
  if (ctx.sacred_paths && ctx.sacred_paths->contains(source)) {
    return std::unexpected(PlanError::sacred_file(source));
  }
  const std::optional<std::string_view> name = kit::path_file_name(source);
  if (!name) {
    return std::unexpected(
        PlanError::validation(fmt::format("suggestion path has no file name: {}", source)));
  }
  auto abstain = [&]() -> std::optional<PlannedAction> {
    ++run.skipped;
    return std::nullopt;
  };
  // A relative source would depend on where the plan is executed from.
  if (!source.starts_with('/')) return abstain();
  // A directory moves with everything below it, protected files included.
  if (holds_path_below(ctx.protected_paths, source)) return abstain();
  // Execution moves regular files only and refuses a whole plan holding
  // anything else: a folder (a project's), a link or a special file there
  // now stays where it is. A source gone from the disk is still planned.
  if (struct stat st {}; ::lstat(source.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return abstain();
  // Empty after trimming means the destination root itself, which needs no folder check.
  const std::string_view folder_text = trim_slashes(seed.destination);
  if (!folder_text.empty() &&
      !policy::structure_profile::validate_structure_folder_path("destination", folder_text)) {
    return abstain();
  }
  const fs::path folder = folder_text.empty()
                              ? ctx.destination_root
                              : fs::path(kit::path_join(ctx.destination_root.native(), folder_text));
  // A file already where its rule puts it is in place: its own name there
  // is not a collision to number around.
  if (kit::compare_paths(kit::path_join(folder.native(), *name), source) == 0) return abstain();
  // claimed is shared by the seeds of the plan, so that two files of the same name bound for one
  // folder do not end up with one target.
  const std::optional<fs::path> target =
      plan_targets::unique_move_target(folder, fs::path(std::string(*name)), k, claimed);
  if (!target) return abstain();
  // The name chosen can differ from the file's own, so the earlier test on the plain name does not
  // cover this one.
  if (kit::compare_paths(target->native(), source) == 0) return abstain();
  // The part below the destination root must stay below it, and a folder
  // cannot move into itself.
  const std::optional<std::string> below =
      kit::path_strip_prefix(target->native(), ctx.destination_root.native());
  // Under root /lib the target /lib/Photos/a.jpg leaves "Photos/a.jpg" and passes. Source
  // /lib/Photos with destination "Photos/old" gives /lib/Photos/old/Photos, which lies inside its
  // own source and is abstained from.
  if (!below || below->empty() || kit::has_parent_component(*below) ||
      kit::path_starts_with(target->native(), source)) {
    return abstain();
  }
  PlannedAction action = move_action(k, seed, *target);
  action.source_allocated_bytes = allocated_bytes(source);
  // A source without a file record is still planned, just without a stale score.
  if (const OrganizeFile* file = ctx.nodes.find(source)) {
    action.stale_score = scan::stalescore::assess_stale_figures(organize::stale_view(*file), ctx.now).score;
  }
  return action;
}

// The order of the tests matters. The mode flags can be set although no action came out, and both
// are set when a soft pack that found nothing was followed by a review sample.
std::string_view bundle_id_for(const ActionPlan& plan, const Run& run) {
  if (plan.actions.empty()) return kStructureEmptyBundleId;
  if (run.review_sample) return kStructureReviewSampleBundleId;
  if (run.soft_pack) return kStructureSoftPackBundleId;
  return kStructureBundleId;
}

// A relative root is joined to the current folder as text; the folder need not exist.
std::expected<fs::path, PlanError> absolute_root(const fs::path& root) {
  if (root.is_absolute()) return root;
  std::error_code error;
  fs::path absolute = fs::absolute(root, error);
  if (error) {
    return std::unexpected(PlanError::validation(fmt::format(
        "destination root {} cannot be made absolute: {}", root.native(), error.message())));
  }
  return absolute;
}

}  // namespace

std::expected<ActionPlan, PlanError> generate_structure_plan_with_nodes(
    const organize::OrganizationPlan& organisation, std::span<const OrganizeFile> files,
    const fs::path& destination_root, const fs::path& plan_root, std::string volume_id,
    bool include_review, const PathTextSet* sacred_paths, const policy::StructureProfile* profile) {
  const std::string root_text = kit::utf8_lossy(plan_root.native());
  Run run;
  structure_apply(organisation, include_review, run);
  // The modes are chosen by seeds, not by finished actions: when action_for abstains from the
  // seeds of one mode, the next mode is not tried and the plan stays empty.
  if (!files.empty() && run.seeds.empty()) {
    soft_type_pack(files, plan_root.native(), sacred_paths, profile, run);
  }
  // With include_review, structure_apply has already taken the review suggestions, so none would
  // be left to sample.
  if (!include_review && run.seeds.empty()) review_sample(organisation, root_text, run);

  // A copy, since the sacred file records are added to it while the caller's set stays as it was.
  PathTextSet protected_paths = sacred_paths ? *sacred_paths : PathTextSet{};
  for (const OrganizeFile& node : files) {
    if (node.is_sacred) protected_paths.insert(std::string(node.path));
  }
  const FirstFileByPath nodes(files);
  VD_TRY_ASSIGN(const auto root, absolute_root(destination_root));
  // An empty set is passed as null, so action_for skips the lookup.
  const ActionContext ctx{root, sacred_paths && !sacred_paths->empty() ? sacred_paths : nullptr,
                          protected_paths, nodes, kit::now_utc()};

  ActionPlan plan;
  plan_targets::ClaimedSet claimed;
  // The sample moves the plan holds: a sampled suggestion abstained from
  // (its file gone, no free target) is no sample move.
  std::uint64_t sample_moves = 0;
  for (std::size_t k = 0; k < run.seeds.size(); ++k) {
    // One error ends the call and discards the actions built so far; an abstention only moves on
    // to the next seed.
    VD_TRY_ASSIGN(auto action, action_for(k, run.seeds[k], ctx, claimed, run));
    if (!action) continue;
    if (run.seeds[k].label == kReviewSampleLabel) ++sample_moves;
    plan.actions.push_back(std::move(*action));
  }

  // The seal gives the checksum, and fails with the error of an action
  // whose canonical text cannot be written.
  std::optional<ReviewSampling> sampling;
  // With 50 review suggestions, 30 sampled and 2 of those abstained from, this records 28 of 50.
  if (run.review_sample) sampling = ReviewSampling{sample_moves, run.review_total};
  // Must be worked out before the plan is moved away below, as it looks at the plan's actions.
  std::string bundle_id(bundle_id_for(plan, run));
  return finish_plan(std::move(plan), {.run_id = organisation.run_id,
                                       .bundle_id = std::move(bundle_id),
                                       .volume_root = plan_root,
                                       .volume_id = std::move(volume_id),
                                       .action_type = ActionType::Move,
                                       .risk = RiskLevel::Medium,
                                       .sacred_nodes_protected = organisation.blocked_sacred.size(),
                                       .abstentions = run.not_taken + run.skipped,
                                       .review_sampling = sampling});
}

std::expected<ActionPlan, PlanError> generate_structure_plan_with_nodes(
    const organize::OrganizationPlan& organisation, std::span<const graph::FileNode> files,
    const fs::path& destination_root, const fs::path& plan_root, std::string volume_id,
    bool include_review, const PathTextSet* sacred_paths, const policy::StructureProfile* profile) {
  // A named local, because the span passed on refers to its records and must stay valid for the
  // whole call.
  const organize::OrganizeFiles compact = organize::OrganizeFiles::of(files);
  return generate_structure_plan_with_nodes(organisation, compact.files(), destination_root, plan_root,
                                            std::move(volume_id), include_review, sacred_paths, profile);
}

}  // namespace plan::planner
