#include "report/top_clusters.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>

#include "kit/path_text.h"
#include "report/display.h"

namespace report {
namespace {

constexpr std::size_t kMaxTopClusters = 10;
constexpr std::string_view kSacredLine = "Contains sacred/no-touch material; action is blocked";

struct ClusterStyle {
  ReportTopClusterType type;
  ReportConfidenceBand band;
  std::vector<std::string> checklist;
  bool note_from_rationale;
};

std::optional<ClusterStyle> style_of(graph::ClusterType type) {
  switch (type) {
    case graph::ClusterType::ExactDuplicate:
      return ClusterStyle{ReportTopClusterType::ExactConfirmed,
                          ReportConfidenceBand::Confirmed,
                          {"Confirm canonical file is the copy to keep",
                           "Inspect every duplicate file path before planning deletion",
                           "Generate an explicit plan before any filesystem action"},
                          false};
    case graph::ClusterType::PerceptualDuplicate:
      return ClusterStyle{ReportTopClusterType::Perceptual,
                          ReportConfidenceBand::ReviewRequired,
                          {"Open files side-by-side before deciding", "Do not treat visual similarity as deletion proof",
                           "Keep as review-only unless a human approves each file"},
                          false};
    case graph::ClusterType::TemporalGroup:
      return ClusterStyle{ReportTopClusterType::Temporal,
                          ReportConfidenceBand::HighConfidence,
                          {"Review temporal grouping context", "Do not infer duplicate status from timestamps alone"},
                          true};
    default: return std::nullopt;
  }
}

// The display text of the file's folder, always ending in "/".
std::string folder_text(std::string_view path, std::string_view root) {
  std::optional<std::string> parent = kit::path_parent(path);
  std::string text = display_relative_path(parent ? *parent : std::string(root), root);
  if (!text.ends_with('/')) text += '/';
  return text;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<ReportTopCluster> entry_for(const graph::ClusterNode& cluster, const ClusterStyle& style,
                                          const FileIndex& files, std::string_view root) {
  // One index entry per id: the same entry is the same file node.
  std::vector<const ClusterMember*> members;
  members.reserve(cluster.members.size());
  for (const graph::NodeId& id : cluster.members) {
    if (auto it = files.find(id); it != files.end()) members.push_back(&it->second);
  }
  if (members.empty()) return std::nullopt;
  const ClusterMember* keeper = members.front();
  if (cluster.canonical) {
    if (auto it = files.find(*cluster.canonical); it != files.end()) keeper = &it->second;
  }

  ReportTopCluster out;
  out.type = style.type;
  out.confidence_band = style.band;
  out.canonical_path = folder_text(keeper->path, root);
  out.canonical_file_path = display_relative_path(keeper->path, root);
  out.contains_sacred = keeper->is_sacred;
  // Both lists in text order without repeats, sorted once at the end.
  std::vector<std::string>& folders = out.duplicate_paths;
  std::vector<std::string>& file_paths = out.duplicate_file_paths;
  file_paths.reserve(members.size());
  for (const ClusterMember* m : members) {
    out.size_bytes = saturating_add(out.size_bytes, m->size);
    if (m == keeper) continue;
    if (std::string folder = folder_text(m->path, root); folder != out.canonical_path) {
      if (folders.empty() || folders.back() != folder) folders.push_back(std::move(folder));
    }
    file_paths.push_back(display_relative_path(m->path, root));
    out.recoverable_bytes = saturating_add(out.recoverable_bytes, m->size);
    out.contains_sacred = out.contains_sacred || m->is_sacred;
  }
  for (std::vector<std::string>* list : {&folders, &file_paths}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  out.file_count = members.size();
  out.review_checklist = style.checklist;
  if (out.contains_sacred) out.review_checklist.emplace_back(kSacredLine);
  if (style.note_from_rationale) out.note = cluster.rationale;
  return out;
}

// Largest first, then by folder; entries equal in both follow what they
// show, not the clusters' random ids, so one tree always gives one order.
bool ranks_before(const ReportTopCluster& a, const ReportTopCluster& b) {
  if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
  auto shown = [](const ReportTopCluster& c) {
    return std::tie(c.canonical_path, c.canonical_file_path, c.type, c.duplicate_file_paths, c.duplicate_paths,
                    c.file_count, c.recoverable_bytes, c.contains_sacred, c.note);
  };
  return shown(a) < shown(b);
}

// The bytes of the members found, as entry_for counts them; nullopt when no
// member is found (the cluster has no entry).
std::optional<std::uint64_t> member_bytes(const graph::ClusterNode& cluster, const FileIndex& files) {
  std::optional<std::uint64_t> total;
  for (const graph::NodeId& id : cluster.members) {
    if (auto it = files.find(id); it != files.end()) total = saturating_add(total.value_or(0), it->second.size);
  }
  return total;
}

}  // namespace

ClusterMember cluster_member(const graph::FileNode& node) {
  return ClusterMember{node.path.native(), node.size, node.is_sacred};
}

bool has_top_cluster_entry(graph::ClusterType type) { return style_of(type).has_value(); }

std::vector<ReportTopCluster> select_top_clusters(std::span<const graph::ClusterNode> clusters,
                                                  const FileIndex& files, std::string_view root) {
  // A heap of at most ten entries with the one ranked last on top: a cluster
  // smaller than that one is passed over before its member lists are built.
  std::vector<ReportTopCluster> kept;
  kept.reserve(kMaxTopClusters + 1);
  for (const graph::ClusterNode& cluster : clusters) {
    auto style = style_of(cluster.cluster_type);
    if (!style) continue;
    if (kept.size() == kMaxTopClusters) {
      auto bytes = member_bytes(cluster, files);
      if (!bytes || *bytes < kept.front().size_bytes) continue;
    }
    auto entry = entry_for(cluster, *style, files, root);
    if (!entry) continue;
    kept.push_back(std::move(*entry));
    std::push_heap(kept.begin(), kept.end(), ranks_before);
    if (kept.size() > kMaxTopClusters) {
      std::pop_heap(kept.begin(), kept.end(), ranks_before);
      kept.pop_back();
    }
  }
  std::sort_heap(kept.begin(), kept.end(), ranks_before);
  return kept;
}

}  // namespace report
