#include "plan/protected_nodes.h"

#include <algorithm>
#include <span>

#include "kit/text.h"

namespace plan {

namespace {

template <class Node>
std::size_t mark_nodes(std::span<Node> nodes, policy::ProtectedPaths& paths, policy::PathKind kind) {
  std::size_t marked = 0;
  for (Node& node : nodes) {
    if (node.is_sacred) continue;
    std::optional<std::string> by = policy::protecting_path(paths, node.path.native(), kind);
    if (!by) continue;
    node.is_sacred = true;
    ++marked;
    const bool itself = *by == node.path.native();
    const graph::SacredReason reason =
        itself ? graph::SacredReason::DirectPatternMatch : graph::SacredReason::InheritedFromAncestor;
    if (!node.sacred_provenance) node.sacred_provenance.emplace();
    auto& reasons = node.sacred_provenance->reasons;
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
    if (!itself && !node.sacred_provenance->inherited_from) node.sacred_provenance->inherited_from = kit::utf8_lossy(*by);
  }
  return marked;
}

}  // namespace

std::size_t mark_protected_nodes(std::span<graph::FileNode> nodes, policy::ProtectedPaths& paths) {
  return mark_nodes(nodes, paths, policy::PathKind::File);
}

std::size_t mark_protected_nodes(std::vector<graph::FileNode>& nodes, policy::ProtectedPaths& paths) {
  return mark_nodes(std::span<graph::FileNode>(nodes), paths, policy::PathKind::File);
}

std::size_t mark_protected_files(std::span<organize::OrganizeFile> files, policy::ProtectedPaths& paths) {
  std::size_t marked = 0;
  for (organize::OrganizeFile& file : files) {
    if (file.is_sacred || !policy::protecting_path(paths, file.path, policy::PathKind::File, file.plain_path)) continue;
    file.is_sacred = true;
    ++marked;
  }
  return marked;
}

std::size_t mark_protected_nodes(std::vector<graph::DirectoryNode>& nodes, policy::ProtectedPaths& paths) {
  return mark_nodes(std::span<graph::DirectoryNode>(nodes), paths, policy::PathKind::Unknown);
}

}  // namespace plan
