// The offload dry run: checks each plan entry against the disk and the
// sacred-path rules without changing anything: a source that is missing or
// protected, a destination that already exists. Never fails. Reentrant;
// reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exec/offload/offload_plan.h"
#include "policy/sacred_path.h"

namespace exec::offload {

// A storage tier as the command line describes the destination; the
// simulation records it and decides nothing by it.
struct StorageTier {
  std::string tier_id;
  std::string role;  // "dest"
  std::string mount_path;
  std::optional<std::string> label;
  std::uint64_t capacity_bytes = 0;
  bool read_only = false;
};

enum class SimIssueKind { SourceMissing, DestCollision, SacredViolation, DestParentMissing };

struct OffloadSimIssue {
  SimIssueKind kind = SimIssueKind::SourceMissing;
  std::string entry_id;
  std::string path;
};

struct OffloadSimulationResult {
  bool would_succeed = true;
  std::vector<OffloadSimIssue> issues;  // plan order; source issue before destination issue
  std::uint64_t entries_ok = 0;
};

OffloadSimulationResult simulate_offload(const OffloadPlan& plan, const StorageTier& dest_tier,
                                         const policy::SacredPathRules& rules);

// {"would_succeed": .., "issues": [{"SourceMissing": {"entry_id": .., "path": ..}}], "entries_ok": n}, pretty.
std::string simulation_to_json(const OffloadSimulationResult& result);

}  // namespace exec::offload
