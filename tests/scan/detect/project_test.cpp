/*
 * Exercises two rules that judge files by their records alone: one finds project folders, the
 * other finds files whose path contains migration or backup words. The helpers build the records
 * in memory, so paths, sizes and sacred flags are the whole input. For projects, files are
 * credited to the folders above them within the root, signal weights are added up, and folders
 * that score enough are returned in path order. For path words, a matching file gives one
 * assessment, in input order. Evidence texts and weights are compared along with the scores, so
 * changing any of them shows up here.
 */
#include "scan/detect/project.h"

#include <optional>

#include <gtest/gtest.h>

#include "kit/uuid.h"

namespace {

using graph::FileNode;

// A file node named by its absolute path; no file exists on disk.
FileNode file(const std::string& path, std::uint64_t size = 10, bool sacred = false) {
  FileNode n;
  // The id is derived from the path, so a test can trace a result back to its record.
  n.id = "id:" + path;
  n.path = path;
  n.size = size;
  n.is_sacred = sacred;
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // The dot must lie beyond the first character of the file name. For "/r/.gitignore" the slash is
  // at 2 and the dot at 3, so there is no extension; "/r/a.rs" has its dot at 4 and gives "rs". A
  // dot in a folder name lies before the slash and is ignored.
  if (dot != std::string::npos && dot > slash + 1) n.extension = path.substr(dot + 1);
  return n;
}

std::vector<FileNode> files_under(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<FileNode> out;
  for (const std::string& name : names) out.push_back(file(dir + "/" + name));
  return out;
}

TEST(ProjectTest, CargoFolderWithSourcesIsARustProject) {
  // Four files of the default size 10 give the total of 40 below; README counts towards the
  // folder's figures although it is no signal.
  auto nodes = files_under("/r/app", {"Cargo.toml", "src/main.rs", "src/lib.rs", "README"});
  auto dirs = scan::project::detect_projects(nodes, "/r", "vol-1");
  ASSERT_EQ(dirs.size(), 1u);  // neither /r nor /r/app/src scores enough
  const graph::DirectoryNode& d = dirs[0];
  EXPECT_TRUE(kit::is_uuid_text(d.id));
  EXPECT_EQ(d.path, "/r/app");
  EXPECT_EQ(d.file_count, 4u);
  EXPECT_EQ(d.total_size, 40u);
  EXPECT_EQ(d.dominant_type, "rs");
  EXPECT_EQ(d.volume_id, "vol-1");
  EXPECT_FALSE(d.is_sacred);
  EXPECT_FALSE(d.sacred_provenance.has_value());
  // Signals are expected in byte order of their text, digits before capitals before small letters,
  // not in order of weight.
  const std::vector<std::string> signals = {"2 .rs files", "Cargo.toml present", "src/ directory present"};
  EXPECT_EQ(d.structure_signals, signals);

  ASSERT_TRUE(d.assessment.has_value());
  const graph::NodeAssessment& a = *d.assessment;
  EXPECT_EQ(a.classification, graph::Classification::ActiveProject);
  // The sum of the signal weights: 0.3 for Cargo.toml, 0.15 for the .rs files and the remaining
  // 0.2 for src/.
  EXPECT_DOUBLE_EQ(a.classification_confidence, 0.65);
  EXPECT_FALSE(a.action_confidence.has_value());
  EXPECT_EQ(a.source, graph::DecisionSource::DeterministicRule);
  EXPECT_FALSE(a.rationale.has_value());
  ASSERT_EQ(a.evidence.size(), 3u);
  // Evidence runs parallel to the structure signals, one atom for each text at the same index.
  for (std::size_t i = 0; i < signals.size(); ++i) {
    EXPECT_EQ(a.evidence[i].value, signals[i]);
    EXPECT_EQ(a.evidence[i].kind, graph::EvidenceKind::StructureSignal);
    EXPECT_EQ(a.evidence[i].source, graph::DecisionSource::DeterministicRule);
  }
  EXPECT_DOUBLE_EQ(a.evidence[0].weight, 0.15);
  EXPECT_DOUBLE_EQ(a.evidence[1].weight, 0.3);
}

// Rows sit on both sides of the threshold: 0.5 makes a project, while 0.3 + 0.15 does not. The
// first row also shows that Rust is settled before Node, since its package.json leaves no trace in
// the type or the signals.
TEST(ProjectTest, SignalTablesAndThresholds) {
  struct Case {
    const char* what;
    std::vector<std::string> names;  // files below /r/p
    std::optional<std::string> type;
    double score;
    std::vector<std::string> signals;
  };
  const Case cases[] = {
      {"all five Rust signals, Node never consulted",
       {"Cargo.toml", "Cargo.lock", "src/main.rs", ".git/HEAD", "package.json"},
       "rs",
       0.9,
       {".git present", "1 .rs files", "Cargo.lock present", "Cargo.toml present", "src/ directory present"}},
      {"src, .git and sources without Cargo.toml", {"src/a.rs", ".git/config"}, "rs", 0.5, {}},
      {".gitignore stands in for .git", {"src/a.rs", ".gitignore"}, "rs", 0.5, {}},
      {"Cargo.toml with sources alone", {"Cargo.toml", "main.rs"}, std::nullopt, 0, {}},
      {"package.json and node_modules", {"package.json", "node_modules/x/README"}, "js", 0.5, {}},
      {"node_modules, src and sources", {"node_modules/y/a.ts", "src/app.tsx"}, "js", 0.5,
       {"2 JS/TS files", "node_modules/ present", "src/ directory present"}},
      {"package.json with one light signal", {"package.json", "index.ts"}, std::nullopt, 0, {}},
      // 0.3 + 0.15 in doubles lands just below 0.45.
      {"pyproject and requirements, no sources", {"pyproject.toml", "requirements.txt"}, std::nullopt, 0, {}},
      {"pyproject, requirements and a source", {"pyproject.toml", "requirements.txt", "m.py"}, "py", 0.6,
       {"1 .py files", "Python project file present", "requirements.txt present"}},
      {"setup.py and pyproject give one atom", {"setup.py", "pyproject.toml", "requirements.txt"}, "py", 0.6,
       {"1 .py files", "Python project file present", "requirements.txt present"}},
      {"setup.py stands in for pyproject", {"setup.py", "requirements.txt"}, "py", 0.6, {}},
      {"names are case-sensitive", {"cargo.toml", "SRC/a.rs", "Package.json"}, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    auto dirs = scan::project::detect_projects(files_under("/r/p", c.names), "/r", "v");
    // Other folders in the same tree may be reported too; the table speaks for /r/p alone, so they
    // are dropped before counting.
    std::erase_if(dirs, [](const graph::DirectoryNode& d) { return d.path != "/r/p"; });
    if (!c.type) {
      EXPECT_TRUE(dirs.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(dirs.size(), 1u) << c.what;
    EXPECT_EQ(dirs[0].dominant_type, c.type) << c.what;
    EXPECT_DOUBLE_EQ(dirs[0].assessment->classification_confidence, c.score) << c.what;
    // An empty list in a row means the signals are not checked, not that none are expected.
    if (!c.signals.empty()) {
      EXPECT_EQ(dirs[0].structure_signals, c.signals) << c.what;
    }
  }
}

// Uses a project nested inside another, so the same files count for both folders and one sacred
// file has to mark both.
TEST(ProjectTest, ParentsCountNestedFilesAndInheritSacredness) {
  std::vector<FileNode> nodes = {
      file("/r/package.json"), file("/r/node_modules/m/index.js"),
      file("/r/tool/Cargo.toml", 100), file("/r/tool/src/main.rs", 200, true), file("/r/tool/.gitignore", 5),
      file("/r/docs/readme.md"),
      file("/rx/package.json"), file("/elsewhere/node_modules/a.js"),  // outside the root
      file("/r/../escape/src/x.js"),                                      // climbs out of the root
  };
  // The root is passed with a trailing slash, yet the result must read "/r". Matching is by whole
  // path components: "/rx" begins with the same characters but lies outside, and a path that
  // climbs out with ".." is left out as well.
  auto dirs = scan::project::detect_projects(nodes, "/r/", "v");
  ASSERT_EQ(dirs.size(), 2u);

  const graph::DirectoryNode& root = dirs[0];
  EXPECT_EQ(root.path, "/r");
  EXPECT_EQ(root.dominant_type, "js");
  // Two files of its own project, three below tool and one below docs; the nested project is not
  // subtracted from its parent.
  EXPECT_EQ(root.file_count, 6u);
  EXPECT_EQ(root.total_size, 10u + 10 + 100 + 200 + 5 + 10);
  // Only index.js counts as JS/TS; main.rs adds to the file count but not to this signal.
  EXPECT_EQ(root.structure_signals, (std::vector<std::string>{"1 JS/TS files", "node_modules/ present", "package.json present"}));
  EXPECT_TRUE(root.is_sacred);
  ASSERT_TRUE(root.sacred_provenance.has_value());
  // The provenance names the folder being described, here the root and below /r/tool, not the
  // sacred file that caused the mark.
  EXPECT_EQ(root.sacred_provenance->inherited_from, "/r");

  const graph::DirectoryNode& tool = dirs[1];
  EXPECT_EQ(tool.path, "/r/tool");
  EXPECT_EQ(tool.dominant_type, "rs");
  EXPECT_EQ(tool.file_count, 3u);
  // Cargo.toml 0.3, src/ 0.2, .rs files 0.15 and 0.15 for .gitignore, which counts as the git
  // signal.
  EXPECT_DOUBLE_EQ(tool.assessment->classification_confidence, 0.8);
  EXPECT_TRUE(tool.is_sacred);
  ASSERT_TRUE(tool.sacred_provenance.has_value());
  EXPECT_EQ(tool.sacred_provenance->reasons, std::vector{graph::SacredReason::InheritedFromAncestor});
  EXPECT_FALSE(tool.sacred_provenance->source_pattern.has_value());
  EXPECT_EQ(tool.sacred_provenance->inherited_from, "/r/tool");
}

TEST(ProjectTest, ProjectsComeInComponentOrder) {
  // Byte order would put "a-b" before "a/..."; component order puts "a" first.
  std::vector<FileNode> nodes;
  // Given in reverse of the expected order, so the result cannot be right by merely keeping the
  // input order. In bytes '-' (0x2D) sorts before '/' (0x2F), which is why comparing whole strings
  // would put "/r/a-b" ahead of "/r/a/z".
  for (const char* dir : {"/r/a-b", "/r/a/z", "/r/a"}) {
    for (auto& n : files_under(dir, {"package.json", "node_modules/m.js"})) nodes.push_back(n);
  }
  auto dirs = scan::project::detect_projects(nodes, "/r", "v");
  // A project inside another project is reported as well, while /r has no signal file of its own
  // and does not appear.
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0].path, "/r/a");
  EXPECT_EQ(dirs[1].path, "/r/a/z");
  EXPECT_EQ(dirs[2].path, "/r/a-b");
  EXPECT_TRUE(scan::project::detect_projects(std::span<const graph::FileNode>{}, "/r", "v").empty());
}

TEST(ProjectTest, MigrationAndBackupPathWords) {
  struct Case {
    std::string path;
    std::optional<graph::Classification> classification;
    std::vector<std::string> atoms;
  };
  const auto migration = graph::Classification::MigrationArtifact;
  const auto backup = graph::Classification::BackupSnapshot;
  // Words match anywhere in the path, ignoring case, so "bakery" counts as 'bak', and overlapping
  // words are each listed, as with 'backup' and 'backups'. When migration and backup words both
  // occur, migration wins and the backup words are not listed. A byte that is not valid UTF-8 does
  // not stop the rest of the path from matching.
  const Case cases[] = {
      {"/Users/me/Old Migration/a.txt", migration, {"path contains 'migration'"}},
      {"/home/me/Backup/migration/a.txt", migration, {"path contains 'migration'"}},
      {"/home/me/m5-transfer/a", migration, {"path contains 'm5-transfer'", "path contains 'transfer'"}},
      {"/home/me/TRANSFER/a", migration, {"path contains 'transfer'"}},
      {"/home/me/from-laptop/imported/a", migration, {"path contains 'from-'", "path contains 'imported'"}},
      {"/home/me/backups/a", backup, {"path contains 'backup'", "path contains 'backups'"}},
      {"/home/me/bakery.txt", backup, {"path contains 'bak'"}},
      {"/home/me/archived-2019/a", backup, {"path contains 'archive'"}},
      {"/home/me/BA\xE2\x84\xAA/a", backup, {"path contains 'bak'"}},  // Kelvin sign lowers to "k"
      {"/home/me/\xFF" "snapshot/a", backup, {"path contains 'snapshot'"}},
      {"/home/me/docs/a.txt", std::nullopt, {}},
  };
  std::vector<FileNode> nodes;
  for (const Case& c : cases) nodes.push_back(file(c.path));
  auto artifacts = scan::project::detect_migration_artifacts(nodes);

  // Steps through the artifacts while rows without a classification are skipped, which works
  // because artifacts keep the order of the input.
  std::size_t next = 0;
  for (const Case& c : cases) {
    if (!c.classification) continue;
    ASSERT_LT(next, artifacts.size());
    const scan::project::MigrationArtifact& got = artifacts[next++];
    EXPECT_EQ(got.node_id, "id:" + c.path);
    const graph::NodeAssessment& a = got.assessment;
    EXPECT_EQ(a.classification, *c.classification) << c.path;
    // The confidence depends on the class and not on the number of words: m5-transfer yields two
    // atoms and still 0.75.
    EXPECT_EQ(a.classification_confidence, *c.classification == migration ? 0.75 : 0.7) << c.path;
    EXPECT_FALSE(a.action_confidence.has_value());
    EXPECT_FALSE(a.rationale.has_value());
    EXPECT_EQ(a.source, graph::DecisionSource::DeterministicRule);
    std::vector<std::string> values;
    for (const graph::EvidenceAtom& atom : a.evidence) {
      values.push_back(atom.value);
      EXPECT_EQ(atom.kind, graph::EvidenceKind::PathToken);
      EXPECT_EQ(atom.weight, *c.classification == migration ? 0.6 : 0.5);
    }
    EXPECT_EQ(values, c.atoms) << c.path;
  }
  // Catches an artifact made for a row that should have none, which the loop itself would not see.
  EXPECT_EQ(artifacts.size(), next);
  EXPECT_TRUE(scan::project::detect_migration_artifacts(std::span<const graph::FileNode>{}).empty());
}

}  // namespace
