/*
 * Names enum values and judges whether two images look alike by their perceptual hashes.
 * perceptually_within parses both hashes, then compares their differing bits with the limit
 * perceptual_max_distance derives from a similarity. The name lookups index tables by enum value,
 * and at() throws for a value past the end.
 */
#include "graph/records.h"

#include <bit>

#include "graph/perceptual_look.h"
#include "kit/uuid.h"

namespace graph {

namespace {

// Must keep EdgeType's order: AudioBpmBucketOf is 9, the last entry.
constexpr std::array<std::string_view, 10> kEdgeTypeSnakeNames = {
    "contains",    "exact_duplicate_of", "perceptual_duplicate_of", "semantically_similar_to",
    "temporally_associated_with", "derived_from", "backup_of", "project_member_of",
    "migration_copy_of", "audio_bpm_bucket_of",
};

}  // namespace

NodeId new_node_id() { return kit::new_uuid_v4(); }

std::string_view variant_name(ClusterType type) {
  return kClusterTypeNames.at(static_cast<std::size_t>(type));
}

std::string_view variant_name(EdgeType type) {
  return kEdgeTypeNames.at(static_cast<std::size_t>(type));
}

std::string_view variant_name(LastUsedSource source) {
  return kLastUsedSourceNames.at(static_cast<std::size_t>(source));
}

std::optional<std::uint64_t> parse_perceptual_hash(std::string_view hex) {
  std::string_view digits = hex;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // Tested before the shift, which would lose the top four bits. Leading zeros never trip it, so
    // length is not limited to 16 digits.
    if (d < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(d);
  }
  return value;
}

// For 0.9 the answer is 6: 1 - 6/64 is 0.90625, while 7 gives 0.890625.
int perceptual_max_distance(double threshold) {
  int d = -1;
  for (int k = 0; k <= 64; ++k) {
    if (1.0 - static_cast<double>(k) / 64.0 >= threshold) d = k;
  }
  return d;
}

bool perceptually_within(std::optional<std::string_view> member_hash, std::optional<std::string_view> canonical_hash,
                         double threshold) {
  if (!member_hash || !canonical_hash) return false;
  const auto m = parse_perceptual_hash(*member_hash);
  const auto c = parse_perceptual_hash(*canonical_hash);
  // A limit of -1 matches nothing, not even equal hashes.
  return m && c && perceptual_hash_has_look(*m) && perceptual_hash_has_look(*c) &&
         std::popcount(*m ^ *c) <= perceptual_max_distance(threshold);
}

double decision_threshold(const ClusterNode& cluster) { return cluster.similarity_threshold.value_or(1.0); }

std::string_view snake_case_name(EdgeType type) {
  return kEdgeTypeSnakeNames.at(static_cast<std::size_t>(type));
}

}  // namespace graph
