#include "report/top_clusters.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>

#include <tbb/parallel_sort.h>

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

// The folder text of a display text of a folder: always ending in "/".
std::string with_slash(std::string text) {
  if (!text.ends_with('/')) text += '/';
  return text;
}

// The text before the last "/" of a plain path with a parent below the
// file system root: that is its parent, and nothing else has to be parsed.
std::optional<std::string_view> plain_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || !kit::is_plain_path(path)) return std::nullopt;
  return path.substr(0, slash);
}

// The display text of the file's folder, always ending in "/".
std::string folder_text(std::string_view path, std::string_view root) {
  if (auto parent = plain_parent(path)) return with_slash(display_relative_path(*parent, root));
  std::optional<std::string> parent = kit::path_parent(path);
  return with_slash(display_relative_path(parent ? *parent : std::string(root), root));
}

// Folder texts of paths met one after another: files of one folder tend to
// follow each other, and their folder is shown once.
class FolderTexts {
 public:
  explicit FolderTexts(std::string_view root) : root_(root) {}
  const std::string& of(std::string_view path) {
    auto parent = plain_parent(path);
    if (!parent) {
      last_parent_.reset();
      text_ = folder_text(path, root_);
    } else if (parent != last_parent_) {
      last_parent_ = parent;
      text_ = with_slash(display_relative_path(*parent, root_));
    }
    return text_;
  }

 private:
  std::string_view root_;
  std::optional<std::string_view> last_parent_;
  std::string text_;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Lists this long are sorted on the worker pool.
constexpr std::size_t kParallelSortFrom = std::size_t{1} << 15;

template <typename T, typename Less = std::less<>>
void sort_list(std::vector<T>& list, Less less = {}) {
  if (list.size() >= kParallelSortFrom) {
    tbb::parallel_sort(list.begin(), list.end(), less);
  } else {
    std::sort(list.begin(), list.end(), less);
  }
}

// Sorted, without repeats; a list already in order (members stored in
// path order) is only checked.
void sort_unique(std::vector<std::string>& list) {
  if (!std::is_sorted(list.begin(), list.end())) sort_list(list);
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The first eight bytes of a text as a number that orders as they do.
std::uint64_t leading_bytes(std::string_view text) {
  std::uint64_t head = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    head = (head << 8) | (k < text.size() ? static_cast<unsigned char>(text[k]) : 0U);
  }
  return head;
}

// `members` the facts of the resolved members in stored order, `keeper`
// one of them or the keeper found outside them; the same entry is the same
// file node.
ReportTopCluster entry_for(const graph::ClusterNode& cluster, const ClusterStyle& style,
                           std::span<const ClusterMember* const> members, const ClusterMember* keeper,
                           std::string_view root) {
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
  FolderTexts folder_of(root);
  for (const ClusterMember* m : members) {
    out.size_bytes = saturating_add(out.size_bytes, m->size);
    if (m == keeper) continue;
    if (const std::string& folder = folder_of.of(m->path); folder != out.canonical_path) {
      if (folders.empty() || folders.back() != folder) folders.push_back(folder);
    }
    file_paths.push_back(display_relative_path(m->path, root));
    out.recoverable_bytes = saturating_add(out.recoverable_bytes, m->size);
    out.contains_sacred = out.contains_sacred || m->is_sacred;
  }
  sort_unique(folders);
  sort_unique(file_paths);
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

}  // namespace

TopClusterCandidates::TopClusterCandidates(std::span<const graph::ClusterNode> clusters) {
  // Every reference to an id (a member or a keeper) with where its slot
  // goes; sorted by id (its leading bytes first, which settle most
  // comparisons without reading the text), equal ids share one slot.
  struct Ref {
    std::uint64_t head;
    std::string_view id;
    std::size_t at;
  };
  std::vector<Ref> refs;
  for (const graph::ClusterNode& cluster : clusters) {
    if (!has_top_cluster_entry(cluster.cluster_type)) continue;
    candidates_.push_back(Candidate{&cluster, refs.size(), cluster.members.size(), cluster.canonical.has_value()});
    for (const graph::NodeId& id : cluster.members) refs.push_back(Ref{leading_bytes(id), id, refs.size()});
    if (cluster.canonical) refs.push_back(Ref{leading_bytes(*cluster.canonical), *cluster.canonical, refs.size()});
  }
  sort_list(refs, [](const Ref& a, const Ref& b) { return a.head != b.head ? a.head < b.head : a.id < b.id; });
  slots_.resize(refs.size());
  for (const Ref& r : refs) {
    if (ids_.empty() || ids_.back() != r.id) ids_.push_back(r.id);
    slots_[r.at] = static_cast<std::uint32_t>(ids_.size() - 1);
  }
  members_.resize(ids_.size());
  filled_.resize(ids_.size());
}

std::optional<std::size_t> TopClusterCandidates::slot_of(std::string_view id) {
  std::size_t from = cursor_ > 0 && ids_[cursor_ - 1] < id ? cursor_ : 0;
  if (from < ids_.size() && ids_[from] != id) {
    from = static_cast<std::size_t>(std::lower_bound(ids_.begin() + static_cast<std::ptrdiff_t>(from), ids_.end(), id) -
                                    ids_.begin());
  }
  if (from == ids_.size() || ids_[from] != id) return std::nullopt;
  cursor_ = from + 1;
  return from;
}

void TopClusterCandidates::fill(std::size_t slot, ClusterMember member) {
  members_[slot] = member;
  filled_[slot] = true;
}

std::vector<ReportTopCluster> TopClusterCandidates::select(std::string_view root) const {
  // A heap of at most ten entries with the one ranked last on top: a cluster
  // smaller than that one is passed over before its member lists are built.
  std::vector<ReportTopCluster> kept;
  kept.reserve(kMaxTopClusters + 1);
  std::vector<const ClusterMember*> members;
  for (const Candidate& c : candidates_) {
    members.clear();
    std::uint64_t bytes = 0;
    for (std::size_t k = c.first; k < c.first + c.count; ++k) {
      if (!filled_[slots_[k]]) continue;
      members.push_back(&members_[slots_[k]]);
      bytes = saturating_add(bytes, members.back()->size);
    }
    if (members.empty()) continue;
    if (kept.size() == kMaxTopClusters && bytes < kept.front().size_bytes) continue;
    const ClusterMember* keeper = members.front();
    if (c.has_keeper && filled_[slots_[c.first + c.count]]) keeper = &members_[slots_[c.first + c.count]];
    kept.push_back(entry_for(*c.cluster, *style_of(c.cluster->cluster_type), members, keeper, root));
    std::push_heap(kept.begin(), kept.end(), ranks_before);
    if (kept.size() > kMaxTopClusters) {
      std::pop_heap(kept.begin(), kept.end(), ranks_before);
      kept.pop_back();
    }
  }
  std::sort_heap(kept.begin(), kept.end(), ranks_before);
  return kept;
}

ClusterMember cluster_member(const graph::FileNode& node) {
  return ClusterMember{node.path.native(), node.size, node.is_sacred};
}

bool has_top_cluster_entry(graph::ClusterType type) { return style_of(type).has_value(); }

std::vector<ReportTopCluster> select_top_clusters(std::span<const graph::ClusterNode> clusters,
                                                  const FileIndex& files, std::string_view root) {
  TopClusterCandidates candidates(clusters);
  const auto ids = candidates.ids();
  for (std::size_t slot = 0; slot < ids.size(); ++slot) {
    if (auto it = files.find(ids[slot]); it != files.end()) candidates.fill(slot, it->second);
  }
  return candidates.select(root);
}

}  // namespace report
