// The organisation plan: the advisory result of `suggest`. For every scanned
// file and directory it says where it could go, what stays, what may be
// cleaned up, what a human must look at, what is protected and what could
// not be classified, with an advisory folder tree, totals, decision-source
// counts and caveats. Nothing on disk is ever changed from it directly: the
// structure plan turns its suggestions into a separately sealed action plan.
//
// The record is only built in memory and written out (organize_json.h); it
// has no reader. Plain values; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/assessment.h"
#include "kit/time.h"

namespace plan::organize {

// How far a suggestion may go without further review. Ordered; written as
// "none", "review", "approve", "blocked".
enum class ActionEligibility { None, Review, Approve, Blocked };

inline constexpr std::array<std::string_view, 4> kActionEligibilityNames = {"none", "review",
                                                                            "approve", "blocked"};

std::string_view eligibility_name(ActionEligibility eligibility);

// The stronger of two eligibilities: blocked over review over approve over
// none.
ActionEligibility combine_eligibility(ActionEligibility a, ActionEligibility b);

struct Suggestion {
  std::string path;
  // Slash-separated location under the target root, beginning with "/".
  std::string suggested_location;
  // Classification display words, or a file category for soft type pack
  // suggestions.
  std::string classification;
  double confidence = 0.0;
  std::vector<graph::EvidenceAtom> evidence;
  ActionEligibility action_eligibility = ActionEligibility::None;
  std::optional<std::string> blocked_reason;  // written as null when absent

  bool operator==(const Suggestion&) const = default;
};

// An item a human must inspect (not the review subsystem's ReviewItem).
struct ReviewItem {
  std::string path;
  std::uint64_t bytes = 0;
  std::string classification;
  std::string reason;
  std::vector<graph::EvidenceAtom> evidence;

  bool operator==(const ReviewItem&) const = default;
};

struct BlockedItem {
  std::string path;
  std::uint64_t bytes = 0;
  std::string classification;
  std::string blocked_reason;

  bool operator==(const BlockedItem&) const = default;
};

// Reason before classification, unlike PreserveItem and BlockedItem.
struct CleanupItem {
  std::string path;
  std::uint64_t bytes = 0;
  std::string reason;
  std::string classification;

  bool operator==(const CleanupItem&) const = default;
};

struct UnknownItem {
  std::string path;
  std::uint64_t bytes = 0;
  std::string notes;

  bool operator==(const UnknownItem&) const = default;
};

struct PreserveItem {
  std::string path;
  std::uint64_t bytes = 0;
  std::string classification;
  std::string reason;

  bool operator==(const PreserveItem&) const = default;
};

// How many decisions each source made. `model` stays 0: no model takes part.
struct DecisionSources {
  std::uint64_t deterministic = 0;
  std::uint64_t model = 0;
  std::uint64_t sacred_override = 0;
  std::uint64_t working_set_override = 0;
  std::uint64_t unknown_fallback = 0;
  std::uint64_t project_root_rollup = 0;

  bool operator==(const DecisionSources&) const = default;
};

// One advisory folder with the totals of the suggestions placed in or below
// it.
struct StructureFolderPlan {
  std::string path;  // "/" followed by the segments joined with "/"
  std::string display_name;
  std::string purpose;
  std::vector<std::string> classification_scope;  // distinct, first-seen order
  std::uint64_t item_count = 0;
  std::uint64_t byte_count = 0;  // saturating sum
  double confidence = 0.0;       // mean, 0 without items
  std::vector<graph::EvidenceAtom> evidence;       // at most 8
  std::vector<StructureFolderPlan> children;       // by the bytes of their names
  std::vector<std::string> representative_paths;  // at most 5, distinct
  ActionEligibility action_eligibility = ActionEligibility::None;
  std::vector<std::string> caveats;  // distinct

  bool operator==(const StructureFolderPlan&) const = default;
};

struct StructurePlanSummary {
  std::string root_path;
  std::uint64_t total_folders = 0;
  std::uint64_t total_suggested_items = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t review_required_count = 0;
  std::uint64_t blocked_count = 0;

  bool operator==(const StructurePlanSummary&) const = default;
};

struct OrganizationPlan {
  std::string run_id;
  kit::Timestamp created_at{};
  std::string target_root;  // as the caller passed it
  std::vector<StructureFolderPlan> structure_plan;
  StructurePlanSummary structure_summary;
  std::vector<Suggestion> suggested_tree;
  std::vector<CleanupItem> cleanup_candidates;
  std::vector<ReviewItem> review_required;
  std::vector<PreserveItem> preserve_in_place;
  std::vector<BlockedItem> blocked_sacred;
  std::vector<UnknownItem> unknown_items;
  DecisionSources decision_sources;
  std::vector<std::string> caveats;

  bool operator==(const OrganizationPlan&) const = default;
};

}  // namespace plan::organize
