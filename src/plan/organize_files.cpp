#include "plan/organize_files.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>

#include <tbb/parallel_sort.h>

#include "kit/path_text.h"

namespace plan::organize {

namespace {

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

std::size_t hash_double(double value) { return std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(value)); }

}  // namespace

std::size_t OrganizeFiles::AssessmentHash::operator()(const graph::NodeAssessment& a) const {
  std::size_t seed = static_cast<std::size_t>(a.classification);
  mix(seed, hash_double(a.classification_confidence));
  mix(seed, a.action_confidence ? hash_double(*a.action_confidence) : 1);
  mix(seed, static_cast<std::size_t>(a.source));
  for (const graph::EvidenceAtom& atom : a.evidence) {
    mix(seed, static_cast<std::size_t>(atom.kind));
    mix(seed, std::hash<std::string>{}(atom.value));
    mix(seed, hash_double(atom.weight));
    mix(seed, static_cast<std::size_t>(atom.source));
  }
  mix(seed, a.rationale ? std::hash<std::string>{}(*a.rationale) : 2);
  return seed;
}

OrganizeFiles::OrganizeFiles() = default;
OrganizeFiles::OrganizeFiles(OrganizeFiles&&) noexcept = default;
OrganizeFiles& OrganizeFiles::operator=(OrganizeFiles&&) noexcept = default;
OrganizeFiles::~OrganizeFiles() = default;

OrganizeFiles OrganizeFiles::of(std::span<const graph::FileNode> nodes) {
  OrganizeFiles out;
  out.reserve(nodes.size());
  for (const graph::FileNode& node : nodes) out.add(node);
  return out;
}

void OrganizeFiles::add(const graph::FileNode& node) {
  OrganizeFile file;
  file.path = paths_.keep(node.path.native());
  file.plain_path = kit::is_plain_path(file.path);
  file.size = node.size;
  file.modified_at = node.modified_at;
  file.last_used_at = node.last_used_at;
  file.last_used_source = node.last_used_source;
  file.is_sacred = node.is_sacred;
  if (node.assessment) file.assessment = &*assessments_.insert(*node.assessment).first;
  if (node.extension) file.extension = &*texts_.insert(*node.extension).first;
  file.volume_id = &*texts_.insert(node.volume_id).first;
  files_.push_back(file);
}

void OrganizeFiles::sort_by_path() {
  const auto compare = [](const OrganizeFile& a, const OrganizeFile& b) {
    if (a.plain_path && b.plain_path) return kit::compare_plain_paths(a.path, b.path);
    return kit::compare_paths(a.path, b.path);
  };
  if (std::is_sorted(files_.begin(), files_.end(),
                     [&](const OrganizeFile& a, const OrganizeFile& b) { return compare(a, b) < 0; })) {
    return;
  }
  // The positions are sorted on the pool, equal paths by position (so the
  // order is the one a stable sort gives), and the records moved once.
  std::vector<std::size_t> order(files_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  tbb::parallel_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const std::strong_ordering c = compare(files_[x], files_[y]);
    return c != 0 ? c < 0 : x < y;
  });
  std::vector<OrganizeFile> sorted;
  sorted.reserve(files_.size());
  for (const std::size_t k : order) sorted.push_back(files_[k]);
  files_ = std::move(sorted);
}

graph::FileNode stale_view(const OrganizeFile& file) {
  graph::FileNode node;
  node.path = std::string(file.path);
  node.modified_at = file.modified_at;
  node.last_used_at = file.last_used_at;
  node.last_used_source = file.last_used_source;
  node.is_sacred = file.is_sacred;
  if (file.assessment) node.assessment = graph::NodeAssessment{.classification = file.assessment->classification};
  return node;
}

}  // namespace plan::organize
