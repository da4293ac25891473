// The report's top duplicate clusters: for each exact, perceptual or
// temporal cluster, its keeper, the other copies and their folders, the
// bytes at stake and a review checklist; the ten largest by size.
//
// Thread rules: a candidate list is used by one thread at a time (long
// lists are sorted on the oneTBB pool meanwhile); select_top_clusters is a
// pure function that any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/cluster_listing.h"
#include "graph/records.h"
#include "report/report_records.h"

namespace report {

// What the selection reads of a file node.
struct ClusterMember {
  std::string_view path;
  std::uint64_t size = 0;
  bool is_sacred = false;
  // The perceptual hash; 0 when the node has none (or a flat picture's,
  // which no look-alike group holds).
  std::uint64_t look = 0;
  // What moving the file away frees, as far as the store tells: its
  // allocated bytes when fewer than its size (kit::bytes_freed_by_removal).
  std::uint64_t freed = 0;
};

// The perceptual hash of a node's stored text as ClusterMember::look holds it.
std::uint64_t look_of(std::optional<std::string_view> perceptual_hash);

// The clusters that can have an entry (exact, perceptual and temporal
// ones), with every member and keeper id resolved once to a slot of one
// table of file facts: the caller fills the slots from the file nodes, in
// any order, then selects. Holds views of the clusters and their ids: the
// listing must outlive it, and the paths of the facts must outlive the
// selection.
class TopClusterCandidates {
 public:
  // No clusters.
  TopClusterCandidates() = default;
  // `clusters` in id order.
  explicit TopClusterCandidates(const graph::ClusterListing& clusters);

  // A slot for a member or keeper that is no file node.
  static constexpr std::uint32_t kNoSlot = 0xffffffffU;
  // Resolves every member and keeper id at once: given them all (repeats
  // included), sets slots[k] to the slot of ids[k] among `slot_count`, the
  // same for one file node and distinct for two, or leaves it kNoSlot (no
  // file node).
  using Resolver = std::function<void(std::span<const std::string_view> ids, std::span<std::uint32_t> slots)>;
  // The same with the ids resolved by `resolve`; no table of ids is made:
  // ids() is empty and slot_of finds none.
  TopClusterCandidates(const graph::ClusterListing& clusters, std::size_t slot_count, const Resolver& resolve);

  // The ids of all members and keepers, no repeats: the file node of id
  // ids()[i] fills slot i.
  std::span<const std::string_view> ids() const { return ids_; }
  // The slot of an id (ids may come in any order).
  std::optional<std::size_t> slot_of(std::string_view id) const;
  // A later fill of a slot replaces an earlier one; a slot never filled
  // has no file node. Distinct slots may be filled from several threads at
  // once.
  void fill(std::size_t slot, ClusterMember member);

  // At most 10 entries, largest first, equal sizes by canonical folder;
  // paths shown relative to `root`.
  std::vector<ReportTopCluster> select(std::string_view root) const;

 private:
  struct Candidate {
    const graph::ClusterNode* cluster = nullptr;
    std::size_t first = 0;  // its members' slots: slots_[first .. first + count)
    std::size_t count = 0;
    bool has_keeper = false;  // then its keeper's slot is slots_[first + count]
  };

  std::vector<Candidate> candidates_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::string_view> ids_;
  std::vector<ClusterMember> members_;
  std::vector<std::uint8_t> filled_;  // bytes, so that slots fill apart
  // Open addressing over the ids: slot + 1 at the id's hash (0: empty).
  std::vector<std::uint32_t> table_;
};

// File node id -> what the selection reads of that node. Ids and paths are
// views: what they view must outlive the index.
using FileIndex = std::unordered_map<std::string_view, ClusterMember>;

// The member as views of the node's own path.
ClusterMember cluster_member(const graph::FileNode& node);

// Whether clusters of the type can have an entry.
bool has_top_cluster_entry(graph::ClusterType type);

// The selection over `clusters` (in id order) with members resolved
// through `files`.
std::vector<ReportTopCluster> select_top_clusters(std::span<const graph::ClusterNode> clusters,
                                                  const FileIndex& files, std::string_view root);

}  // namespace report
