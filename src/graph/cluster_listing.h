// ClusterListing: clusters with their member ids held as views rather than
// a string each, for readers of a graph one of whose clusters may hold every
// file of a tree of a million (GraphStore::list_cluster_views reads them so).
// Each cluster's own `members` is always empty here: its ids are members(i).
// The views stay valid while the listing lives, moves included.
//
// Thread rules: a plain value; any number of threads may read a listing
// that none changes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "graph/record_json.h"
#include "graph/records.h"

namespace graph {

class ClusterListing {
 public:
  ClusterListing() = default;
  // The clusters as they are, their member ids viewing their own strings,
  // which the listing keeps.
  explicit ClusterListing(std::vector<ClusterNode> clusters);
  // Clusters read with their member ids as views (ClusterNodeViews), of
  // texts that `texts` keeps alive.
  ClusterListing(std::vector<ClusterNodeViews> clusters, std::shared_ptr<const void> texts);

  ClusterListing(ClusterListing&&) noexcept = default;
  ClusterListing& operator=(ClusterListing&&) noexcept = default;
  ClusterListing(const ClusterListing&) = delete;
  ClusterListing& operator=(const ClusterListing&) = delete;

  std::size_t size() const { return clusters_.size(); }
  bool empty() const { return clusters_.empty(); }
  // Every cluster, each with an empty `members`.
  std::span<const ClusterNode> clusters() const { return clusters_; }
  // The member ids of cluster i, in stored order.
  std::span<const std::string_view> members(std::size_t i) const { return members_[i]; }

  // Puts the clusters in id order, equal ids keeping their order.
  void sort_by_id();

 private:
  std::vector<ClusterNode> clusters_;
  std::vector<std::vector<std::string_view>> members_;
  // What the views read: the member lists moved out of the clusters, the
  // decoded copies of ids written with escapes, the texts read.
  std::vector<std::vector<NodeId>> held_;
  std::vector<std::unique_ptr<kit::TextArena>> decoded_;
  std::shared_ptr<const void> texts_;
};

}  // namespace graph
