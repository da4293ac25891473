// An operator's recorded answer to a review finding, as the graph store keeps
// it: the record, its two enumerations and its compact JSON form. Plain
// values; the functions are reentrant.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json_pull.h"
#include "graph/record_json.h"
#include "kit/time.h"

namespace graph {

// What a review finding is about.
enum class ReviewFindingKind : std::uint8_t {
  ExactDuplicate,
  PerceptualDuplicate,
  MigrationArtifact,
  BackupArtifact,
};

// The operator's answer.
enum class Decision : std::uint8_t { Keep, Delete, Skip };

// Variant names in declaration order: the JSON texts.
inline constexpr std::array<std::string_view, 4> kReviewFindingKindNames = {
    "ExactDuplicate", "PerceptualDuplicate", "MigrationArtifact", "BackupArtifact"};
inline constexpr std::array<std::string_view, 3> kDecisionNames = {"Keep", "Delete", "Skip"};

std::string_view variant_name(ReviewFindingKind kind);
std::string_view variant_name(Decision decision);

struct UserDecision {
  std::string id;         // "decision:{review_id}"
  std::string review_id;  // the store's key: a later decision replaces an earlier one
  std::string subject_id;
  ReviewFindingKind subject_kind = ReviewFindingKind::ExactDuplicate;
  Decision decision = Decision::Skip;
  std::vector<std::filesystem::path> paths_affected;
  std::optional<std::filesystem::path> canonical_path;
  kit::Timestamp decided_at{};
  std::optional<std::string> notes;

  bool operator==(const UserDecision&) const = default;
};

// All nine keys in declaration order, null for an absent value. Fails, and
// leaves `out` as it was, when a path or text is not valid UTF-8.
std::expected<void, WriteError> write_json(std::string& out, const UserDecision& decision);

// Keys in any order, unknown keys skipped, a repeated key refused;
// `canonical_path` and `notes` may be missing or null, the others are
// required. Also reads the array of the nine values in declaration order.
bool read_json(kit::json::PullReader& in, UserDecision& out);
std::expected<UserDecision, kit::json::ReadError> read_user_decision(std::string_view text);

}  // namespace graph
