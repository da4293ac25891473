/*
 * Keeps clusters and their member ids in two lists matched by index: members_[i] holds the ids of
 * clusters_[i] as views. The ids' storage is either taken over from the nodes into held_ or kept
 * alive through texts_ and decoded_. Sorting reorders both lists together and leaves that storage
 * alone.
 */
#include "graph/cluster_listing.h"

#include <algorithm>
#include <numeric>

namespace graph {

ClusterListing::ClusterListing(std::vector<ClusterNode> clusters) : clusters_(std::move(clusters)) {
  members_.reserve(clusters_.size());
  held_.reserve(clusters_.size());
  for (ClusterNode& cluster : clusters_) {
    // Moving the list keeps its strings where they are.
    std::vector<NodeId>& ids = held_.emplace_back(std::move(cluster.members));
    // From here on the ids are reached through members_, not through the node.
    cluster.members = {};
    members_.emplace_back(ids.begin(), ids.end());
  }
}

ClusterListing::ClusterListing(std::vector<ClusterNodeViews> clusters, std::shared_ptr<const void> texts)
    : texts_(std::move(texts)) {
  clusters_.reserve(clusters.size());
  members_.reserve(clusters.size());
  for (ClusterNodeViews& cluster : clusters) {
    clusters_.push_back(std::move(cluster.node));
    members_.push_back(std::move(cluster.members.ids));
    // Null ones are skipped, so decoded_ does not line up with clusters_ by index.
    if (cluster.members.decoded) decoded_.push_back(std::move(cluster.members.decoded));
  }
}

void ClusterListing::sort_by_id() {
  auto by_id = [](const ClusterNode& a, const ClusterNode& b) { return a.id < b.id; };
  if (std::is_sorted(clusters_.begin(), clusters_.end(), by_id)) return;
  std::vector<std::size_t> order(clusters_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices so that one order can be applied to both lists: ids c, a, b give 1, 2, 0.
  // Clusters with equal ids keep their order.
  std::stable_sort(order.begin(), order.end(),
                   [this](std::size_t a, std::size_t b) { return clusters_[a].id < clusters_[b].id; });
  std::vector<ClusterNode> clusters;
  std::vector<std::vector<std::string_view>> members;
  clusters.reserve(order.size());
  members.reserve(order.size());
  for (std::size_t i : order) {
    clusters.push_back(std::move(clusters_[i]));
    members.push_back(std::move(members_[i]));
  }
  clusters_ = std::move(clusters);
  members_ = std::move(members);
}

}  // namespace graph
