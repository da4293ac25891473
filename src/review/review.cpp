/*
 * Turns the clusters, file nodes and stored decisions of the graph store into an ordered queue of
 * findings, and writes the operator's answers back as decisions. A build first gathers duplicate
 * clusters and the nodes it needs, then settles which nodes are protected, and only then makes
 * findings, because both kinds of finding depend on that flag. Duplicate sets go first and note
 * their members as covered, so that an artifact inside a set is not asked about a second time on
 * its own. The review id ties the two directions together: it is derived from kind and subject,
 * stored with the answer, and looked up at the next build.
 */
#include "review/review.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>

#include "kit/byte_size.h"
#include "kit/path_text.h"
#include "policy/protected_paths.h"

namespace review {

namespace {

// The identifier becomes part of every review id, and stored answers are found by that id.
// Changing an identifier would make findings already answered under the old one pending again.
struct KindText {
  std::string_view display;
  std::string_view identifier;
  std::string_view question;
};

constexpr std::array<KindText, 4> kKinds = {{
    {"Exact Duplicate", "exact_duplicate",
     "Which copy should remain canonical, and should the redundant copies move to quarantine?"},
    {"Perceptual Duplicate", "perceptual_duplicate",
     "Are these visually similar files interchangeable enough to quarantine the non-canonical copies?"},
    {"Migration Artifact", "migration_artifact",
     "Does this migration artifact still belong in active storage, or should it move to quarantine?"},
    {"Backup Artifact", "backup_artifact",
     "Should this backup snapshot remain in place, or is it safe to quarantine after review?"},
}};

// The enumerator's value is the row number, so the rows of kKinds must stay in the order of
// ReviewFindingKind, and a new kind needs a row of its own.
const KindText& text_of(ReviewFindingKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

int type_rank(graph::ClusterType type) {
  using T = graph::ClusterType;
  switch (type) {
    case T::ExactDuplicate: return 0;
    case T::PerceptualDuplicate: return 1;
    case T::MigrationFamily: return 2;
    case T::BackupFamily: return 3;
    case T::SemanticDuplicate: return 4;
    case T::ProjectFamily: return 5;
    case T::TemporalGroup: return 6;
    case T::AudioByBpm: return 7;
    case T::AudioByKey: return 8;
    case T::AudioByGenre: return 9;
  }
  // Reached only by a value that is none of the enumerators above; it ranks after all of them.
  return 10;
}

bool path_before(const std::filesystem::path& a, const std::filesystem::path& b) {
  return kit::path_less(a.native(), b.native());
}

ReviewError store_error(const graph::StoreError& e) { return {ReviewError::Kind::Store, e.message()}; }

// A review with no stored answer and one answered Skip both count as undecided, so a skipped
// finding comes back at the next build while Keep and Delete take it out of the queue.
bool decided(const std::map<std::string, Decision>& decisions, const std::string& review_id) {
  auto it = decisions.find(review_id);
  return it != decisions.end() && it->second != Decision::Skip;
}

plan::PlannedAction quarantine_proposal(std::string action_id, const std::filesystem::path& source,
                                        double confidence, std::vector<std::string> evidence_refs,
                                        std::string rationale, plan::RiskLevel risk) {
  plan::PlannedAction a;
  a.action_id = std::move(action_id);
  a.action_type = plan::ActionType::Quarantine;
  a.source_path = source;
  a.confidence = confidence;
  a.evidence_refs = std::move(evidence_refs);
  a.rationale = std::move(rationale);
  a.risk_level = risk;
  a.requires_approval = true;
  a.filesystem_compatible = true;
  a.preconditions = {"source_exists"};
  return a;
}

// A finding for a duplicate set, or an error when a member is unknown; no
// finding (and no error) for a set of fewer than two members.
std::expected<std::optional<ReviewFinding>, ReviewError> cluster_finding(
    const graph::ClusterNode& cluster, const std::map<std::string, const graph::FileNode*>& nodes,
    std::set<std::string>& covered, std::string_view bundle_id, kit::Timestamp now) {
  std::vector<const graph::FileNode*> members;
  for (const graph::NodeId& id : cluster.members) {
    auto it = nodes.find(id);
    // Ids are resolved before the size check below, so even a set of one member fails when its
    // node was not kept.
    if (it == nodes.end()) {
      return std::unexpected(ReviewError{ReviewError::Kind::InconsistentData,
                                         fmt::format("cluster {} references missing file node {}", cluster.id, id)});
    }
    members.push_back(it->second);
  }
  // Path order makes the result independent of the order in which the cluster lists its members:
  // it fixes the order of the shown paths, the numbering of the planned actions and which member
  // gives the volume.
  std::stable_sort(members.begin(), members.end(),
                   [](const graph::FileNode* a, const graph::FileNode* b) { return path_before(a->path, b->path); });
  // Leaving before the members are marked as covered lets an artifact in such a small set still
  // get a finding of its own.
  if (members.size() < 2) return std::optional<ReviewFinding>{};
  // Marked before it is known whether a finding results. Members of a set that is fully protected,
  // or that the operator has already answered, therefore do not come back as single files.
  for (const graph::FileNode* m : members) covered.insert(m->id);

  ReviewFinding f;
  f.kind = cluster.cluster_type == graph::ClusterType::ExactDuplicate ? ReviewFindingKind::ExactDuplicate
                                                                       : ReviewFindingKind::PerceptualDuplicate;
  // Built only from the kind and the cluster id, so the same cluster gets the same id in each
  // build and its stored answer is found again.
  f.review_id = fmt::format("cluster:{}:{}", identifier_name(f.kind), cluster.id);
  f.subject = fmt::format("volume:{}", members.front()->volume_id);
  f.subject_id = cluster.id;
  f.question = std::string(question(f.kind));
  f.bundle_id = std::string(bundle_id);
  f.created_at = now;
  f.contains_sacred = cluster.contains_sacred;
  // One protected member, by the cluster's flag or by its own, raises the whole set to High.
  // Without one, an exact set is Low and a perceptual set Medium, as its files are alike but not
  // known to be equal.
  const bool any_sacred = cluster.contains_sacred ||
                          std::any_of(members.begin(), members.end(), [](const auto* m) { return m->is_sacred; });
  f.risk_level = any_sacred ? plan::RiskLevel::High
                 : f.kind == ReviewFindingKind::ExactDuplicate ? plan::RiskLevel::Low
                                                               : plan::RiskLevel::Medium;
  // A look-alike group is joined by chains of links: only the members
  // within its threshold of the canonical copy are the copy's look-alikes.
  const graph::FileNode* canonical = nullptr;
  // Stays null when the cluster names no canonical copy or names one that is not among the
  // members; related_only then holds nothing back.
  for (const graph::FileNode* m : members) {
    if (cluster.canonical && *cluster.canonical == m->id) canonical = m;
  }
  // For example, with a threshold of 6 and A canonical, B at distance 4 from A is a copy. C, at 4
  // from B but 8 from A, is in the group only through B and counts as related. Exact sets skip the
  // test.
  auto related_only = [&](const graph::FileNode& m) {
    if (f.kind != ReviewFindingKind::PerceptualDuplicate || !canonical) return false;
    return !graph::perceptually_within(m.perceptual_hash, canonical->perceptual_hash,
                                       graph::decision_threshold(cluster));
  };
  std::size_t counter = 0;
  for (const graph::FileNode* m : members) {
    // Filled before any of the exits below, so paths lists the whole set, while the other lists
    // hold only the part each member falls into.
    f.paths.push_back(m->path);
    // A protected member is kept whatever is decided: never a copy to put
    // aside.
    if (m->is_sacred) f.protected_paths.push_back(m->path);
    // The canonical test comes after the protected list is filled and before the protected exit,
    // so a canonical copy that is protected appears both as canonical_path and in protected_paths.
    if (cluster.canonical && *cluster.canonical == m->id) {
      f.canonical_path = m->path;
      continue;
    }
    if (m->is_sacred) continue;
    if (related_only(*m)) {
      f.related_paths.push_back(m->path);
      continue;
    }
    // With no canonical copy there is nothing to measure the others against: paths_affected stays
    // empty and the bytes stay 0, and the dialogue refuses Delete on an empty paths_affected. The
    // planned actions are still listed.
    if (cluster.canonical) {
      f.paths_affected.push_back(m->path);
      // What putting the copy aside frees (0 while another hard link keeps it).
      f.recoverable_bytes += kit::bytes_freed_by_moving_away(m->path.native(), m->size, m->allocated_size);
    }
    // The counter moves only for members that are proposed. With members a (canonical), b, c
    // (protected) and d, b gets number 0 and d gets number 1.
    f.planned_actions.push_back(quarantine_proposal(fmt::format("planned:{}:{}", cluster.id, counter++), m->path,
                                                    cluster.confidence, {cluster.id, m->id}, cluster.rationale,
                                                    f.risk_level));
  }
  // Every copy the set names is protected: there is nothing to decide.
  if (cluster.canonical && f.paths_affected.empty()) return std::optional<ReviewFinding>{};
  return std::optional<ReviewFinding>{std::move(f)};
}

// What the question of a single file adds when no other copy of it is known.
constexpr std::string_view kOnlyCopy = " (no other copy is known: d moves the only copy to quarantine)";

// `other_copy_known`: the file is a member of an exact duplicate group.
ReviewFinding file_finding(const graph::FileNode& node, std::string_view bundle_id, kit::Timestamp now,
                           bool other_copy_known) {
  // Dereferenced without a check: the caller must pass only nodes for which is_artifact holds.
  // That also limits the classification to the two values told apart below.
  const graph::NodeAssessment& a = *node.assessment;
  ReviewFinding f;
  f.kind = a.classification == graph::Classification::BackupSnapshot ? ReviewFindingKind::BackupArtifact
                                                                      : ReviewFindingKind::MigrationArtifact;
  f.review_id = fmt::format("file:{}:{}", identifier_name(f.kind), node.id);
  f.subject = fmt::format("volume:{}", node.volume_id);
  f.subject_id = node.id;
  f.hypotheses.push_back({a.classification, a.classification_confidence, a.evidence});
  f.question = std::string(question(f.kind));
  if (!other_copy_known) f.question += kOnlyCopy;
  f.bundle_id = std::string(bundle_id);
  f.created_at = now;
  f.risk_level = node.is_sacred ? plan::RiskLevel::High : plan::RiskLevel::Medium;
  f.paths = {node.path};
  // The file itself is the one affected path, so Delete can be chosen here although no canonical
  // path is set.
  f.paths_affected = {node.path};
  f.recoverable_bytes = kit::bytes_freed_by_moving_away(node.path.native(), node.size, node.allocated_size);
  f.contains_sacred = node.is_sacred;
  std::string rationale = a.rationale.value_or(
      fmt::format("{} requires human review before any action", display_name(f.kind)));
  f.planned_actions.push_back(quarantine_proposal(fmt::format("planned:{}:{}", identifier_name(f.kind), node.id),
                                                  node.path, a.classification_confidence, {node.id},
                                                  std::move(rationale), f.risk_level));
  return f;
}

// The test for an assessment comes first, as a node may have none. The reduced copies kept for
// cluster members carry no assessment and so are not taken for artifacts.
bool is_artifact(const graph::FileNode& node) {
  return node.assessment && (node.assessment->classification == graph::Classification::MigrationArtifact ||
                             node.assessment->classification == graph::Classification::BackupSnapshot);
}

}  // namespace

std::string_view display_name(ReviewFindingKind kind) { return text_of(kind).display; }
std::string_view identifier_name(ReviewFindingKind kind) { return text_of(kind).identifier; }
std::string_view question(ReviewFindingKind kind) { return text_of(kind).question; }

std::string ReviewError::display() const {
  return kind == Kind::Store ? fmt::format("store: {}", text) : fmt::format("inconsistent review data: {}", text);
}

// Operands are swapped for member count and confidence, which makes those two descending. An exact
// set of 2 precedes a perceptual set of 50, since type decides first; of two exact sets, one with
// 5 members precedes one with 3. std::strong_order gives the floating-point confidences a total
// order, NaN included, as std::sort needs from its comparison.
std::strong_ordering cluster_sort_key(const graph::ClusterNode& a, const graph::ClusterNode& b) {
  if (auto c = type_rank(a.cluster_type) <=> type_rank(b.cluster_type); c != 0) return c;
  if (auto c = b.members.size() <=> a.members.size(); c != 0) return c;
  if (auto c = std::strong_order(b.confidence, a.confidence); c != 0) return c;
  return a.id <=> b.id;
}

std::expected<std::vector<ReviewFinding>, ReviewError> build_review_findings(const graph::GraphStore& store,
                                                                             std::string_view bundle_id) {
  auto listed = store.list_cluster_views();
  if (!listed) return std::unexpected(store_error(listed.error()));
  // Only the duplicate clusters are read, so only their member ids are
  // made texts (a temporal cluster may hold every file of the tree).
  std::vector<graph::ClusterNode> clusters;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const graph::ClusterNode& cluster = listed->clusters()[i];
    if (cluster.cluster_type != graph::ClusterType::ExactDuplicate &&
        cluster.cluster_type != graph::ClusterType::PerceptualDuplicate) {
      continue;
    }
    // members(i) holds the member ids of clusters()[i], so both must be read with the same index.
    graph::ClusterNode& kept = clusters.emplace_back(cluster);
    kept.members.assign(listed->members(i).begin(), listed->members(i).end());
  }
  // The listing goes chunk by chunk; of the nodes only the members of the
  // duplicate clusters (their placement facts: id, path, size, volume,
  // protected flag, perceptual hash) and the artifacts (whole) are kept.
  std::set<std::string> member_ids;
  // Ids from exact sets only: being in a perceptual set does not show that another copy of the
  // file exists.
  std::set<std::string> exact_member_ids;  // files of which another copy is known
  for (const graph::ClusterNode& cluster : clusters) {
    member_ids.insert(cluster.members.begin(), cluster.members.end());
    if (cluster.cluster_type == graph::ClusterType::ExactDuplicate) {
      exact_member_ids.insert(cluster.members.begin(), cluster.members.end());
    }
  }
  std::map<std::string, graph::FileNode> kept;
  auto visited = store.visit_file_nodes([&](std::span<graph::FileNode> chunk) {
    for (graph::FileNode& n : chunk) {
      if (is_artifact(n)) {
        // The id is copied before the node is moved, since the map needs it as the key and the
        // stored node needs it as a field.
        std::string id = n.id;
        // An artifact is kept whole even when it is also a cluster member, because file_finding
        // reads its assessment. This test must therefore come before the member test.
        kept.insert_or_assign(std::move(id), std::move(n));
      } else if (member_ids.contains(n.id)) {
        graph::FileNode facts;
        facts.id = n.id;
        facts.path = std::move(n.path);
        facts.size = n.size;
        facts.volume_id = std::move(n.volume_id);
        facts.is_sacred = n.is_sacred;
        facts.perceptual_hash = std::move(n.perceptual_hash);
        kept.insert_or_assign(std::move(n.id), std::move(facts));
      }
    }
  });
  if (!visited) return std::unexpected(store_error(visited.error()));
  // What the quarantine plan refuses as protected, judged as it judges it
  // (the scan's flag, then the planners' protected folders as they are
  // now), is never offered to be put aside.
  policy::ProtectedPaths protection = policy::protected_paths();
  // The flag is only ever raised here, so a file the scan marked stays protected even if no
  // protected folder holds it now. This has to run before any finding is made: cluster_finding and
  // the choice of single files both read the flag.
  for (auto& [id, n] : kept) {
    if (!n.is_sacred) n.is_sacred = policy::is_protected_path(protection, n.path.native(), policy::PathKind::File);
  }
  auto decisions = store.list_user_decisions();
  if (!decisions) return std::unexpected(store_error(decisions.error()));

  std::map<std::string, Decision> decision_by_review;
  // When several decisions carry the same review id, the last one listed counts.
  for (const graph::UserDecision& d : *decisions) decision_by_review[d.review_id] = d.decision;
  std::map<std::string, const graph::FileNode*> node_by_id;
  // These pointers refer to nodes inside kept. Nothing may be erased from that map while findings
  // are being built.
  for (const auto& [id, n] : kept) node_by_id[id] = &n;

  // Taken once, so all findings of one build carry the same creation time.
  const kit::Timestamp now = kit::now_utc();
  std::set<std::string> covered;
  std::vector<ReviewFinding> findings;

  std::sort(clusters.begin(), clusters.end(), [](const auto& a, const auto& b) { return cluster_sort_key(a, b) < 0; });
  for (const graph::ClusterNode& cluster : clusters) {
    if (cluster.members.empty()) continue;
    auto finding = cluster_finding(cluster, node_by_id, covered, bundle_id, now);
    // One set with an unresolved member fails the whole build; no partial queue is returned.
    if (!finding) return std::unexpected(finding.error());
    // The outer value says that no error occurred, the inner one whether there is a finding at
    // all. Only then is the review id looked up among the answers.
    if (*finding && !decided(decision_by_review, (*finding)->review_id)) findings.push_back(std::move(**finding));
  }

  std::vector<const graph::FileNode*> singles;
  for (const auto& [id, n] : kept) {
    // Protected artifacts get no question of their own, so the findings made below have Medium
    // risk.
    if (!covered.contains(n.id) && is_artifact(n) && !n.is_sacred) singles.push_back(&n);
  }
  std::sort(singles.begin(), singles.end(), [](const graph::FileNode* a, const graph::FileNode* b) {
    if (a->size != b->size) return a->size > b->size;
    if (auto c = kit::compare_paths(a->path.native(), b->path.native()); c != 0) return c < 0;
    return a->id < b->id;
  });
  for (const graph::FileNode* n : singles) {
    ReviewFinding f = file_finding(*n, bundle_id, now, exact_member_ids.contains(n->id));
    if (!decided(decision_by_review, f.review_id)) findings.push_back(std::move(f));
  }

  // This decides the final order across sets and single files: by kind, then most recoverable
  // bytes, then review id. Of two exact sets freeing 4 MB and 9 MB, the second is asked first, and
  // both come before any perceptual set.
  std::stable_sort(findings.begin(), findings.end(), [](const ReviewFinding& a, const ReviewFinding& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.recoverable_bytes != b.recoverable_bytes) return a.recoverable_bytes > b.recoverable_bytes;
    return a.review_id < b.review_id;
  });
  return findings;
}

std::expected<graph::UserDecision, ReviewError> record_decision(const graph::GraphStore& store,
                                                                const ReviewFinding& finding, Decision decision,
                                                                std::optional<std::string> notes) {
  graph::UserDecision d;
  // Derived from the review id alone, so a second answer to the same finding carries the same
  // decision id as the first.
  d.id = fmt::format("decision:{}", finding.review_id);
  d.review_id = finding.review_id;
  d.subject_id = finding.subject_id;
  d.subject_kind = finding.kind;
  d.decision = decision;
  // The decision records the paths as they stood in the finding the operator saw, not as a later
  // build might list them.
  d.paths_affected = finding.paths_affected;
  d.canonical_path = finding.canonical_path;
  d.decided_at = kit::now_utc();
  d.notes = std::move(notes);
  if (auto put = store.put_user_decision(d); !put) return std::unexpected(store_error(put.error()));
  return d;
}

std::expected<plan::ActionPlan, plan::PlanError> generate_quarantine_plan(const graph::GraphStore& store,
                                                                          const std::filesystem::path& quarantine) {
  // Handed to the planner as a callable instead of being run here. It holds the store by
  // reference, so it must not be used after the store is gone. Both kinds of review error reach
  // the planner as a store error, with the text from display() telling them apart.
  auto pending = [&store]() -> std::expected<std::vector<std::string>, plan::PlanError> {
    auto findings = build_review_findings(store, plan::planner::kUserReviewBundleId);
    if (!findings) return std::unexpected(plan::PlanError::store(findings.error().display()));
    std::vector<std::string> ids;
    for (const ReviewFinding& f : *findings) ids.push_back(f.review_id);
    return ids;
  };
  return plan::planner::generate_plan(store, quarantine, pending);
}

}  // namespace review
