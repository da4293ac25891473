#include "scan/detect/duplicate.h"

#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "graph/assessment.h"
#include "graph/perceptual_look.h"
#include "kit/byte_size.h"
#include "kit/log.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/unique_fd.h"
#include "kit/uuid.h"
#include "kit/worker_pool.h"
#include "scan/detect/fingerprint.h"
#include "scan/walk/file_probe.h"
#include "scan/walk/worker_pool.h"

namespace scan::duplicate {
namespace {

using FileNode = walk::FileRecord;

constexpr const char* kLogTarget = "dorrik_core::duplicate";

std::string lowered(std::string_view path) { return kit::unicode_lower(kit::utf8_lossy(path)); }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

int metadata_score(const FileNode& n) {
  return (n.created_at ? 1 : 0) + (n.extension ? 1 : 0) + (n.blake3_hash ? 1 : 0);
}

// Decides a keeper contest by a list of tests: each returns >0 when the
// challenger wins, <0 when the current best wins, 0 when they tie.
using Test = std::function<int(const FileNode& best, const FileNode& challenger)>;

int prefer_true(bool best, bool challenger) { return best == challenger ? 0 : (challenger ? 1 : -1); }

template <typename T>
int prefer_larger(T best, T challenger) {
  return best == challenger ? 0 : (challenger > best ? 1 : -1);
}

int shorter_then_ordered(const FileNode& best, const FileNode& challenger) {
  auto b = best.path.native().size(), c = challenger.path.native().size();
  if (b != c) return c < b ? 1 : -1;
  auto order = kit::compare_paths(challenger.path.native(), best.path.native());
  return order < 0 ? 1 : (order > 0 ? -1 : 0);
}

std::size_t choose_keeper(std::span<const FileNode* const> members, const std::vector<Test>& tests) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < members.size(); ++i) {
    for (const Test& test : tests) {
      int verdict = test(*members[best], *members[i]);
      if (verdict > 0) best = i;
      if (verdict != 0) break;
    }
  }
  return best;
}

const std::vector<Test>& exact_keeper_tests() {
  static const std::vector<Test> tests = {
      [](const FileNode& b, const FileNode& c) { return prefer_true(b.is_sacred, c.is_sacred); },
      [](const FileNode& b, const FileNode& c) {
        return prefer_true(is_active_root(b.path.native()), is_active_root(c.path.native()));
      },
      [](const FileNode& b, const FileNode& c) {
        return prefer_true(!is_backup_path(b.path.native()), !is_backup_path(c.path.native()));
      },
      [](const FileNode& b, const FileNode& c) { return prefer_larger(metadata_score(b), metadata_score(c)); },
      shorter_then_ordered,
  };
  return tests;
}

enum class ExactVariant { StoredFull, Rehashed, Candidate };

graph::EvidenceAtom graph_atom(std::string value, double weight) {
  return {graph::EvidenceKind::DuplicateSignal, std::move(value), weight, graph::DecisionSource::DeterministicGraph};
}

std::vector<graph::Edge> keeper_edges_or_pairs(const std::vector<const FileNode*>& kept, graph::EdgeType type,
                                               const std::string& evidence) {
  std::vector<graph::Edge> edges;
  std::size_t limit = kept.size() > kPairwiseEdgeMemberLimit ? 1 : kept.size();
  for (std::size_t i = 0; i < limit; ++i) {
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      edges.push_back({std::string(kept[i]->id), std::string(kept[j]->id), type, 1.0, {evidence}});
    }
  }
  return edges;
}

// A hash group's keeper chosen and its hard-link siblings set aside (the
// keeper first in `collapse.kept`), and whether a member is protected.
void shape_exact_group(const std::vector<const FileNode*>& members, bool& contains_sacred,
                       HardlinkCollapse& collapse) {
  contains_sacred = std::any_of(members.begin(), members.end(), [](const FileNode* n) { return n->is_sacred; });
  const FileNode* keeper = members[choose_keeper(members, exact_keeper_tests())];
  collapse = collapse_hardlink_siblings(members, keeper->id);
}

// One exact cluster as built from a shaped hash group: the cluster (its
// members' ids left out when not asked for), its kept members (the keeper
// first) and the evidence its edges carry.
struct BuiltExact {
  graph::ClusterNode cluster;
  std::vector<const FileNode*> kept;
  std::string edge_evidence;
};

// Builds one exact cluster from a shaped hash group and adds it to the
// counters; a group that collapses below two members gives nothing.
std::optional<BuiltExact> make_exact_cluster(const std::string& hash, bool contains_sacred,
                                             const HardlinkCollapse& collapse, ExactVariant variant,
                                             DuplicateStats& stats, bool with_members = true) {
  if (collapse.kept.size() < 2) return std::nullopt;
  const FileNode* keeper = collapse.kept.front();

  std::string note = collapse.siblings_dropped > 0
                         ? fmt::format(" ({} hardlink sibling(s) excluded: 0 bytes reclaimable)", collapse.siblings_dropped)
                         : std::string();
  std::string short_hash = hash.substr(0, 8);
  std::size_t n = collapse.kept.size();
  std::string atom_value, rationale, cluster_rationale, edge_evidence;
  switch (variant) {
    case ExactVariant::StoredFull:
      atom_value = "blake3:" + hash;
      rationale = fmt::format("Exact duplicate cluster: {} files, {} {}{}", n, "blake3", short_hash, note);
      cluster_rationale = fmt::format("blake3 exact match: {}{}", hash, note);
      edge_evidence = "blake3:" + hash;
      break;
    case ExactVariant::Rehashed:
      atom_value = "confirmed full hash: " + short_hash;
      rationale = fmt::format("Exact duplicate cluster: {} files, {} {}{}", n, "confirmed full hash", short_hash, note);
      cluster_rationale = fmt::format("confirmed full-hash exact match: {}{}", hash, note);
      edge_evidence = "confirmed_blake3:" + hash;
      break;
    case ExactVariant::Candidate:
      atom_value = "candidate confirmed via blake3: " + short_hash;
      rationale = fmt::format("Confirmed duplicate: {} files, blake3 {}{}", n, short_hash, note);
      cluster_rationale = fmt::format("candidate confirmed via blake3: {}{}", hash, note);
      edge_evidence = "confirmed_blake3:" + hash;
      break;
  }
  graph::NodeAssessment assessment;
  assessment.classification = graph::Classification::Unknown;
  assessment.classification_confidence = 1.0;
  if (!contains_sacred) assessment.action_confidence = 1.0;
  assessment.source = graph::DecisionSource::DeterministicGraph;
  assessment.evidence = {graph_atom(atom_value, 1.0)};
  assessment.rationale = rationale;

  BuiltExact out;
  graph::ClusterNode& cluster = out.cluster;
  cluster.id = kit::new_uuid_v4();
  cluster.cluster_type = graph::ClusterType::ExactDuplicate;
  if (with_members) {
    for (const FileNode* m : collapse.kept) cluster.members.emplace_back(m->id);
  }
  cluster.canonical = keeper->id;
  cluster.confidence = 1.0;
  cluster.rationale = cluster_rationale;
  cluster.contains_sacred = contains_sacred;
  cluster.assessment = assessment;
  out.kept = collapse.kept;
  out.edge_evidence = std::move(edge_evidence);

  stats.groups += 1;
  stats.total_files += n;
  stats.space_recoverable_bytes =
      stats.space_recoverable_bytes > UINT64_MAX - collapse.reclaimable_bytes ? UINT64_MAX
                                                                              : stats.space_recoverable_bytes + collapse.reclaimable_bytes;
  if (contains_sacred) stats.sacred_clusters += 1;
  return out;
}

// Builds one exact cluster from a shaped hash group; adds it and its edges
// to `clusters` and `edges`, and to its counters. A group that collapses
// below two members adds nothing.
void emit_exact_cluster(const std::string& hash, bool contains_sacred, const HardlinkCollapse& collapse,
                        ExactVariant variant, std::vector<graph::ClusterNode>& clusters,
                        std::vector<graph::Edge>& edges, DuplicateStats& stats) {
  std::optional<BuiltExact> built = make_exact_cluster(hash, contains_sacred, collapse, variant, stats);
  if (!built) return;
  clusters.push_back(std::move(built->cluster));
  auto new_edges = keeper_edges_or_pairs(built->kept, graph::EdgeType::ExactDuplicateOf, built->edge_evidence);
  edges.insert(edges.end(), std::make_move_iterator(new_edges.begin()), std::make_move_iterator(new_edges.end()));
}

// Builds one exact cluster from a hash group (see emit_exact_cluster).
void build_exact_cluster(const std::string& hash, const std::vector<const FileNode*>& members, ExactVariant variant,
                         std::vector<graph::ClusterNode>& clusters, std::vector<graph::Edge>& edges,
                         DuplicateStats& stats) {
  bool contains_sacred = false;
  HardlinkCollapse collapse;
  shape_exact_group(members, contains_sacred, collapse);
  emit_exact_cluster(hash, contains_sacred, collapse, variant, clusters, edges, stats);
}

// Groups items by key, groups in order of first appearance, members in input order.
template <typename Key>
struct OrderedGroups {
  std::vector<Key> order;
  std::unordered_map<Key, std::vector<const FileNode*>> groups;
  void add(const Key& key, const FileNode* node) {
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(node);
  }
};

struct SizeExtKey {
  std::uint64_t size;
  std::string extension;
  bool operator==(const SizeExtKey&) const = default;
};
struct SizeExtHash {
  std::size_t operator()(const SizeExtKey& k) const {
    return std::hash<std::uint64_t>()(k.size) * 31 + std::hash<std::string>()(k.extension);
  }
};

CandidateDuplicateGroup make_candidate(const char* strategy, std::string extension, std::uint64_t size,
                                       const std::vector<const FileNode*>& members) {
  CandidateDuplicateGroup g;
  g.strategy = strategy;
  g.extension = std::move(extension);
  g.size_bytes = size;
  g.file_count = members.size();
  for (const FileNode* m : members) {
    g.paths.emplace_back(m->relative_path);
    g.contains_sacred = g.contains_sacred || m->is_sacred;
  }
  return g;
}

std::uint64_t savings(const CandidateDuplicateGroup& g) {
  return g.file_count == 0 ? 0 : g.size_bytes * (g.file_count - 1);
}

void sort_by_savings(std::vector<CandidateDuplicateGroup>& groups) {
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return savings(a) > savings(b); });
}

// The full content digest of every file, in input order: taken from
// `ready` when it holds the file, else hashed on the worker pool. One file
// per task: sizes vary too much to batch them.
std::vector<Digest> full_digests(std::span<const FileNode* const> files, ReadyDigests* ready,
                                 const std::function<bool()>& stop, const walk::ListedRoot* listed) {
  std::vector<Digest> out(files.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto it = ready ? ready->find(files[i]) : ReadyDigests::iterator{};
    if (!ready || it == ready->end()) {
      missing.push_back(i);
      continue;
    }
    out[i] = std::move(it->second);
    ready->erase(it);
  }
  walk::for_each_index(missing.size(), 1, [&](std::size_t k) {
    if (stop && stop()) return;
    out[missing[k]] = full_digest(*files[missing[k]], listed, stop);
  });
  return out;
}

// Regroups members by their full content digests (`digests[i]` is that of
// `members[i]`); members that could not be hashed are logged with `failure`
// and left out.
OrderedGroups<std::string> group_by_digest(std::span<const FileNode* const> members, std::span<const Digest> digests,
                                           const char* failure) {
  OrderedGroups<std::string> out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Digest& digest = digests[i];
    if (!digest) {
      kit::logger_for(kLogTarget)->warn("{} {}: {}", failure, kit::utf8_lossy(members[i]->path.native()),
                                        digest.error().text());
      continue;
    }
    out.add(*digest, members[i]);
  }
  return out;
}

// ---- Perceptual ----------------------------------------------------------

// An image's width and height from its header, read through `listed` when
// given (never by the path), else by the path.
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_dimensions_of(const FileNode& n,
                                                                          const walk::ListedRoot* listed) {
  const std::filesystem::path path = n.path;
  if (!listed) return fingerprint::image_dimensions(path);
  kit::UniqueFd fd(walk::open_listed_file(*listed, path.native()));
  if (!fd) return std::nullopt;
  return fingerprint::image_dimensions_fd(fd.get(), path);
}

double similarity(std::uint64_t a, std::uint64_t b) { return 1.0 - static_cast<double>(std::popcount(a ^ b)) / 64.0; }

// The perceptual hashes split into blocks for finding near pairs: any two
// hashes within `max_d` bits of each other agree exactly on at least one of
// max_d + 1 blocks. Far looser thresholds (16 bits or more) use a single
// block of width 0, in which every hash meets every other.
class HashBlocks {
 public:
  explicit HashBlocks(int max_d) {
    if (max_d >= 16) {
      spans_.emplace_back(0, 0);
      return;
    }
    const int blocks = max_d + 1;
    for (int b = 0, offset = 0; b < blocks; ++b) {
      int width = 64 / blocks + (b < 64 % blocks ? 1 : 0);
      spans_.emplace_back(offset, width);
      offset += width;
    }
  }
  int count() const { return static_cast<int>(spans_.size()); }
  std::uint64_t value(std::uint64_t h, int b) const {
    auto [offset, width] = spans_[static_cast<std::size_t>(b)];
    if (width == 0) return 0;
    return width == 64 ? h : (h >> offset) & ((std::uint64_t{1} << width) - 1);
  }
  // Whether two hashes already agree on a block before `b`: a pair is
  // counted in the first block it shares.
  bool share_earlier(std::uint64_t x, std::uint64_t y, int b) const {
    for (int e = 0; e < b; ++e) {
      if (value(x, e) == value(y, e)) return true;
    }
    return false;
  }

 private:
  std::vector<std::pair<int, int>> spans_;  // bit offset, width
};

// The images grouped by hash value: class k holds the positions
// positions[first[k]] .. positions[first[k + 1] - 1], ascending; classes are
// numbered in order of their lowest position. Icons and other flat images
// share one value by the thousand, so the work below goes by class.
struct HashClasses {
  std::vector<std::uint64_t> value;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> class_of;  // by position

  std::size_t size() const { return value.size(); }
  std::span<const std::uint32_t> members(std::uint32_t k) const {
    return std::span(positions).subspan(first[k], first[k + 1] - first[k]);
  }
};

HashClasses classify(const std::vector<std::uint64_t>& hashes) {
  HashClasses out;
  std::unordered_map<std::uint64_t, std::uint32_t> index;
  index.reserve(hashes.size());
  out.class_of.resize(hashes.size());
  std::vector<std::uint32_t> counts;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    auto [it, fresh] = index.try_emplace(hashes[i], static_cast<std::uint32_t>(out.value.size()));
    if (fresh) {
      out.value.push_back(hashes[i]);
      counts.push_back(0);
    }
    out.class_of[i] = it->second;
    ++counts[it->second];
  }
  out.first.assign(out.value.size() + 1, 0);
  for (std::size_t k = 0; k < counts.size(); ++k) out.first[k + 1] = out.first[k] + counts[k];
  out.positions.resize(hashes.size());
  std::vector<std::uint32_t> fill(out.first.begin(), out.first.end() - 1);
  for (std::size_t i = 0; i < hashes.size(); ++i) out.positions[fill[out.class_of[i]]++] = static_cast<std::uint32_t>(i);
  return out;
}

using Buckets = std::unordered_map<std::uint64_t, std::vector<std::uint32_t>>;

// Finds, for one class at a time, the classes linked to it that were not
// yet seen, and marks them seen. A class leaves the buckets once seen, so
// no bucket entry is looked at again after its class joined a group.
class LinkFinder {
 public:
  LinkFinder(const HashClasses& classes, const HashBlocks& blocks, int max_d)
      : classes_(classes), blocks_(blocks), max_d_(max_d), buckets_(static_cast<std::size_t>(blocks.count())) {
    for (int b = 0; b < blocks.count(); ++b) {
      for (std::uint32_t k = 0; k < classes.size(); ++k) buckets_[static_cast<std::size_t>(b)][blocks.value(classes.value[k], b)].push_back(k);
    }
  }

  template <typename Fn>
  void take_unseen_links(std::uint32_t k, std::vector<char>& seen, Fn&& found) {
    const std::uint64_t h = classes_.value[k];
    for (int b = 0; b < blocks_.count(); ++b) {
      auto it = buckets_[static_cast<std::size_t>(b)].find(blocks_.value(h, b));
      if (it == buckets_[static_cast<std::size_t>(b)].end()) continue;
      std::vector<std::uint32_t>& bucket = it->second;
      for (std::size_t i = 0; i < bucket.size();) {
        const std::uint32_t other = bucket[i];
        if (!seen[other] && std::popcount(h ^ classes_.value[other]) <= max_d_) {
          seen[other] = 1;
          found(other);
        }
        if (seen[other]) {
          bucket[i] = bucket.back();
          bucket.pop_back();
        } else {
          ++i;
        }
      }
    }
  }

 private:
  const HashClasses& classes_;
  const HashBlocks& blocks_;
  int max_d_;
  std::vector<Buckets> buckets_;
};

// One connected group of linked images: its positions in grouping order and
// the links that first reached each member after the first, as (earlier,
// later) positions: a spanning tree of the group's links.
struct Group {
  std::vector<std::uint32_t> members;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tree;
};

// The groups of two or more images, in order of their lowest position. The
// member order is that of a depth-first walk over the links: each group
// starts at its lowest position, and the walk takes a member off a stack
// and stacks its linked, not yet seen positions in ascending order, so the
// highest of them comes next. Every image linked to one of a class is linked
// to all of them, so the walk sees classes whole, and only the first member
// of a class taken off the stack has anything new to stack.
std::vector<Group> link_groups(const HashClasses& classes, const HashBlocks& blocks, int max_d,
                               std::vector<std::uint32_t>& group_of_class) {
  std::vector<Group> groups;
  group_of_class.assign(classes.size(), UINT32_MAX);
  if (max_d < 0) return groups;
  LinkFinder finder(classes, blocks, max_d);
  std::vector<char> seen(classes.size(), 0), expanded(classes.size(), 0);
  std::vector<std::uint32_t> stack, fresh, reached;
  const auto n = static_cast<std::uint32_t>(classes.class_of.size());
  for (std::uint32_t start = 0; start < n; ++start) {
    const std::uint32_t start_class = classes.class_of[start];
    if (seen[start_class]) continue;
    seen[start_class] = 1;
    Group group;
    reached.assign(1, start_class);
    stack.assign(1, start);
    while (!stack.empty()) {
      const std::uint32_t p = stack.back();
      stack.pop_back();
      group.members.push_back(p);
      const std::uint32_t k = classes.class_of[p];
      if (expanded[k]) continue;
      expanded[k] = 1;
      fresh.clear();
      if (p == start) {
        for (std::uint32_t q : classes.members(k)) {
          if (q != p) fresh.push_back(q);
        }
      }
      finder.take_unseen_links(k, seen, [&](std::uint32_t other) {
        reached.push_back(other);
        for (std::uint32_t q : classes.members(other)) fresh.push_back(q);
      });
      std::sort(fresh.begin(), fresh.end());
      for (std::uint32_t q : fresh) {
        stack.push_back(q);
        group.tree.emplace_back(p, q);
      }
    }
    if (group.members.size() < 2) continue;
    for (std::uint32_t k : reached) group_of_class[k] = static_cast<std::uint32_t>(groups.size());
    groups.push_back(std::move(group));
  }
  return groups;
}

// How many linked pairs of each bit distance (0 .. max_d) every group has,
// `max_d + 1` counters per group. Pairs are counted class by class and
// never held.
std::vector<std::uint64_t> pair_counts(const HashClasses& classes, const HashBlocks& blocks, int max_d,
                                       const std::vector<std::uint32_t>& group_of_class, std::size_t groups) {
  const std::size_t width = static_cast<std::size_t>(max_d) + 1;
  std::vector<std::uint64_t> counts(groups * width, 0);
  for (std::uint32_t k = 0; k < classes.size(); ++k) {
    const std::uint64_t m = classes.members(k).size();
    if (group_of_class[k] != UINT32_MAX) counts[group_of_class[k] * width] += m * (m - 1) / 2;
  }
  for (int b = 0; b < blocks.count(); ++b) {
    Buckets buckets;
    for (std::uint32_t k = 0; k < classes.size(); ++k) {
      if (group_of_class[k] != UINT32_MAX) buckets[blocks.value(classes.value[k], b)].push_back(k);
    }
    for (const auto& [value, members] : buckets) {
      for (std::size_t x = 0; x < members.size(); ++x) {
        const std::uint64_t hx = classes.value[members[x]];
        for (std::size_t y = x + 1; y < members.size(); ++y) {
          const std::uint64_t hy = classes.value[members[y]];
          const int d = std::popcount(hx ^ hy);
          if (d > max_d || blocks.share_earlier(hx, hy, b)) continue;
          counts[group_of_class[members[x]] * width + static_cast<std::size_t>(d)] +=
              static_cast<std::uint64_t>(classes.members(members[x]).size()) * classes.members(members[y]).size();
        }
      }
    }
  }
  return counts;
}

// The nodes that hold a content hash, sorted by it, those of one hash in
// input order; and the runs of two or more nodes of one hash, in the order
// their first member appears. One array sorted on the worker pool rather
// than a table of every hash: the table's many small blocks of fresh
// memory cost more than the sort.
struct HashRuns {
  std::vector<std::pair<std::string_view, const FileNode*>> sorted;
  std::vector<std::pair<std::size_t, std::size_t>> groups;  // first index in `sorted`, count
  std::uint64_t distinct = 0;                               // hashes
};

// In the caller's arena.
HashRuns runs_by_hash(std::span<const FileNode> nodes) {
  HashRuns out;
  out.sorted.reserve(nodes.size());
  for (const FileNode& n : nodes) {
    if (n.blake3_hash) out.sorted.emplace_back(*n.blake3_hash, &n);
  }
  // The nodes lie in input order in memory: their addresses order those of
  // one hash as the input does.
  kit::parallel_sort(out.sorted.begin(), out.sorted.end());
  for (std::size_t at = 0; at < out.sorted.size();) {
    std::size_t end = at + 1;
    while (end < out.sorted.size() && out.sorted[end].first == out.sorted[at].first) ++end;
    ++out.distinct;
    if (end - at >= 2) out.groups.emplace_back(at, end - at);
    at = end;
  }
  std::sort(out.groups.begin(), out.groups.end(),
            [&](const auto& a, const auto& b) { return out.sorted[a.first].second < out.sorted[b.first].second; });
  return out;
}

}  // namespace

bool is_active_root(std::string_view path) {
  std::string text = lowered(path);
  if (contains(text, "/workspace/active/")) return true;
  return (contains(text, "/users/") || contains(text, "/home/")) && !contains(text, "/backup");
}

bool is_backup_path(std::string_view path) {
  std::string text = lowered(path);
  for (std::string_view word : {"backup", "transfer", "normalized", "mirror"}) {
    if (contains(text, word)) return true;
  }
  return false;
}

HardlinkCollapse collapse_hardlink_siblings(std::span<const FileNode* const> members, std::string_view keeper_id) {
  std::vector<const FileNode*> sorted(members.begin(), members.end());
  std::stable_sort(sorted.begin(), sorted.end(), [&](const FileNode* a, const FileNode* b) {
    bool ak = a->id == keeper_id, bk = b->id == keeper_id;
    if (ak != bk) return ak;
    if (ak) return false;
    return kit::path_less(a->path.native(), b->path.native());
  });
  HardlinkCollapse out;
  std::vector<std::pair<dev_t, ino_t>> seen;
  // What moving each kept member away and purging it frees
  // (kit::bytes_freed_by_removal): nothing for one whose other links stay
  // behind, a sibling in the group or a name elsewhere, nor for a protected
  // copy, which never moves; the blocks it holds otherwise.
  std::vector<std::uint64_t> freed;
  for (const FileNode* m : sorted) {
    struct stat st;
    std::uint64_t frees = kit::bytes_freed_by_removal(m->size, m->allocated_size, 1);
    if (::lstat(m->path.c_str(), &st) == 0) {
      std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        ++out.siblings_dropped;
        continue;
      }
      seen.push_back(key);
      frees = kit::bytes_freed_by_removal(st);
    }
    if (m->is_sacred) frees = 0;
    out.kept.push_back(m);
    freed.push_back(frees);
  }
  for (std::size_t i = 1; i < out.kept.size(); ++i) {
    out.reclaimable_bytes = out.reclaimable_bytes > UINT64_MAX - freed[i] ? UINT64_MAX : out.reclaimable_bytes + freed[i];
  }
  return out;
}

DuplicateDetectionResult detect_exact_duplicates(std::span<const FileNode> nodes) {
  return detect_exact_duplicates(nodes, {});
}

DuplicateDetectionResult detect_exact_duplicates(std::span<const FileNode> nodes, const std::function<bool()>& stop,
                                                 const walk::ListedRoot* listed) {
  ExactGroups found;
  walk::worker_arena().execute([&] { found = find_exact_groups(nodes, stop); });
  return exact_duplicates_from(found, stop, listed);
}

ExactGroups find_exact_groups(std::span<const FileNode> nodes, const std::function<bool()>& stop) {
  ExactGroups out;
  out.nodes_considered = nodes.size();
  HashRuns runs = runs_by_hash(nodes);
  out.hash_entries = runs.distinct;
  // Each group looks at its members' links on disk: on the pool, each
  // into a slot of its own.
  out.groups.resize(runs.groups.size());
  kit::parallel_for(tbb::blocked_range<std::size_t>(0, out.groups.size(), 16),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        if (stop && stop()) return;
                        ExactGroups::Group& group = out.groups[i];
                        const auto [first, count] = runs.groups[i];
                        group.members.reserve(count);
                        for (std::size_t k = first; k != first + count; ++k) {
                          group.members.push_back(runs.sorted[k].second);
                        }
                        group.sampled = std::any_of(group.members.begin(), group.members.end(),
                                                    [](const FileNode* n) { return n->blake3_hash_is_sampled; });
                        if (!group.sampled) {
                          shape_exact_group(group.members, group.contains_sacred, group.collapse);
                          // The kept members are all a cluster needs.
                          group.members = {};
                        }
                      }
                    });
  return out;
}

namespace {

void add_stats(DuplicateStats& to, const DuplicateStats& from) {
  to.groups += from.groups;
  to.total_files += from.total_files;
  to.space_recoverable_bytes = to.space_recoverable_bytes > UINT64_MAX - from.space_recoverable_bytes
                                   ? UINT64_MAX
                                   : to.space_recoverable_bytes + from.space_recoverable_bytes;
  to.sacred_clusters += from.sacred_clusters;
}

// The exact clusters of the groups, each handed to `add` in the order the
// result lists them (the groups in the order their first member appears),
// counted into `stats`; false when `stop` ended the walk.
template <typename Add>
bool each_exact_cluster(const ExactGroups& found, const std::function<bool()>& stop, const walk::ListedRoot* listed,
                        bool with_members, DuplicateStats& stats, const Add& add) {
  stats.nodes_considered = found.nodes_considered;
  stats.hash_entries = found.hash_entries;

  // The clusters of the groups not sampled are built on the worker pool,
  // each into a slot of its own; they are handed on below, in the order of
  // the groups.
  struct Built {
    std::optional<BuiltExact> cluster;
    DuplicateStats stats;
  };
  std::vector<Built> built(found.groups.size());
  walk::for_each_index(built.size(), 16, [&](std::size_t i) {
    if (stop && stop()) return;
    const ExactGroups::Group& group = found.groups[i];
    if (group.sampled || group.collapse.kept.empty()) return;
    Built& slot = built[i];
    slot.cluster = make_exact_cluster(std::string(*group.collapse.kept.front()->blake3_hash), group.contains_sacred,
                                      group.collapse, ExactVariant::StoredFull, slot.stats, with_members);
  });

  for (std::size_t i = 0; i < built.size(); ++i) {
    if (stop && stop()) return false;
    const ExactGroups::Group& group = found.groups[i];
    Built& slot = built[i];
    if (!group.sampled) {
      if (slot.cluster) add(std::move(*slot.cluster));
      slot.cluster.reset();
      add_stats(stats, slot.stats);
      continue;
    }
    const auto& members = group.members;
    const std::vector<Digest> digests = full_digests(members, nullptr, stop, listed);
    if (stop && stop()) return false;
    auto regrouped = group_by_digest(members, digests, "full-hash confirmation failed for");
    for (const std::string& full : regrouped.order) {
      const auto& set = regrouped.groups[full];
      if (set.size() < 2) continue;
      bool contains_sacred = false;
      HardlinkCollapse collapse;
      shape_exact_group(set, contains_sacred, collapse);
      if (auto cluster = make_exact_cluster(full, contains_sacred, collapse, ExactVariant::Rehashed, stats, with_members)) {
        add(std::move(*cluster));
      }
    }
  }
  return true;
}

}  // namespace

DuplicateDetectionResult exact_duplicates_from(const ExactGroups& found, const std::function<bool()>& stop,
                                               const walk::ListedRoot* listed) {
  DuplicateDetectionResult result;
  each_exact_cluster(found, stop, listed, true, result.stats, [&](BuiltExact&& built) {
    auto edges = keeper_edges_or_pairs(built.kept, graph::EdgeType::ExactDuplicateOf, built.edge_evidence);
    result.clusters.push_back(std::move(built.cluster));
    result.edges.insert(result.edges.end(), std::make_move_iterator(edges.begin()), std::make_move_iterator(edges.end()));
  });
  return result;
}

// The chunks of the exact edges encoded when they are found.
constexpr std::size_t kExactChunksEncodedAhead = 16;

EncodedExactDuplicates exact_duplicates_encoded_from(const ExactGroups& found, const std::function<bool()>& stop,
                                                     bool list_members, const walk::ListedRoot* listed) {
  // What the members and edges are read from when they are encoded; the
  // edges' batch keeps it (the groups need not outlive this call).
  struct Made {
    std::vector<std::vector<const FileNode*>> kept;  // each cluster's, the keeper first
    std::vector<std::string> evidence;               // each cluster's edges'
    // Edge e: from member `from` to member `to` of cluster `cluster`.
    struct EdgeAt {
      std::uint32_t cluster;
      std::uint32_t from;
      std::uint32_t to;
    };
    std::vector<EdgeAt> edges;
  };
  auto made = std::make_shared<Made>();
  EncodedExactDuplicates out;
  std::vector<graph::ClusterNode> clusters;
  // A group makes one cluster, unless its sampled hashes split it.
  clusters.reserve(found.groups.size());
  made->kept.reserve(found.groups.size());
  made->evidence.reserve(found.groups.size());
  const bool complete = each_exact_cluster(found, stop, listed, false, out.stats, [&](BuiltExact&& built) {
    const auto c = static_cast<std::uint32_t>(clusters.size());
    // The edges keeper_edges_or_pairs makes, in its order.
    const std::size_t count = built.kept.size();
    const std::size_t limit = count > kPairwiseEdgeMemberLimit ? 1 : count;
    for (std::size_t i = 0; i < limit; ++i) {
      for (std::size_t j = i + 1; j < count; ++j) {
        made->edges.push_back({c, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
      }
    }
    if (list_members) {
      for (const FileNode* member : built.kept) out.members.emplace(member->id);
    }
    clusters.push_back(std::move(built.cluster));
    made->kept.push_back(std::move(built.kept));
    made->evidence.push_back(std::move(built.edge_evidence));
  });
  if (!complete || (stop && stop())) return {};
  graph::ClusterMembers members;
  members.count = [&made = *made](std::size_t c) { return made.kept[c].size(); };
  members.member = [&made = *made](std::size_t c, std::size_t k) { return made.kept[c][k]->id; };
  out.clusters = graph::encode_batch(std::span<const graph::ClusterNode>(clusters), members, graph::BatchOrder::Key);
  clusters = {};

  graph::EdgeSource source;
  source.count = made->edges.size();
  source.type = graph::EdgeType::ExactDuplicateOf;
  source.stop = stop;
  // The stage writes them at once: a few chunks encoded now let the write
  // start while the pool encodes the next, without holding them all.
  source.chunks_encoded_ahead = kExactChunksEncodedAhead;
  source.source = [made](std::size_t e) {
    const auto& at = made->edges[e];
    return made->kept[at.cluster][at.from]->id;
  };
  source.target = [made](std::size_t e) {
    const auto& at = made->edges[e];
    return made->kept[at.cluster][at.to]->id;
  };
  source.make = [made](std::size_t e, graph::Edge& edge) {
    const auto& at = made->edges[e];
    edge.source = made->kept[at.cluster][at.from]->id;
    edge.target = made->kept[at.cluster][at.to]->id;
    edge.edge_type = graph::EdgeType::ExactDuplicateOf;
    edge.weight = 1.0;
    edge.evidence.assign(1, made->evidence[at.cluster]);
  };
  out.edges = graph::encode_batch(std::move(source), graph::BatchOrder::Key);
  if (stop && stop()) return {};
  return out;
}

EncodedExactDuplicates detect_exact_duplicates_encoded(std::span<const FileNode> nodes,
                                                       const std::function<bool()>& stop) {
  ExactGroups found;
  walk::worker_arena().execute([&] { found = find_exact_groups(nodes, stop); });
  if (stop && stop()) return {};
  return exact_duplicates_encoded_from(found, stop, true);
}

SizeCandidates detect_size_candidates(std::span<const FileNode> nodes, std::uint64_t min_bytes, std::uint64_t max_group) {
  std::unordered_map<SizeExtKey, std::vector<const FileNode*>, SizeExtHash> members;
  std::vector<SizeExtKey> order;
  for (const FileNode& n : nodes) {
    if (n.size < min_bytes || !n.extension || n.extension->empty()) continue;
    SizeExtKey key{n.size, std::string(*n.extension)};
    auto [it, inserted] = members.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(&n);
  }
  SizeCandidates out;
  for (const SizeExtKey& key : order) {
    const auto& list = members[key];
    if (list.size() < 2 || list.size() > max_group) continue;
    out.groups.push_back(make_candidate("size_extension", key.extension, key.size, list));
    out.stats.groups += 1;
    out.stats.total_files += list.size();
    out.stats.potential_bytes += savings(out.groups.back());
  }
  sort_by_savings(out.groups);
  return out;
}

std::vector<CandidateDuplicateGroup> detect_size_candidates_exhaustive(std::span<const FileNode> nodes) {
  OrderedGroups<std::uint64_t> by_size;
  for (const FileNode& n : nodes) by_size.add(n.size, &n);
  std::vector<CandidateDuplicateGroup> out;
  for (std::uint64_t size : by_size.order) {
    const auto& list = by_size.groups[size];
    if (list.size() >= 2) out.push_back(make_candidate("size_exhaustive", "", size, list));
  }
  sort_by_savings(out);
  return out;
}

namespace {

// The node of each path the groups name (the last node of a path when
// several share it), null for a path no node has. Only the groups' paths
// are held: the groups confirmed are a few hundred of a million files, and
// a map of every node's path cost the stage seconds to build.
using NodesByPath = std::unordered_map<std::string_view, const FileNode*>;
NodesByPath nodes_named(std::span<const CandidateDuplicateGroup> groups, std::span<const FileNode> nodes) {
  NodesByPath by_path;
  for (const CandidateDuplicateGroup& g : groups) {
    for (const std::string& p : g.paths) by_path.try_emplace(p, nullptr);
  }
  if (by_path.empty()) return by_path;
  for (const FileNode& n : nodes) {
    if (auto it = by_path.find(n.relative_path); it != by_path.end()) it->second = &n;
  }
  return by_path;
}

const FileNode* node_named(const NodesByPath& by_path, std::string_view path) {
  auto it = by_path.find(path);
  return it == by_path.end() ? nullptr : it->second;
}

}  // namespace

std::vector<const FileNode*> files_to_confirm(std::span<const CandidateDuplicateGroup> groups,
                                              std::span<const FileNode> nodes) {
  const NodesByPath by_path = nodes_named(groups, nodes);
  // How many nodes share each content hash of a named node.
  std::unordered_map<std::string_view, std::size_t> hash_count;
  for (const auto& [path, n] : by_path) {
    if (n && n->blake3_hash) hash_count.try_emplace(*n->blake3_hash, 0);
  }
  if (!hash_count.empty()) {
    for (const FileNode& n : nodes) {
      if (!n.blake3_hash) continue;
      if (auto it = hash_count.find(*n.blake3_hash); it != hash_count.end()) ++it->second;
    }
  }
  std::unordered_set<const FileNode*> seen;
  std::vector<const FileNode*> files;
  for (const CandidateDuplicateGroup& g : groups) {
    for (const std::string& p : g.paths) {
      const FileNode* n = node_named(by_path, p);
      if (!n) continue;
      if (n->blake3_hash && hash_count[*n->blake3_hash] > 1) continue;  // maybe in an exact cluster
      if (seen.insert(n).second) files.push_back(n);
    }
  }
  return files;
}

ConfirmedCandidateResult confirm_candidates_with_hash(std::span<const CandidateDuplicateGroup> groups,
                                                      std::span<const FileNode> nodes,
                                                      const std::unordered_set<std::string>& already_clustered,
                                                      ReadyDigests* ready, const std::function<bool()>& stop,
                                                      const walk::ListedRoot* listed) {
  ConfirmedCandidateResult out;
  const NodesByPath by_path = nodes_named(groups, nodes);
  out.hashed_candidate_groups = groups.size();
  // Every file to hash, group after group, so one pass on the pool hashes
  // them all; `starts[k]` is where group k's files begin.
  std::vector<const FileNode*> files;
  std::vector<std::size_t> starts;
  for (const CandidateDuplicateGroup& g : groups) {
    out.stats.nodes_considered += g.file_count;
    starts.push_back(files.size());
    std::size_t first = files.size();
    for (const std::string& p : g.paths) {
      const FileNode* n = node_named(by_path, p);
      if (n && !already_clustered.contains(std::string(n->id))) files.push_back(n);
    }
    if (files.size() - first < 2) files.resize(first);
  }
  starts.push_back(files.size());
  const std::vector<Digest> digests = full_digests(files, ready, stop, listed);
  if (stop && stop()) return {};  // some files were never hashed
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    std::size_t first = starts[k], count = starts[k + 1] - starts[k];
    if (count == 0) continue;
    auto hashed = group_by_digest(std::span(files).subspan(first, count), std::span(digests).subspan(first, count),
                                  "candidate hash failed for");
    for (const std::string& hash : hashed.order) {
      const auto& set = hashed.groups[hash];
      if (set.size() >= 2) build_exact_cluster(hash, set, ExactVariant::Candidate, out.clusters, out.edges, out.stats);
    }
  }
  out.confirmed_groups = out.stats.groups;
  out.confirmed_files = out.stats.total_files;
  out.confirmed_bytes = out.stats.space_recoverable_bytes;
  return out;
}

DuplicateDetectionResult detect_perceptual_duplicates(std::span<const FileNode> nodes, double threshold,
                                                      const std::function<bool()>& stop,
                                                      const walk::ListedRoot* listed) {
  DuplicateDetectionResult result;
  result.stats.nodes_considered = nodes.size();
  std::vector<const FileNode*> hashed;
  std::vector<std::uint64_t> hashes;
  for (const FileNode& n : nodes) {
    if (!n.perceptual_hash) continue;
    // A hash of 0 says nothing of how the image looks: every flat image
    // has it, whatever its colour; nor does one of all ones, which every
    // plain shading from light to dark has, nor one with only a few bits
    // set or clear (graph::perceptual_hash_has_look). Such an image joins
    // no group, as one that could not be read.
    if (auto h = graph::parse_perceptual_hash(*n.perceptual_hash); h && graph::perceptual_hash_has_look(*h)) {
      hashed.push_back(&n);
      hashes.push_back(*h);
    }
  }
  result.stats.hash_entries = hashed.size();
  if (hashed.size() < 2) return result;

  const int max_d = graph::perceptual_max_distance(threshold);
  const HashBlocks blocks(max_d);
  const HashClasses classes = classify(hashes);
  std::vector<std::uint32_t> group_of_class;
  const std::vector<Group> groups = link_groups(classes, blocks, max_d, group_of_class);
  const std::vector<std::uint64_t> counts = pair_counts(classes, blocks, max_d, group_of_class, groups.size());
  std::unordered_map<const FileNode*, std::uint64_t> area_cache;
  auto pixel_area = [&](const FileNode& n) -> std::uint64_t {
    const graph::MediaMeta* media = n.media_metadata();
    if (media && media->width && media->height) return static_cast<std::uint64_t>(*media->width) * *media->height;
    auto [it, inserted] = area_cache.try_emplace(&n, 0);
    if (inserted) {
      if (auto dims = image_dimensions_of(n, listed)) it->second = std::uint64_t{dims->first} * dims->second;
    }
    return it->second;
  };
  const std::vector<Test> keeper_tests = {
      [](const FileNode& b, const FileNode& c) { return prefer_true(b.is_sacred, c.is_sacred); },
      [&](const FileNode& b, const FileNode& c) { return prefer_larger(pixel_area(b), pixel_area(c)); },
      [](const FileNode& b, const FileNode& c) { return prefer_larger(b.size, c.size); },
      exact_keeper_tests()[1],
      exact_keeper_tests()[2],
      exact_keeper_tests()[3],
      shorter_then_ordered,
  };

  std::vector<std::uint32_t> rank(hashed.size(), 0);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (stop && stop()) return result;
    const Group& group = groups[g];
    std::vector<const FileNode*> members;
    members.reserve(group.members.size());
    for (std::uint32_t p : group.members) {
      rank[p] = static_cast<std::uint32_t>(members.size());
      members.push_back(hashed[p]);
    }
    bool contains_sacred = std::any_of(members.begin(), members.end(), [](const FileNode* n) { return n->is_sacred; });
    const std::size_t keeper_at = choose_keeper(members, keeper_tests);
    const FileNode* keeper = members[keeper_at];
    const std::uint64_t keeper_hash = hashes[group.members[keeper_at]];

    // Every linked pair counts towards the average; only the spanning tree
    // is stored, as edges ordered by their earlier, then later member.
    const std::size_t width = static_cast<std::size_t>(max_d) + 1;
    std::uint64_t pairs = 0, sixty_fourths = 0;
    for (std::size_t d = 0; d < width; ++d) {
      pairs += counts[g * width + d];
      sixty_fourths += counts[g * width + d] * (64 - d);
    }
    // Each similarity is a whole number of 64ths, so this is the exact sum
    // however the pairs are added up.
    const double sum = static_cast<double>(sixty_fourths) / 64.0;
    const double average = pairs > 0 ? sum / static_cast<double>(pairs) : threshold;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tree = group.tree;
    std::sort(tree.begin(), tree.end(), [&](const auto& x, const auto& y) {
      return std::pair(rank[x.first], rank[x.second]) < std::pair(rank[y.first], rank[y.second]);
    });
    for (auto [a, b] : tree) {
      double s = similarity(hashes[a], hashes[b]);
      result.edges.push_back({std::string(hashed[a]->id), std::string(hashed[b]->id), graph::EdgeType::PerceptualDuplicateOf, s,
                              {fmt::format("perceptual_similarity:{:.3f}", s)}});
    }
    // The group is joined by chains of links; a decision on it puts aside
    // only the look-alikes of the keeper, so only they count, each by what
    // moving it away and purging it frees; a protected one never moves.
    std::uint64_t reclaimable = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const FileNode* m = members[i];
      if (m == keeper || m->is_sacred || std::popcount(hashes[group.members[i]] ^ keeper_hash) > max_d) continue;
      const std::uint64_t frees = kit::bytes_freed_by_moving_away(std::string(m->path.native()), m->size, m->allocated_size);
      reclaimable = reclaimable > UINT64_MAX - frees ? UINT64_MAX : reclaimable + frees;
    }

    graph::NodeAssessment assessment;
    assessment.classification = graph::Classification::Unknown;
    assessment.classification_confidence = average;
    assessment.source = graph::DecisionSource::DeterministicGraph;
    assessment.evidence = {graph_atom(fmt::format("perceptual similarity avg: {:.3f}", average), std::clamp(average, 0.0, 1.0))};
    assessment.rationale = fmt::format("Perceptual duplicate cluster: {} files, average similarity {:.3f}", members.size(), average);

    graph::ClusterNode cluster;
    cluster.id = kit::new_uuid_v4();
    cluster.cluster_type = graph::ClusterType::PerceptualDuplicate;
    for (const FileNode* m : members) cluster.members.emplace_back(m->id);
    cluster.canonical = keeper->id;
    cluster.confidence = average;
    cluster.rationale = fmt::format("perceptual duplicate cluster at similarity >= {:.2f}", threshold);
    cluster.contains_sacred = contains_sacred;
    cluster.assessment = assessment;
    cluster.similarity_threshold = threshold;
    result.clusters.push_back(std::move(cluster));

    result.stats.groups += 1;
    result.stats.total_files += members.size();
    result.stats.space_recoverable_bytes += reclaimable;
    if (contains_sacred) result.stats.sacred_clusters += 1;
  }
  return result;
}

DuplicateDetectionResult detect_exact_duplicates(std::span<const graph::FileNode> nodes,
                                                 const std::function<bool()>& stop) {
  return detect_exact_duplicates(walk::FileRecords::viewing(nodes).records, stop);
}

SizeCandidates detect_size_candidates(std::span<const graph::FileNode> nodes, std::uint64_t min_bytes,
                                      std::uint64_t max_group) {
  return detect_size_candidates(walk::FileRecords::viewing(nodes).records, min_bytes, max_group);
}

std::vector<CandidateDuplicateGroup> detect_size_candidates_exhaustive(std::span<const graph::FileNode> nodes) {
  return detect_size_candidates_exhaustive(walk::FileRecords::viewing(nodes).records);
}

ConfirmedCandidateResult confirm_candidates_with_hash(std::span<const CandidateDuplicateGroup> groups,
                                                      std::span<const graph::FileNode> nodes,
                                                      const std::unordered_set<std::string>& already_clustered) {
  return confirm_candidates_with_hash(groups, walk::FileRecords::viewing(nodes).records, already_clustered);
}

DuplicateDetectionResult detect_perceptual_duplicates(std::span<const graph::FileNode> nodes, double threshold,
                                                      const std::function<bool()>& stop) {
  return detect_perceptual_duplicates(walk::FileRecords::viewing(nodes).records, threshold, stop);
}

}  // namespace scan::duplicate
