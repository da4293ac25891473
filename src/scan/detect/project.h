// Judgements about folders and paths drawn from the file nodes alone:
// source-code project directories (Rust, Node, Python, scored from fixed
// signal tables) and files that look like leftovers of a machine migration or
// like backup copies (words in their paths). Nothing here writes to the store.
//
// Thread rules: pure functions that share nothing but their arguments;
// detect_migration_artifacts judges the paths on the worker pool while the
// caller waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/records.h"
#include "scan/walk/file_record.h"

namespace scan::project {

// Totals for one directory over every file node below it, at any depth.
struct DirAggregate {
  // How many files below carry each extension. The scoring only ever counts
  // files with a given extension, so counts take the place of one list entry
  // per file and per ancestor.
  std::unordered_map<std::string, std::uint64_t> extension_counts;
  std::unordered_set<std::string> file_names;  // files directly inside (lossy UTF-8)
  std::unordered_set<std::string> child_dirs;  // subdirectories with a file below them
  std::uint64_t file_count = 0;
  std::uint64_t total_size = 0;
  bool is_sacred = false;
};

// Project directories found below `root` (the root included), in path order
// compared component by component. Files outside the root are skipped.
std::vector<graph::DirectoryNode> detect_projects(std::span<const walk::FileRecord> nodes,
                                                  const std::filesystem::path& root, std::string_view volume_id);
std::vector<graph::DirectoryNode> detect_projects(std::span<const graph::FileNode> nodes,
                                                  const std::filesystem::path& root, std::string_view volume_id);

// The directory node of one project: a new id, the aggregate's totals, the
// assessment's evidence values as structure signals and, for a directory
// holding a sacred file, provenance inherited from the directory itself.
graph::DirectoryNode make_dir_node(const std::filesystem::path& dir, const DirAggregate& aggregate,
                                   std::string_view volume_id, graph::NodeAssessment assessment,
                                   std::string_view dominant_type);

// One file judged a migration leftover or a backup copy.
struct MigrationArtifact {
  graph::NodeId node_id;
  graph::NodeAssessment assessment;
};

// At most one entry per file, in input order: MigrationArtifact when the
// lower-cased path holds a migration word, else BackupSnapshot when it holds
// a backup word.
std::vector<MigrationArtifact> detect_migration_artifacts(std::span<const walk::FileRecord> nodes);
std::vector<MigrationArtifact> detect_migration_artifacts(std::span<const graph::FileNode> nodes);

}  // namespace scan::project
