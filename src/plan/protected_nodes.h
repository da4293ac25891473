// Marks the nodes a planner must leave alone: every file node lying in or
// below something protected (policy::ProtectedPaths: a sacred path, an
// application bundle, a ".git" folder or a Git working tree, at any depth
// and above the scanned root too) becomes sacred, with the protecting path
// recorded as where it inherits from. Every planner reads its nodes through
// this before choosing anything, so none proposes, moves or queues them.
//
// Reads the file system (one lookup per node and per folder); writes
// nothing. Thread rules: one call runs on one thread (ProtectionMarker's
// calls come from one thread and share a chunk out over the oneTBB pool).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "graph/records.h"
#include "plan/organize_files.h"
#include "policy/protected_paths.h"

namespace plan {

// Marks the nodes `paths` protects; returns how many were newly marked.
std::size_t mark_protected_nodes(std::vector<graph::FileNode>& nodes, policy::ProtectedPaths& paths);
// The same for one chunk of a listing.
std::size_t mark_protected_nodes(std::span<graph::FileNode> nodes, policy::ProtectedPaths& paths);

// Marks the chunks of a listing as mark_protected_nodes does: what each
// file says of itself is read on the oneTBB pool, the folders are judged on
// the calling thread, each once. Each node is marked as
// mark_protected_nodes marks it.
class ProtectionMarker {
 public:
  explicit ProtectionMarker(policy::ProtectedPaths paths);
  ProtectionMarker(ProtectionMarker&&) noexcept;
  ProtectionMarker& operator=(ProtectionMarker&&) noexcept;
  ~ProtectionMarker();

  // Returns how many were newly marked.
  std::size_t mark(std::span<graph::FileNode> nodes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same for the compact records of a planner (only their flag: a record
// keeps no provenance). Records in path order share their folder's verdict,
// so a sorted tree costs one lookup per folder.
std::size_t mark_protected_files(std::span<organize::OrganizeFile> files, policy::ProtectedPaths& paths);

// The same for folder nodes.
std::size_t mark_protected_nodes(std::vector<graph::DirectoryNode>& nodes, policy::ProtectedPaths& paths);

}  // namespace plan
