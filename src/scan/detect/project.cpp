#include "scan/detect/project.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "kit/path_text.h"
#include "kit/scanned_root.h"
#include "kit/text.h"
#include "kit/uuid.h"
#include "scan/walk/worker_pool.h"

namespace scan::project {
namespace {

using FileNode = walk::FileRecord;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The path text rebuilt from its first `count` components: no repeated or
// trailing separators, so equal directories get equal map keys.
std::string rebuild(const std::vector<kit::PathComponent>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out = parts[i].kind == kit::ComponentKind::RootDir ? std::string("/") : kit::path_join(out, parts[i].text);
  }
  return out;
}

// The aggregates of every directory from the root down to one parent
// directory, root first. Files in walk order mostly share their parent with
// the file before them, so the chain is kept between files and only rebuilt
// when the parent's text changes. Map elements do not move, so the pointers
// stay valid while the map grows.
struct ParentChain {
  std::string parent_text;
  std::vector<DirAggregate*> dirs;
  bool valid = false;
};

// Counts one file, named `name`, in every directory of the chain.
void count_file(const FileNode& node, std::string_view name, ParentChain& chain) {
  for (DirAggregate* aggregate : chain.dirs) {
    aggregate->file_count += 1;
    aggregate->total_size = saturating_add(aggregate->total_size, node.size);
    aggregate->is_sacred = aggregate->is_sacred || node.is_sacred;
    if (node.extension) aggregate->extension_counts[std::string(*node.extension)] += 1;
  }
  chain.dirs.back()->file_names.insert(kit::utf8_lossy(name));
}

// Adds one file to the aggregates of every directory from the root down to
// the file's parent.
void add_file(const FileNode& node, const std::vector<kit::PathComponent>& root_parts, const std::string& root_text,
              std::unordered_map<std::string, DirAggregate>& aggregates, ParentChain& chain) {
  const std::string_view path = node.path.native();
  // A plain name in the same folder as the file before: that file passed the
  // checks below with the same components, so only the counts change.
  if (const std::size_t slash = path.rfind('/'); chain.valid && slash != std::string_view::npos) {
    const std::string_view name = path.substr(slash + 1);
    if (!name.empty() && name != "." && name != ".." && path.substr(0, slash + 1) == chain.parent_text) {
      count_file(node, name, chain);
      return;
    }
  }
  const auto parts = kit::path_components(path);
  if (parts.size() <= root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) return;
  // A ".." below the root would lead outside it.
  bool climbs = std::any_of(parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), parts.end(),
                            [](const kit::PathComponent& p) { return p.kind != kit::ComponentKind::Normal; });
  if (climbs) return;

  const std::string_view name = parts.back().text;
  const std::string_view parent_text = path.substr(0, static_cast<std::size_t>(name.data() - path.data()));
  if (!chain.valid || chain.parent_text != parent_text) {
    chain.dirs.clear();
    std::string dir = root_text;
    for (std::size_t i = root_parts.size(); i + 1 < parts.size(); ++i) {
      DirAggregate& aggregate = aggregates[dir];
      aggregate.child_dirs.insert(kit::utf8_lossy(parts[i].text));
      chain.dirs.push_back(&aggregate);
      dir = kit::path_join(dir, parts[i].text);
    }
    chain.dirs.push_back(&aggregates[dir]);
    chain.parent_text = parent_text;
    chain.valid = true;
  }

  count_file(node, name, chain);
}

// Evidence and score of one project type, summed in the order the signals
// are tested.
struct Score {
  double total = 0.0;
  std::vector<graph::EvidenceAtom> atoms;

  void add(bool holds, std::string value, double weight) {
    if (!holds) return;
    total += weight;
    atoms.push_back({graph::EvidenceKind::StructureSignal, std::move(value), weight,
                     graph::DecisionSource::DeterministicRule});
  }
};

bool has(const std::unordered_set<std::string>& names, const char* name) { return names.contains(name); }

std::uint64_t files_with(const DirAggregate& a, std::initializer_list<const char*> extensions) {
  std::uint64_t n = 0;
  for (const char* ext : extensions) {
    auto it = a.extension_counts.find(ext);
    if (it != a.extension_counts.end()) n += it->second;
  }
  return n;
}

Score score_rust(const DirAggregate& a) {
  Score s;
  s.add(has(a.file_names, "Cargo.toml"), "Cargo.toml present", 0.3);
  s.add(has(a.child_dirs, "src"), "src/ directory present", 0.2);
  s.add(has(a.child_dirs, ".git") || has(a.file_names, ".gitignore"), ".git present", 0.15);
  std::uint64_t rs = files_with(a, {"rs"});
  s.add(rs > 0, fmt::format("{} .rs files", rs), 0.15);
  s.add(has(a.file_names, "Cargo.lock"), "Cargo.lock present", 0.1);
  return s;
}

Score score_node(const DirAggregate& a) {
  Score s;
  s.add(has(a.file_names, "package.json"), "package.json present", 0.3);
  s.add(has(a.child_dirs, "node_modules"), "node_modules/ present", 0.2);
  s.add(has(a.child_dirs, "src"), "src/ directory present", 0.15);
  std::uint64_t js = files_with(a, {"js", "ts", "tsx"});
  s.add(js > 0, fmt::format("{} JS/TS files", js), 0.15);
  return s;
}

Score score_python(const DirAggregate& a) {
  Score s;
  s.add(has(a.file_names, "pyproject.toml") || has(a.file_names, "setup.py"), "Python project file present", 0.3);
  s.add(has(a.file_names, "requirements.txt"), "requirements.txt present", 0.15);
  std::uint64_t py = files_with(a, {"py"});
  s.add(py > 0, fmt::format("{} .py files", py), 0.15);
  return s;
}

struct ProjectType {
  Score (*score)(const DirAggregate&);
  double threshold;
  const char* dominant_type;
};

// Tried in this order; the first type that reaches its threshold wins.
constexpr std::array<ProjectType, 3> kProjectTypes = {{
    {score_rust, 0.5, "rs"},
    {score_node, 0.5, "js"},
    {score_python, 0.45, "py"},
}};

graph::NodeAssessment project_assessment(Score score) {
  graph::NodeAssessment assessment;
  assessment.classification = graph::Classification::ActiveProject;
  assessment.classification_confidence = std::min(score.total, 1.0);
  assessment.source = graph::DecisionSource::DeterministicRule;
  assessment.evidence = graph::normalize_evidence(std::move(score.atoms));
  return assessment;
}

// Path words of leftovers, tested in this order.
struct TokenRule {
  std::vector<std::string_view> tokens;
  double weight;
  graph::Classification classification;
  double confidence;
};

const std::array<TokenRule, 2>& token_rules() {
  static const std::array<TokenRule, 2> rules = {{
      {{"m5-transfer", "transfer", "migration", "old-mac", "from-", "imported"},
       0.6,
       graph::Classification::MigrationArtifact,
       0.75},
      {{"backup", "backups", "bak", "snapshot", "archive"}, 0.5, graph::Classification::BackupSnapshot, 0.7},
  }};
  return rules;
}

}  // namespace

graph::DirectoryNode make_dir_node(const std::filesystem::path& dir, const DirAggregate& aggregate,
                                   std::string_view volume_id, graph::NodeAssessment assessment,
                                   std::string_view dominant_type) {
  graph::DirectoryNode node;
  node.id = kit::new_uuid_v4();
  node.path = dir;
  node.file_count = aggregate.file_count;
  node.total_size = aggregate.total_size;
  node.dominant_type = std::string(dominant_type);
  for (const graph::EvidenceAtom& atom : assessment.evidence) node.structure_signals.push_back(atom.value);
  node.assessment = std::move(assessment);
  node.is_sacred = aggregate.is_sacred;
  if (aggregate.is_sacred) {
    graph::SacredProvenance provenance;
    provenance.reasons = {graph::SacredReason::InheritedFromAncestor};
    provenance.inherited_from = kit::utf8_lossy(dir.native());
    node.sacred_provenance = std::move(provenance);
  }
  node.volume_id = std::string(volume_id);
  return node;
}

std::vector<graph::DirectoryNode> detect_projects(std::span<const FileNode> nodes, const std::filesystem::path& root,
                                                  std::string_view volume_id) {
  const auto root_parts = kit::path_components(root.native());
  const std::string root_text = rebuild(root_parts, root_parts.size());
  std::unordered_map<std::string, DirAggregate> aggregates;
  ParentChain chain;
  for (const FileNode& node : nodes) add_file(node, root_parts, root_text, aggregates, chain);

  std::vector<graph::DirectoryNode> projects;
  for (const auto& [dir, aggregate] : aggregates) {
    for (const ProjectType& type : kProjectTypes) {
      Score score = type.score(aggregate);
      if (score.total < type.threshold) continue;
      projects.push_back(make_dir_node(dir, aggregate, volume_id, project_assessment(std::move(score)), type.dominant_type));
      break;
    }
  }
  std::sort(projects.begin(), projects.end(), [](const graph::DirectoryNode& a, const graph::DirectoryNode& b) {
    return kit::path_less(a.path.native(), b.path.native());
  });
  return projects;
}

namespace {

// Nodes are judged on the worker pool in blocks of this many, in order.
constexpr std::size_t kNodesPerBlock = 1024;

// The artifact a node's path makes, if any: the first rule with a token in
// the lower-cased part of the path below the scanned folder (a folder
// above it, such as a drive folder named "old-backups", says nothing of
// the files in it).
std::optional<MigrationArtifact> migration_artifact(const FileNode& node) {
  // Invalid UTF-8 is replaced first.
  const std::string text = kit::unicode_lower(kit::path_below_scanned_root(node.path.native(), node.relative_path));
  for (const TokenRule& rule : token_rules()) {
    std::vector<graph::EvidenceAtom> atoms;
    for (std::string_view token : rule.tokens) {
      if (text.find(token) == std::string::npos) continue;
      atoms.push_back({graph::EvidenceKind::PathToken, fmt::format("path contains '{}'", token), rule.weight,
                       graph::DecisionSource::DeterministicRule});
    }
    if (atoms.empty()) continue;
    graph::NodeAssessment assessment;
    assessment.classification = rule.classification;
    assessment.classification_confidence = rule.confidence;
    assessment.source = graph::DecisionSource::DeterministicRule;
    assessment.evidence = graph::normalize_evidence(std::move(atoms));
    return MigrationArtifact{std::string(node.id), std::move(assessment)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<MigrationArtifact> detect_migration_artifacts(std::span<const FileNode> nodes) {
  std::vector<std::vector<MigrationArtifact>> blocks((nodes.size() + kNodesPerBlock - 1) / kNodesPerBlock);
  walk::for_each_index(blocks.size(), 1, [&](std::size_t b) {
    const std::size_t end = std::min(nodes.size(), (b + 1) * kNodesPerBlock);
    for (std::size_t i = b * kNodesPerBlock; i < end; ++i) {
      if (auto artifact = migration_artifact(nodes[i])) blocks[b].push_back(std::move(*artifact));
    }
  });
  std::vector<MigrationArtifact> artifacts;
  for (auto& block : blocks) {
    artifacts.insert(artifacts.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
  }
  return artifacts;
}

std::vector<graph::DirectoryNode> detect_projects(std::span<const graph::FileNode> nodes,
                                                  const std::filesystem::path& root, std::string_view volume_id) {
  return detect_projects(walk::FileRecords::viewing(nodes).records, root, volume_id);
}

std::vector<MigrationArtifact> detect_migration_artifacts(std::span<const graph::FileNode> nodes) {
  return detect_migration_artifacts(walk::FileRecords::viewing(nodes).records);
}

}  // namespace scan::project
