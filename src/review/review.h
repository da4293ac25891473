// Review findings: the queue of questions the graph puts to the operator
// before anything moves (duplicate sets, and single files that look like
// migration leftovers or backups), and the recording of the operator's
// answers as decisions in the graph store. Recording never touches a file.
//
// Thread rules: plain values and free functions; the store calls follow the
// store's own rules.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/store.h"
#include "graph/user_decision.h"
#include "kit/time.h"
#include "plan/action_plan.h"
#include "plan/quarantine_plan.h"

namespace review {

using graph::Decision;
using graph::ReviewFindingKind;

// "Exact Duplicate", "Perceptual Duplicate", "Migration Artifact", "Backup Artifact".
std::string_view display_name(ReviewFindingKind kind);
// "exact_duplicate", ... as used in review identifiers.
std::string_view identifier_name(ReviewFindingKind kind);
// The question put to the operator for a finding of this kind.
std::string_view question(ReviewFindingKind kind);

// One classification offered as an explanation of a single-file finding.
struct Hypothesis {
  graph::Classification classification = graph::Classification::Unknown;
  double confidence = 0.0;
  std::vector<graph::EvidenceAtom> evidence;

  bool operator==(const Hypothesis&) const = default;
};

struct ReviewFinding {
  std::string review_id;   // "cluster:{kind id}:{cluster id}" or "file:{kind id}:{node id}"
  std::string subject;     // "volume:{volume id}"
  std::string subject_id;  // the cluster's or the node's id
  std::vector<Hypothesis> hypotheses;
  std::string question;
  std::string bundle_id;
  std::vector<plan::PlannedAction> planned_actions;
  kit::Timestamp created_at{};
  plan::RiskLevel risk_level = plan::RiskLevel::Low;
  std::vector<std::filesystem::path> paths;
  std::vector<std::filesystem::path> paths_affected;  // what a Delete would quarantine
  // Of a look-alike group: the members joined to it only through others,
  // farther from the canonical copy than the group's threshold. Shown as
  // related, never offered: a Delete leaves them where they are.
  std::vector<std::filesystem::path> related_paths;
  // The members a planner protects (the canonical one too, when it is):
  // kept whatever is decided, never among paths_affected.
  std::vector<std::filesystem::path> protected_paths;
  std::optional<std::filesystem::path> canonical_path;
  std::uint64_t recoverable_bytes = 0;
  bool contains_sacred = false;
  ReviewFindingKind kind = ReviewFindingKind::ExactDuplicate;
};

struct ReviewError {
  enum class Kind { Store, InconsistentData };
  Kind kind = Kind::Store;
  std::string text;

  // "store: {}" or "inconsistent review data: {}".
  std::string display() const;
};

// The walking order of clusters: type rank, then most members, then highest
// confidence, then id bytes.
std::strong_ordering cluster_sort_key(const graph::ClusterNode& a, const graph::ClusterNode& b);

// The pending findings, in review order. Reads the store, writes nothing.
std::expected<std::vector<ReviewFinding>, ReviewError> build_review_findings(
    const graph::GraphStore& store, std::string_view bundle_id);

// Stores the answer for the finding (replacing an earlier one) and returns it.
std::expected<graph::UserDecision, ReviewError> record_decision(const graph::GraphStore& store,
                                                                const ReviewFinding& finding,
                                                                Decision decision,
                                                                std::optional<std::string> notes);

// The quarantine plan of the store's Delete decisions, with the pending
// findings (base bundle) among its review items.
std::expected<plan::ActionPlan, plan::PlanError> generate_quarantine_plan(
    const graph::GraphStore& store, const std::filesystem::path& quarantine);

}  // namespace review
