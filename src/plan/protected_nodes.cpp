#include "plan/protected_nodes.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/worker_pool.h"

namespace plan {

namespace {

// Marks one node protected by `by` (a protected folder above it, or its own
// path).
template <class Node>
void mark_node(Node& node, const std::string& by) {
  node.is_sacred = true;
  const bool itself = by == node.path.native();
  const graph::SacredReason reason =
      itself ? graph::SacredReason::DirectPatternMatch : graph::SacredReason::InheritedFromAncestor;
  if (!node.sacred_provenance) node.sacred_provenance.emplace();
  auto& reasons = node.sacred_provenance->reasons;
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
  if (!itself && !node.sacred_provenance->inherited_from) node.sacred_provenance->inherited_from = kit::utf8_lossy(by);
}

template <class Node>
std::size_t mark_nodes(std::span<Node> nodes, policy::ProtectedPaths& paths, policy::PathKind kind) {
  std::size_t marked = 0;
  for (Node& node : nodes) {
    if (node.is_sacred) continue;
    std::optional<std::string> by = policy::protecting_path(paths, node.path.native(), kind);
    if (!by) continue;
    mark_node(node, *by);
    ++marked;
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

struct ProtectionMarker::State {
  explicit State(policy::ProtectedPaths paths) : paths(std::move(paths)) {}
  policy::ProtectedPaths paths;
  // Per node of the chunk at hand: whether it is a plain absolute path,
  // whether, as a file, it protects itself, and its folder's verdict when
  // that folder was judged before the chunk.
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> itself;
  std::vector<const std::optional<std::string>*> folder;
};

ProtectionMarker::ProtectionMarker(policy::ProtectedPaths paths)
    : state_(std::make_unique<State>(std::move(paths))) {}
ProtectionMarker::ProtectionMarker(ProtectionMarker&&) noexcept = default;
ProtectionMarker& ProtectionMarker::operator=(ProtectionMarker&&) noexcept = default;
ProtectionMarker::~ProtectionMarker() = default;

std::size_t ProtectionMarker::mark(std::span<graph::FileNode> nodes) {
  State& st = *state_;
  // What each file says of itself, and the verdicts of folders judged
  // before, are read on the pool (reading only); the folders met for the
  // first time are judged here, one after another, each once and kept.
  st.plain.assign(nodes.size(), 0);
  st.itself.assign(nodes.size(), 0);
  st.folder.assign(nodes.size(), nullptr);
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, nodes.size(), 256), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      const std::string& path = nodes[i].path.native();
      if (nodes[i].is_sacred || !path.starts_with('/') || !kit::is_plain_path(path)) continue;
      st.plain[i] = 1;
      st.itself[i] = policy::file_protects_itself(st.paths, path) ? 1 : 0;
      st.folder[i] = policy::judged_folder_protection(st.paths, path);
    }
  });
  std::size_t marked = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    graph::FileNode& node = nodes[i];
    if (node.is_sacred) continue;
    if (!st.plain[i]) {
      marked += mark_nodes(nodes.subspan(i, 1), st.paths, policy::PathKind::File);
      continue;
    }
    const std::optional<std::string>& folder =
        st.folder[i] != nullptr ? *st.folder[i] : policy::folder_protection(st.paths, node.path.native());
    if (folder) {
      mark_node(node, *folder);
    } else if (st.itself[i]) {
      mark_node(node, node.path.native());
    } else {
      continue;
    }
    ++marked;
  }
  return marked;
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
