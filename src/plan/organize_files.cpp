#include "plan/organize_files.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include <tbb/parallel_sort.h>

#include "kit/path_text.h"
#include "kit/worker_pool.h"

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
OrganizeFiles::OrganizeFiles(OrganizeFiles&& other) noexcept { *this = std::move(other); }

OrganizeFiles& OrganizeFiles::operator=(OrganizeFiles&& other) noexcept {
  if (this == &other) return *this;
  paths_ = std::move(other.paths_);
  assessments_ = std::move(other.assessments_);
  texts_ = std::move(other.texts_);
  files_ = std::move(other.files_);
  // The shared values move with their sets; the other starts afresh.
  last_assessment_ = std::exchange(other.last_assessment_, nullptr);
  last_extension_ = std::exchange(other.last_extension_, nullptr);
  last_volume_id_ = std::exchange(other.last_volume_id_, nullptr);
  other.assessments_.clear();
  other.texts_.clear();
  other.files_.clear();
  return *this;
}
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
  if (node.assessment) {
    if (last_assessment_ == nullptr || !(*last_assessment_ == *node.assessment)) {
      last_assessment_ = &*assessments_.insert(*node.assessment).first;
    }
    file.assessment = last_assessment_;
  }
  if (node.extension) {
    if (last_extension_ == nullptr || *last_extension_ != *node.extension) {
      last_extension_ = &*texts_.insert(*node.extension).first;
    }
    file.extension = last_extension_;
  }
  if (last_volume_id_ == nullptr || *last_volume_id_ != node.volume_id) {
    last_volume_id_ = &*texts_.insert(node.volume_id).first;
  }
  file.volume_id = last_volume_id_;
  files_.push_back(file);
}

namespace {

// The order of plain paths by their first 16 bytes after a prefix all of
// them share, as two numbers: "/" ranks 0, every other byte its own value
// and the end of a path 0 too, which keeps the order of
// kit::compare_plain_paths wherever two keys differ (a plain path has no
// "//", so a "/" is never followed by another 0). Equal keys say nothing.
struct PathKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::size_t index = 0;
};

// False when a byte of the key is NUL, which would rank with "/".
bool make_key(std::string_view rest, PathKey& key) {
  unsigned char bytes[16] = {};
  const std::size_t n = std::min<std::size_t>(rest.size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(rest[i]);
    if (b == 0) return false;
    bytes[i] = b == '/' ? 0 : b;
  }
  for (std::size_t i = 0; i < 8; ++i) key.high = key.high << 8 | bytes[i];
  for (std::size_t i = 8; i < 16; ++i) key.low = key.low << 8 | bytes[i];
  return true;
}

}  // namespace

void OrganizeFiles::sort_by_path() {
  const auto compare = [](const OrganizeFile& a, const OrganizeFile& b) {
    if (a.plain_path && b.plain_path) return kit::compare_plain_paths(a.path, b.path);
    return kit::compare_paths(a.path, b.path);
  };
  if (std::is_sorted(files_.begin(), files_.end(),
                     [&](const OrganizeFile& a, const OrganizeFile& b) { return compare(a, b) < 0; })) {
    return;
  }
  // Sorted on the pool, equal paths by position (so the order is the one a
  // stable sort gives), and the records moved once. When every path is
  // plain, most comparisons are settled by the keys alone, without reading
  // the texts.
  const bool all_plain =
      std::all_of(files_.begin(), files_.end(), [](const OrganizeFile& f) { return f.plain_path; });
  std::size_t shared = files_.empty() ? 0 : files_.front().path.size();
  for (const OrganizeFile& f : files_) {
    const std::string_view first = files_.front().path;
    std::size_t i = 0;
    const std::size_t n = std::min(shared, f.path.size());
    while (i < n && first[i] == f.path[i]) ++i;
    shared = i;
  }
  std::vector<PathKey> keys(files_.size());
  bool keyed = all_plain;
  for (std::size_t k = 0; keyed && k < files_.size(); ++k) {
    keys[k].index = k;
    keyed = make_key(files_[k].path.substr(shared), keys[k]);
  }
  if (keyed) {
    kit::parallel_sort(keys.begin(), keys.end(), [&](const PathKey& x, const PathKey& y) {
      if (x.high != y.high) return x.high < y.high;
      if (x.low != y.low) return x.low < y.low;
      const std::strong_ordering c = kit::compare_plain_paths(files_[x.index].path, files_[y.index].path);
      return c != 0 ? c < 0 : x.index < y.index;
    });
  } else {
    for (std::size_t k = 0; k < files_.size(); ++k) keys[k] = PathKey{0, 0, k};
    kit::parallel_sort(keys.begin(), keys.end(), [&](const PathKey& x, const PathKey& y) {
      const std::strong_ordering c = compare(files_[x.index], files_[y.index]);
      return c != 0 ? c < 0 : x.index < y.index;
    });
  }
  // Each record moved to its place one cycle of the order at a time, in
  // place: place k takes the record at keys[k].index.
  constexpr std::size_t kPlaced = SIZE_MAX;
  for (std::size_t start = 0; start < keys.size(); ++start) {
    if (keys[start].index == kPlaced) continue;
    const OrganizeFile held = files_[start];
    for (std::size_t k = start;;) {
      const std::size_t from = keys[k].index;
      keys[k].index = kPlaced;
      if (from == start) {
        files_[k] = held;
        break;
      }
      files_[k] = files_[from];
      k = from;
    }
  }
}

graph::FileNode stale_view(const OrganizeFile& file) {
  graph::FileNode node;
  node.path = std::string(file.path);
  node.modified_at = file.modified_at;
  node.last_used_at = file.last_used_at;
  node.last_used_source = file.last_used_source;
  node.is_sacred = file.is_sacred;
  if (file.assessment) node.assessment.emplace().classification = file.assessment->classification;
  return node;
}

}  // namespace plan::organize
