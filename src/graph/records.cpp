#include "graph/records.h"

#include "kit/uuid.h"

namespace graph {

namespace {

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

std::string_view snake_case_name(EdgeType type) {
  return kEdgeTypeSnakeNames.at(static_cast<std::size_t>(type));
}

}  // namespace graph
