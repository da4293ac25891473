#include "report/top_clusters.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <bit>
#include <functional>
#include <limits>
#include <optional>
#include <tuple>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "kit/byte_size.h"
#include "kit/path_text.h"
#include "kit/worker_pool.h"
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
  // Whether moving the members other than the keeper is what the cluster
  // proposes: duplicates do; a temporal group is files made together,
  // which claims nothing recoverable.
  bool claims_recoverable;
};

std::optional<ClusterStyle> style_of(graph::ClusterType type) {
  switch (type) {
    case graph::ClusterType::ExactDuplicate:
      return ClusterStyle{ReportTopClusterType::ExactConfirmed,
                          ReportConfidenceBand::Confirmed,
                          {"Confirm canonical file is the copy to keep",
                           "Inspect every duplicate file path before planning deletion",
                           "Generate an explicit plan before any filesystem action"},
                          false,
                          true};
    case graph::ClusterType::PerceptualDuplicate:
      return ClusterStyle{ReportTopClusterType::Perceptual,
                          ReportConfidenceBand::ReviewRequired,
                          {"Open files side-by-side before deciding", "Do not treat visual similarity as deletion proof",
                           "Keep as review-only unless a human approves each file"},
                          false,
                          true};
    case graph::ClusterType::TemporalGroup:
      return ClusterStyle{ReportTopClusterType::Temporal,
                          ReportConfidenceBand::HighConfidence,
                          {"Review temporal grouping context", "Do not infer duplicate status from timestamps alone"},
                          true,
                          false};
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
    kit::parallel_sort(list.begin(), list.end(), less);
  } else {
    std::sort(list.begin(), list.end(), less);
  }
}

// Eight bytes of a text from `from` on as a number that orders as they do
// (past its end, zero bytes: a text holds no zero byte, so a shorter text
// still comes first).
std::uint64_t leading_bytes(std::string_view text, std::size_t from = 0) {
  std::uint64_t head = 0;
  for (std::size_t k = from; k < from + 8; ++k) {
    head = (head << 8) | (k < text.size() ? static_cast<unsigned char>(text[k]) : 0U);
  }
  return head;
}

// Sorted as bytes, without repeats. A long list is sorted as records of
// each text's first 24 bytes and its place, on the worker pool: most
// comparisons are then settled without reaching the texts, which lie all
// over memory.
template <typename Text>
void sort_unique(std::vector<Text>& list) {
  if (list.size() < kParallelSortFrom) {
    if (!std::is_sorted(list.begin(), list.end())) std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return;
  }
  struct Keyed {
    std::array<std::uint64_t, 3> head;
    std::size_t at;
  };
  std::vector<Keyed> keyed(list.size());
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, list.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) {
      keyed[i] = Keyed{{leading_bytes(list[i], 0), leading_bytes(list[i], 8), leading_bytes(list[i], 16)}, i};
    }
  });
  kit::parallel_sort(keyed.begin(), keyed.end(), [&list](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    return list[a.at] < list[b.at];
  });
  std::vector<Text> sorted;
  sorted.reserve(list.size());
  for (const Keyed& k : keyed) {
    if (sorted.empty() || sorted.back() != list[k.at]) sorted.push_back(std::move(list[k.at]));
  }
  list = std::move(sorted);
}

// The display texts of many paths, sorted as bytes without repeats, end to
// end: each a view of its path where that is what is shown (nearly always),
// else made apart; the views are sorted, and the texts copied once, in
// their final order, into the list.
ReportTextList sorted_display_texts(std::span<const ClusterMember* const> members, std::string_view root) {
  auto each = [](std::size_t count, const auto& body) {
    if (count < kParallelSortFrom) return body(std::size_t{0}, count);
    kit::parallel_for(tbb::blocked_range<std::size_t>(0, count),
                      [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  };
  const std::size_t n = members.size();
  std::vector<std::string_view> views(n);
  std::vector<std::uint8_t> apart(n, 0);
  each(n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i != to; ++i) {
      if (auto view = display_relative_view(members[i]->path, root)) {
        views[i] = *view;
      } else {
        apart[i] = 1;
      }
    }
  });
  std::vector<std::size_t> made_at;
  for (std::size_t i = 0; i < n; ++i) {
    if (apart[i] != 0) made_at.push_back(i);
  }
  apart = {};
  std::vector<std::string> made(made_at.size());
  each(made.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k != to; ++k) {
      made[k] = display_relative_path(members[made_at[k]]->path, root);
      views[made_at[k]] = made[k];
    }
  });
  sort_unique(views);

  ReportTextList list;
  list.ends.resize(views.size());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < views.size(); ++i) {
    bytes += views[i].size();
    list.ends[i] = bytes;
  }
  list.bytes.resize(bytes);
  each(views.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i != to; ++i) {
      if (views[i].empty()) continue;
      std::memcpy(list.bytes.data() + (i == 0 ? 0 : list.ends[i - 1]), views[i].data(), views[i].size());
    }
  });
  return list;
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
  // The other members in the order their paths lie in memory (the order
  // the file nodes came in, which keeps a folder's files together), so
  // that each folder's text is made about once and the paths are read in
  // turn. Both lists are put in text order without repeats at the end.
  std::vector<std::pair<const char*, const ClusterMember*>> others;
  others.reserve(members.size());
  // A look-alike group is joined by chains: a decision on it moves, and so
  // frees, only the look-alikes of the keeper.
  const bool look_alikes = cluster.cluster_type == graph::ClusterType::PerceptualDuplicate;
  const int reach = graph::perceptual_max_distance(graph::decision_threshold(cluster));
  for (const ClusterMember* m : members) {
    out.size_bytes = saturating_add(out.size_bytes, m->size);
    if (m == keeper) continue;
    others.emplace_back(m->path.data(), m);
    if (look_alikes && (m->look == 0 || keeper->look == 0 || std::popcount(m->look ^ keeper->look) > reach)) continue;
    // A protected copy never moves; another copy frees what its blocks are
    // now, nothing while another hard link keeps them.
    if (style.claims_recoverable && !m->is_sacred) {
      out.recoverable_bytes =
          saturating_add(out.recoverable_bytes, kit::bytes_freed_by_moving_away(std::string(m->path), m->size, m->freed));
    }
    out.contains_sacred = out.contains_sacred || m->is_sacred;
  }
  sort_list(others, [](const auto& a, const auto& b) { return std::less<const char*>{}(a.first, b.first); });
  std::vector<std::string>& folders = out.duplicate_paths;
  std::vector<const ClusterMember*> in_order;
  in_order.reserve(others.size());
  FolderTexts folder_of(root);
  for (const auto& [at, m] : others) {
    if (const std::string& folder = folder_of.of(m->path); folder != out.canonical_path) {
      if (folders.empty() || folders.back() != folder) folders.push_back(folder);
    }
    in_order.push_back(m);
  }
  others = {};
  sort_unique(folders);
  out.duplicate_file_paths = sorted_display_texts(in_order, root);
  in_order = {};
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

TopClusterCandidates::TopClusterCandidates(const graph::ClusterListing& listing) {
  // Every reference to an id (a member or a keeper) gets the slot of its
  // id, found or made in one pass over an open-addressed table.
  const std::span<const graph::ClusterNode> clusters = listing.clusters();
  std::size_t refs = 0;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (has_top_cluster_entry(clusters[i].cluster_type)) {
      refs += listing.members(i).size() + (clusters[i].canonical ? 1 : 0);
    }
  }
  if (refs == 0) return;
  slots_.reserve(refs);
  table_.assign(std::bit_ceil(2 * refs), 0);
  const std::size_t mask = table_.size() - 1;
  auto slot_for = [&](std::string_view id) {
    std::size_t at = std::hash<std::string_view>{}(id) & mask;
    for (; table_[at] != 0; at = (at + 1) & mask) {
      if (ids_[table_[at] - 1] == id) return table_[at] - 1;
    }
    ids_.push_back(id);
    table_[at] = static_cast<std::uint32_t>(ids_.size());
    return table_[at] - 1;
  };
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const graph::ClusterNode& cluster = clusters[i];
    if (!has_top_cluster_entry(cluster.cluster_type)) continue;
    const std::span<const std::string_view> members = listing.members(i);
    candidates_.push_back(Candidate{&cluster, slots_.size(), members.size(), cluster.canonical.has_value()});
    for (std::string_view id : members) slots_.push_back(slot_for(id));
    if (cluster.canonical) slots_.push_back(slot_for(*cluster.canonical));
  }
  members_.resize(ids_.size());
  filled_.resize(ids_.size());
}

TopClusterCandidates::TopClusterCandidates(const graph::ClusterListing& listing, std::size_t slot_count,
                                           const Resolver& resolve) {
  const std::span<const graph::ClusterNode> clusters = listing.clusters();
  std::vector<std::string_view> refs;
  std::size_t count = 0;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (has_top_cluster_entry(clusters[i].cluster_type)) {
      count += listing.members(i).size() + (clusters[i].canonical ? 1 : 0);
    }
  }
  refs.reserve(count);
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const graph::ClusterNode& cluster = clusters[i];
    if (!has_top_cluster_entry(cluster.cluster_type)) continue;
    const std::span<const std::string_view> members = listing.members(i);
    candidates_.push_back(Candidate{&cluster, refs.size(), members.size(), cluster.canonical.has_value()});
    refs.insert(refs.end(), members.begin(), members.end());
    if (cluster.canonical) refs.push_back(*cluster.canonical);
  }
  slots_.assign(refs.size(), kNoSlot);
  resolve(refs, slots_);
  for (std::uint32_t& slot : slots_) {
    if (slot != kNoSlot && slot >= slot_count) slot = kNoSlot;
  }
  members_.resize(slot_count);
  filled_.resize(slot_count);
}

std::optional<std::size_t> TopClusterCandidates::slot_of(std::string_view id) const {
  if (table_.empty()) return std::nullopt;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(id) & mask; table_[at] != 0; at = (at + 1) & mask) {
    if (ids_[table_[at] - 1] == id) return table_[at] - 1;
  }
  return std::nullopt;
}

void TopClusterCandidates::fill(std::size_t slot, ClusterMember member) {
  members_[slot] = member;
  filled_[slot] = 1;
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
      if (slots_[k] == kNoSlot || !filled_[slots_[k]]) continue;
      members.push_back(&members_[slots_[k]]);
      bytes = saturating_add(bytes, members.back()->size);
    }
    if (members.empty()) continue;
    if (kept.size() == kMaxTopClusters && bytes < kept.front().size_bytes) continue;
    const ClusterMember* keeper = members.front();
    if (const std::uint32_t k = c.has_keeper ? slots_[c.first + c.count] : kNoSlot; k != kNoSlot && filled_[k]) {
      keeper = &members_[k];
    }
    const std::optional<ClusterStyle> style = style_of(c.cluster->cluster_type);
    if (!style) continue;
    kept.push_back(entry_for(*c.cluster, *style, members, keeper, root));
    std::push_heap(kept.begin(), kept.end(), ranks_before);
    if (kept.size() > kMaxTopClusters) {
      std::pop_heap(kept.begin(), kept.end(), ranks_before);
      kept.pop_back();
    }
  }
  std::sort_heap(kept.begin(), kept.end(), ranks_before);
  return kept;
}

std::uint64_t look_of(std::optional<std::string_view> perceptual_hash) {
  if (!perceptual_hash) return 0;
  return graph::parse_perceptual_hash(*perceptual_hash).value_or(0);
}

ClusterMember cluster_member(const graph::FileNode& node) {
  return ClusterMember{node.path.native(), node.size, node.is_sacred, look_of(node.perceptual_hash),
                       kit::bytes_freed_by_removal(node.size, node.allocated_size, 1)};
}

bool has_top_cluster_entry(graph::ClusterType type) {
  // Asked of every cluster: the types style_of gives a style, without
  // making one.
  switch (type) {
    case graph::ClusterType::ExactDuplicate:
    case graph::ClusterType::PerceptualDuplicate:
    case graph::ClusterType::TemporalGroup: return true;
    default: return false;
  }
}

std::vector<ReportTopCluster> select_top_clusters(std::span<const graph::ClusterNode> clusters,
                                                  const FileIndex& files, std::string_view root) {
  const graph::ClusterListing listing(std::vector<graph::ClusterNode>(clusters.begin(), clusters.end()));
  TopClusterCandidates candidates(listing);
  const auto ids = candidates.ids();
  for (std::size_t slot = 0; slot < ids.size(); ++slot) {
    if (auto it = files.find(ids[slot]); it != files.end()) candidates.fill(slot, it->second);
  }
  return candidates.select(root);
}

}  // namespace report
