// Words in a path are judged only below the folder a scan started from:
// every rule that classifies a file by a word of its path (the backup and
// migration tokens of the scan, the inbox locations, the migration pack's
// words, the census's cache folders, the router's folder words) says
// nothing of a file whose only such word names a folder above the scanned
// one, and still classifies when the same word lies below it. Protection
// keeps reading the whole path.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "census/census.h"
#include "graph/records.h"
#include "packs/inbox_pack.h"
#include "packs/migration_pack.h"
#include "packs/router.h"
#include "policy/protected_paths.h"
#include "policy/resolve_bundle.h"
#include "scan/detect/project.h"

namespace {

// A file scanned from `root`, at `below` under it.
graph::FileNode scanned(const std::string& root, const std::string& below) {
  graph::FileNode node;
  node.id = "n1";
  node.path = root + "/" + below;
  node.relative_path = below;
  node.extension = "dat";
  return node;
}

bool scan_classifies(const graph::FileNode& node, graph::Classification as) {
  const std::vector<graph::FileNode> nodes = {node};
  const auto found = scan::project::detect_migration_artifacts(nodes);
  return !found.empty() && found.front().assessment.classification == as;
}

struct Rule {
  std::string name;
  std::vector<std::string> words;  // folder names the rule reads
  std::function<bool(const graph::FileNode&, const std::string& root)> classifies;
};

TEST(PathWords, AWordAboveTheScannedFolderClassifiesNothingAndBelowItStillDoes) {
  const std::vector<Rule> rules = {
      {"backup token",
       {"old-backups", "bak", "snapshot", "archive"},
       [](const graph::FileNode& n, const std::string&) { return scan_classifies(n, graph::Classification::BackupSnapshot); }},
      {"migration token",
       {"m5-transfer", "migration", "old-mac", "from-laptop", "imported"},
       [](const graph::FileNode& n, const std::string&) {
         return scan_classifies(n, graph::Classification::MigrationArtifact);
       }},
      {"inbox location",
       {"Downloads", "Desktop", "inbox", "AirDrop"},
       [](const graph::FileNode& n, const std::string&) { return packs::inbox::is_inbox_path(n); }},
      {"migration pack word",
       {"transfer", "backup", "Time Machine", "carbonite"},
       [](const graph::FileNode& n, const std::string&) { return packs::migration::is_migration_path(n); }},
      {"census cache folder",
       {"node_modules", "__pycache__", ".cache", "build", "out"},
       [](const graph::FileNode& n, const std::string&) { return census::census_category(n) == "cache_build"; }},
      {"router folder word",
       {"cache", "exports"},
       [](const graph::FileNode& n, const std::string& root) {
         return packs::router::classify_for_route(n.path.native(), root).classification !=
                graph::Classification::Unknown;
       }},
  };
  for (const Rule& rule : rules) {
    for (const std::string& word : rule.words) {
      const std::string above_root = "/vol/" + word + "/x";
      EXPECT_FALSE(rule.classifies(scanned(above_root, "sub/file.dat"), above_root))
          << rule.name << ": root " << above_root;
      EXPECT_TRUE(rule.classifies(scanned("/vol/x", word + "/file.dat"), "/vol/x"))
          << rule.name << ": " << word << " below the root";
    }
  }
}

TEST(PathWords, ProtectionStillReadsTheWholePath) {
  auto bundle = policy::resolve_bundle(std::span<const std::string>());
  ASSERT_TRUE(bundle.has_value()) << bundle.error();
  policy::ProtectedPaths protection = policy::protected_paths(bundle->sacred_paths);
  EXPECT_TRUE(policy::is_protected_path(protection, "/home/ana/.ssh/x/id_copy.bin", policy::PathKind::File));
}

}  // namespace
