// The action plan record: the only form in which the system proposes a change
// to the operator's files. A plan lists concrete actions, each with the way
// to undo it, and carries its identity, provenance, a summary and a checksum
// binding its actions (see plan/seal.h). Plain values; one thread at a time.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/time.h"

namespace plan {

struct PlanError;

// Declaration order is the order of the names listed in reader reports.
enum class ActionType { Move, Rename, Mkdir, Hardlink, Copy, Quarantine, MarkDelete };

// Ordered from lowest to highest; the order is meaningful.
enum class RiskLevel { Low, Medium, High, Critical };

// The variant names in declaration order, as written in plan files.
inline constexpr std::array<std::string_view, 7> kActionTypeNames = {
    "Move", "Rename", "Mkdir", "Hardlink", "Copy", "Quarantine", "MarkDelete"};
inline constexpr std::array<std::string_view, 4> kRiskLevelNames = {"Low", "Medium", "High",
                                                                    "Critical"};

std::string_view action_type_name(ActionType type);
std::optional<ActionType> action_type_from_name(std::string_view name);
std::string_view risk_level_name(RiskLevel level);
std::optional<RiskLevel> risk_level_from_name(std::string_view name);

// A path of an action, kept as the text it was made from or read as: a
// plan of a million actions holds four million of them, and splitting each
// into components (as std::filesystem::path does when it is made) costs
// more than reading the plan. The checks that need components split the
// text themselves (kit/path_text.h); a std::filesystem::path is made on
// demand. Equality and order are those of std::filesystem::path: component
// by component.
class PlanPath {
 public:
  PlanPath() = default;
  PlanPath(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  PlanPath(std::string_view text) : text_(text) {}        // NOLINT(google-explicit-constructor)
  PlanPath(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  PlanPath(const std::filesystem::path& path) : text_(path.native()) {}  // NOLINT(google-explicit-constructor)

  const std::string& native() const { return text_; }
  const std::string& string() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  operator std::filesystem::path() const { return std::filesystem::path(text_); }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const PlanPath& a, const PlanPath& b);
  // A text or std::filesystem::path compares as a PlanPath.
  template <class T>
    requires(!std::same_as<T, PlanPath> && std::constructible_from<PlanPath, const T&>)
  friend bool operator==(const PlanPath& a, const T& b) {
    return a == PlanPath(b);
  }
  friend std::strong_ordering operator<=>(const PlanPath& a, const PlanPath& b);
  // The text as it is (test reports print it).
  friend std::ostream& operator<<(std::ostream& out, const PlanPath& path);

 private:
  std::string text_;
};

struct InverseAction {
  ActionType action_type = ActionType::Move;
  PlanPath source;
  std::optional<PlanPath> target;  // written as null when absent

  bool operator==(const InverseAction&) const = default;
};

struct PlannedAction {
  std::string action_id;
  ActionType action_type = ActionType::Move;
  PlanPath source_path;
  std::optional<PlanPath> target_path;  // null when absent
  std::optional<InverseAction> inverse;              // null when absent
  double confidence = 0.0;
  std::vector<std::string> evidence_refs;
  std::string rationale;
  RiskLevel risk_level = RiskLevel::Low;
  bool requires_approval = false;
  bool filesystem_compatible = false;
  std::vector<std::string> preconditions;
  std::optional<std::string> category;                 // left out when absent
  std::optional<std::uint64_t> source_allocated_bytes;  // left out when absent
  std::optional<double> stale_score;                   // left out when absent

  bool operator==(const PlannedAction&) const = default;
};

struct PlanSummary {
  std::uint64_t total_actions = 0;
  std::map<ActionType, std::uint64_t> by_type;
  std::uint64_t total_space_recoverable = 0;
  std::uint64_t review_items_count = 0;
  std::uint64_t sacred_nodes_protected = 0;
  std::uint64_t abstentions = 0;

  bool operator==(const PlanSummary&) const = default;
};

struct ReviewSampling {
  std::uint64_t sampled = 0;  // the sample moves the plan holds
  std::uint64_t review_total = 0;

  bool operator==(const ReviewSampling&) const = default;
};

struct ActionPlan {
  std::string plan_id;
  std::string schema_version;
  kit::Timestamp created_at;
  std::string source_run_id;
  std::string engine_version;
  std::string bundle_id;
  std::string bundle_version;
  std::optional<std::string> model_id;       // null when absent
  std::optional<std::string> model_version;  // null when absent
  std::filesystem::path volume_root;
  std::string volume_id;
  std::string filesystem_type;
  std::vector<PlannedAction> actions;
  std::vector<std::string> review_items;
  PlanSummary summary;
  std::optional<ReviewSampling> review_sampling;  // left out when absent
  bool requires_human_approval = false;
  RiskLevel risk_level = RiskLevel::Low;
  std::string checksum;
  std::optional<std::string> signature;        // null when absent
  std::optional<std::string> parent_plan_id;   // left out when absent
  std::optional<std::string> parent_checksum;  // left out when absent

  // Seals the plan as its producer's last step (plan/seal.cpp; a new plan
  // is sealed by plan::finish_plan, plan/finish.h): passes the
  // actions once through their JSON form and the whole plan once through
  // its file text, keeps what reads back, and sets `checksum` to the BLAKE3
  // of the canonical actions text. On failure the plan must be dropped.
  std::expected<void, PlanError> seal_checksum();

  // True when the plan has at least one action and all are Hardlink.
  bool is_hardlink_plan() const;
  // True when the plan has at least one action and all are Move.
  bool is_structure_apply_plan() const;

  bool operator==(const ActionPlan&) const = default;
};

// The error of plan producers, the seal and the filter. One text per kind.
struct PlanError {
  enum class Kind { Store, SacredFile, Validation };
  Kind kind = Kind::Validation;
  std::string text;

  static PlanError store(std::string text);
  static PlanError sacred_file(std::string text);
  static PlanError validation(std::string text);

  // "store: {}", "sacred file in action set: {}" or
  // "plan validation failed: {}".
  std::string display() const;
};

}  // namespace plan
