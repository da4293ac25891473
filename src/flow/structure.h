// The structure workflows: suggest (the organisation suggestions, the
// structure document under two names, three export packets and a receipt
// listing the six other files with their digests, written into a fresh
// suggestion directory) and structure-plan (a sealed plan of Move actions
// into the chosen style). Both read the graph of a scanned tree in path
// order, so a fresh scan of the same tree gives the same digests and plan
// checksum; neither touches a file of the scanned tree. Every file goes
// through the durable writer.
//
// Thread rules: main thread only.
#pragma once

#include <expected>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "graph/store.h"
#include "plan/action_plan.h"
#include "policy/structure_profile.h"

namespace flow {

// The structure options as given: a template file wins over a style; the
// prompt adjusts either.
struct StructureChoice {
  std::optional<std::string> template_path;
  std::optional<std::string> style;
  std::optional<std::string> prompt;
};

struct ResolvedProfile {
  policy::StructureProfile profile;
  std::optional<std::string> overlay_notes;  // what the prompt changed, for the operator
};

// The profile of the template (loaded from its file, the prompt overlaid),
// or else the style resolved with the prompt. Errors: "structure template
// does not exist: {path}", the loader's and the resolver's own texts.
std::expected<ResolvedProfile, std::string> resolve_structure_profile(const StructureChoice& choice);

struct SuggestRequest {
  // As typed; resolved by the file system when it can be, refused ("TARGET_ROOT
  // {root} cannot be resolved: ...") when the system cannot resolve it.
  std::string target_root;
  std::string db_path;
  std::string output_dir;
  std::string scan_mode = "unknown";
  bool dry_run = false;  // make everything, write nothing
  policy::StructureProfile profile;
  bool profile_from_template = false;
};

struct SuggestOutcome {
  std::string run_id;
  std::string dir;          // the suggestion directory (to be) written
  std::string document;     // the structure document of a dry run (empty once written)
  std::string counts;       // "{n} suggestions, {n} cleanup, …"
  std::string receipt_path;       // empty on a dry run
  std::string structure_md_path;  // empty on a dry run
};

std::expected<SuggestOutcome, std::string> suggest(const SuggestRequest& request);

struct StructurePlanRequest {
  std::string db_path;
  std::string destination_root;  // as typed; the plan holds it made absolute
  std::string output_path;
  bool include_review = false;
  policy::StructureProfile profile;
};

struct StructurePlanOutcome {
  plan::ActionPlan plan;
  std::optional<std::string> acknowledgement;  // what execute will demand
  std::optional<std::string> nothing_to_move;  // for a plan without actions: why
};

// Errors: the graph's and the planner's texts, and "--destination-root {dir}
// does not hold the scanned files (…)" when a scanned file lies outside the
// destination root (execution would refuse every such move).
std::expected<StructurePlanOutcome, std::string> structure_plan(const StructurePlanRequest& request);

// The file nodes of the graph's exact-duplicate groups other than the copy
// each keeps: what removing the copies would give back. Empty when the
// graph holds no such groups (no full scan made it).
std::expected<std::unordered_set<std::string>, std::string> duplicate_copies(const graph::GraphStore& store);

// Adds to `total` what moving away and purging the copies among `chunk`
// frees, the one rule of suggest's and the census's estimate: a protected
// copy never moves, another frees its blocks unless another hard link
// keeps them. Called on each chunk as the listing passes.
void add_freed_copies(std::span<const graph::FileNode> chunk, const std::unordered_set<std::string>& copies,
                      std::uint64_t& total);

}  // namespace flow
