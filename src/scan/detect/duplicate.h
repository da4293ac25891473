// Duplicate detection over file nodes: exact duplicates by stored content
// hash, cheap size candidates and their confirmation by full hashing, and
// perceptual image duplicates. Also the keeper rule and the hard-link
// collapse the stages share. Nothing here writes to the graph store.
//
// Thread rules: every function is called on one thread and shares nothing
// but its arguments; the exact detection shares its loops out on the worker
// pool (find_exact_groups on the arena of its caller) and waits for them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "graph/records.h"
#include "graph/store.h"
#include "scan/detect/digests_ahead.h"
#include "scan/walk/file_record.h"

namespace scan::duplicate {

struct DuplicateStats {
  std::uint64_t nodes_considered = 0;
  std::uint64_t hash_entries = 0;
  std::uint64_t groups = 0;
  std::uint64_t total_files = 0;
  std::uint64_t space_recoverable_bytes = 0;
  std::uint64_t sacred_clusters = 0;
};

struct DuplicateDetectionResult {
  std::vector<graph::ClusterNode> clusters;
  std::vector<graph::Edge> edges;
  DuplicateStats stats;
};

struct CandidateDuplicateGroup {
  std::string strategy;   // "size_extension" or "size_exhaustive"
  std::string extension;  // empty for "size_exhaustive"
  std::vector<std::string> paths;  // relative paths, in input order
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  bool contains_sacred = false;
};

struct CandidateDuplicateStats {
  std::uint64_t groups = 0;
  std::uint64_t total_files = 0;
  std::uint64_t potential_bytes = 0;
};

struct SizeCandidates {
  std::vector<CandidateDuplicateGroup> groups;
  CandidateDuplicateStats stats;
};

struct ConfirmedCandidateResult {
  std::vector<graph::ClusterNode> clusters;
  std::vector<graph::Edge> edges;
  DuplicateStats stats;
  std::uint64_t hashed_candidate_groups = 0;
  std::uint64_t confirmed_groups = 0;
  std::uint64_t confirmed_files = 0;
  std::uint64_t confirmed_bytes = 0;
};

struct HardlinkCollapse {
  std::vector<const walk::FileRecord*> kept;  // the keeper first
  std::uint64_t reclaimable_bytes = 0;
  std::uint64_t siblings_dropped = 0;
};

// Clusters with more kept members than this get one edge from the keeper to
// each other member instead of an edge for every pair.
inline constexpr std::size_t kPairwiseEdgeMemberLimit = 64;

bool is_active_root(std::string_view path);
bool is_backup_path(std::string_view path);

HardlinkCollapse collapse_hardlink_siblings(std::span<const walk::FileRecord* const> members,
                                            std::string_view keeper_id);

DuplicateDetectionResult detect_exact_duplicates(std::span<const walk::FileRecord> nodes);
// As above; `stop`, asked before each hash group and each file read to
// confirm a group with a sampled hash, ends the detection early when true,
// leaving the result incomplete. A scan gives the root its walk listed
// (`listed`): the files a confirmation reads are opened through it, never
// by their paths (see full_digest); without it they are opened by path.
DuplicateDetectionResult detect_exact_duplicates(std::span<const walk::FileRecord> nodes,
                                                 const std::function<bool()>& stop,
                                                 const walk::ListedRoot* listed = nullptr);

// The first half of detect_exact_duplicates, which can be worked out ahead:
// the records grouped by content hash, and each group of two or more with
// its keeper chosen and its hard-link siblings set aside (a look at each
// member's links on disk). Compact: it points into the records, which must
// outlive it unchanged.
struct ExactGroups {
  struct Group {
    std::vector<const walk::FileRecord*> members;  // in input order
    bool sampled = false;                          // a member's hash is sampled: confirmed when clustered
    bool contains_sacred = false;
    HardlinkCollapse collapse;                     // of a group not sampled
  };
  std::vector<Group> groups;  // in the order their first member appears
  std::uint64_t nodes_considered = 0;
  std::uint64_t hash_entries = 0;
};

// Runs its loops in the caller's arena (the work ahead runs them at its
// own priority). `stop`, asked before each group, leaves the groups
// incomplete when true.
ExactGroups find_exact_groups(std::span<const walk::FileRecord> nodes, const std::function<bool()>& stop);
// The second half: what detect_exact_duplicates of the same records finds
// (cluster and edge ids are new each time). Sampled groups are confirmed
// here, by reading their members (through `listed` when given, as in
// detect_exact_duplicates).
DuplicateDetectionResult exact_duplicates_from(const ExactGroups& found, const std::function<bool()>& stop,
                                               const walk::ListedRoot* listed = nullptr);

// The same clusters made ready for the store without holding them as
// records: the clusters encoded in key order (their member lists written
// from the records), the edges made and encoded only as their chunks are
// written, and, when `list_members`, the ids of every cluster's members.
// Sampled groups are confirmed as exact_duplicates_from does (through
// `listed` when given). The records must stay alive and unchanged until the
// edges are written or dropped (the groups need not). Once `stop` answers
// true, nothing is returned.
struct EncodedExactDuplicates {
  DuplicateStats stats;
  graph::EncodedBatch clusters;
  graph::EncodedBatch edges;
  std::unordered_set<std::string> members;
};
EncodedExactDuplicates exact_duplicates_encoded_from(const ExactGroups& found, const std::function<bool()>& stop,
                                                     bool list_members, const walk::ListedRoot* listed = nullptr);
// Both halves at once, the members listed.
EncodedExactDuplicates detect_exact_duplicates_encoded(std::span<const walk::FileRecord> nodes,
                                                       const std::function<bool()>& stop = {});

SizeCandidates detect_size_candidates(std::span<const walk::FileRecord> nodes, std::uint64_t min_bytes,
                                      std::uint64_t max_group);

std::vector<CandidateDuplicateGroup> detect_size_candidates_exhaustive(std::span<const walk::FileRecord> nodes);

// Nodes whose id is in `already_clustered` (members of exact clusters) are
// not hashed again, so no group or byte is counted twice. A file whose
// digest `ready` holds (hashed ahead, see files_to_confirm) is not read
// again; the digests used are taken out of it. `stop`, asked before each
// file is read, ends the work early when true: the result is then empty.
// The files are read through `listed` when given, as in
// detect_exact_duplicates.
ConfirmedCandidateResult confirm_candidates_with_hash(std::span<const CandidateDuplicateGroup> groups,
                                                      std::span<const walk::FileRecord> nodes,
                                                      const std::unordered_set<std::string>& already_clustered = {},
                                                      ReadyDigests* ready = nullptr,
                                                      const std::function<bool()>& stop = {},
                                                      const walk::ListedRoot* listed = nullptr);

// The files a confirmation of `groups` may hash, each once, in group order:
// those the groups name, except files whose content hash another node
// shares (they may be members of an exact cluster, which is not hashed
// again).
std::vector<const walk::FileRecord*> files_to_confirm(std::span<const CandidateDuplicateGroup> groups,
                                                     std::span<const walk::FileRecord> nodes);

// Images whose stored hash is unreadable or 0 (a flat image: the hash says
// nothing of its look) join no group. `stop`, when given, is asked before
// each group is built; true ends the detection early, leaving the result
// incomplete. An image whose size its record lacks is read for it (to
// choose the keeper) through `listed` when given, as in
// detect_exact_duplicates; one that cannot be read so counts as no size.
DuplicateDetectionResult detect_perceptual_duplicates(std::span<const walk::FileRecord> nodes, double threshold,
                                                      const std::function<bool()>& stop = {},
                                                      const walk::ListedRoot* listed = nullptr);

// The detections above over file nodes (their records viewing them).
DuplicateDetectionResult detect_exact_duplicates(std::span<const graph::FileNode> nodes,
                                                 const std::function<bool()>& stop = {});
SizeCandidates detect_size_candidates(std::span<const graph::FileNode> nodes, std::uint64_t min_bytes,
                                      std::uint64_t max_group);
std::vector<CandidateDuplicateGroup> detect_size_candidates_exhaustive(std::span<const graph::FileNode> nodes);
ConfirmedCandidateResult confirm_candidates_with_hash(std::span<const CandidateDuplicateGroup> groups,
                                                      std::span<const graph::FileNode> nodes,
                                                      const std::unordered_set<std::string>& already_clustered = {});
DuplicateDetectionResult detect_perceptual_duplicates(std::span<const graph::FileNode> nodes, double threshold,
                                                      const std::function<bool()>& stop = {});

}  // namespace scan::duplicate
