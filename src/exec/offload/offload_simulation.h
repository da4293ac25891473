// The offload dry run: checks the plan and each entry against the disk and
// the protected-path predicate without changing anything: a plan the copy
// would refuse (a ".." destination, one outside the destination root, two
// entries with one destination, a source listed twice), a source that is
// missing, a symbolic link, or in or below something protected (a sacred
// path, an application bundle, a Git working tree: SacredViolation, its
// detail naming the protected folder when it is not the source itself) (or reached through one below the folder
// holding every source), a destination the protected-destination gate
// refuses (SacredViolation on the destination, the refusal as its detail;
// see check_plan_destinations), a destination that already exists, that
// would be reached through a link below the destination root, or whose name
// or path the destination's file system cannot hold; and, once for the
// plan, a destination file system without the room the copies take
// (tier_room, exec/offload/offload_phases.h: what offload-copy refuses
// before its first copy); and, after the entries, each source of several
// names some of which the plan does not name (names_left_by): the copy
// would go through and offload-evict would then leave it in place. A
// destination root whose mark (.vantrel-dorrik-hold) the copy could not
// join, its lock or the mark a FIFO, a link, a folder or anything the
// program never wrote (kit::check_hold_changeable, nothing made), is a
// MarkRefused, as offload-copy refuses it before its first copy.
// Never fails. Reentrant; reads only.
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

enum class SimIssueKind {
  SourceMissing,
  DestCollision,
  SacredViolation,
  DestParentMissing,
  InvalidPlan,      // path: the reason; entry_id: ""
  SourceIsLink,     // the source, or a folder on the way below the sources' folder (then `detail` says which)
  DestOutsideRoot,  // a link (or "..") on the way below the destination root
  DestNameTooLong,  // path: the destination; reason in `detail`
  InsufficientSpace,  // path: where the free space was measured; entry_id: ""; `detail`: "need {} bytes, have {}"
  NamesLeftBehind,    // path: a source of several names the plan does not all name; `detail`: what evict would do
  MarkRefused,        // path: the destination root; entry_id: ""; `detail`: why its mark cannot be changed
};

struct OffloadSimIssue {
  SimIssueKind kind = SimIssueKind::SourceMissing;
  std::string entry_id;
  std::string path;
  std::string detail;  // DestNameTooLong, DestOutsideRoot, SourceIsLink (a folder on the way): why;
                       // SacredViolation: the protected folder holding the source, or the
                       // refusal of a protected destination (`path` the destination)
};

struct OffloadSimulationResult {
  bool would_succeed = true;
  std::vector<OffloadSimIssue> issues;  // plan order; source issue before destination issue
  std::uint64_t entries_ok = 0;
};

OffloadSimulationResult simulate_offload(const OffloadPlan& plan, const StorageTier& dest_tier,
                                         const policy::SacredPathConfig& sacred);

// {"would_succeed": .., "issues": [{"SourceMissing": {"entry_id": .., "path": ..}}], "entries_ok": n}, pretty.
std::string simulation_to_json(const OffloadSimulationResult& result);

}  // namespace exec::offload
