// Stand-in for the shared pack Move-plan generator until it lands: one sealed
// plan of Move actions from a list of items bound for folders under a
// destination root. Pure except for the existence tests of collision-free
// naming; single-threaded.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan/action_plan.h"

namespace packs::local {

struct MoveItem {
  std::filesystem::path path;
  std::filesystem::path target_folder;
  std::string reason;
  std::uint64_t allocated_bytes = 0;
  double stale_score = 0.0;
  bool taken = true;  // false: skipped without counting against the cap
};

struct MoveSpec {
  std::string_view id_prefix;       // "dj-move"
  double confidence = 0.0;
  plan::RiskLevel action_risk = plan::RiskLevel::Medium;
  plan::RiskLevel plan_risk = plan::RiskLevel::Medium;
  std::string_view category;        // "dj"
  std::string_view run_name;        // "dj-pack"
  std::string_view bundle_id;       // "kvr.dorrik.dj.v1"
  std::string_view nothing_to_move;
  bool collision_suffix = true;
  std::filesystem::path skip_under;  // items already below it stay
  std::uint64_t sacred_nodes_protected = 0;
};

std::expected<plan::ActionPlan, plan::PlanError> generate_move_plan(const std::vector<MoveItem>& items,
                                                                    const MoveSpec& spec,
                                                                    const std::filesystem::path& volume_root,
                                                                    const std::string& volume_id,
                                                                    std::optional<std::uint64_t> max_actions);

// The destination root made absolute and resolved (as far as it exists);
// the volume root is that folder, or the folder holding it and every source
// when a source lies outside it.
std::filesystem::path resolved_root(const std::string& text);
std::filesystem::path common_root(const std::filesystem::path& root, const std::vector<std::filesystem::path>& sources);

}  // namespace packs::local
