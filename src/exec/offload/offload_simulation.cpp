#include "exec/offload/offload_simulation.h"

#include <sys/stat.h>

#include <array>
#include <string_view>

#include "kit/json_write.h"

namespace exec::offload {

namespace {

constexpr std::array<std::string_view, 4> kIssueNames = {"SourceMissing", "DestCollision", "SacredViolation",
                                                         "DestParentMissing"};

}  // namespace

OffloadSimulationResult simulate_offload(const OffloadPlan& plan, const StorageTier& /*dest_tier*/,
                                         const policy::SacredPathRules& rules) {
  OffloadSimulationResult result;
  for (const auto& e : plan.files) {
    const std::size_t before = result.issues.size();
    struct stat st {};
    if (::stat(e.source_path.c_str(), &st) != 0) {
      result.issues.push_back({SimIssueKind::SourceMissing, e.entry_id, e.source_path});
    } else if (policy::is_sacred_path(e.source_path, rules)) {
      result.issues.push_back({SimIssueKind::SacredViolation, e.entry_id, e.source_path});
    }
    if (::lstat(e.dest_path.c_str(), &st) == 0) {
      result.issues.push_back({SimIssueKind::DestCollision, e.entry_id, e.dest_path});
    }
    if (result.issues.size() == before) ++result.entries_ok;
  }
  result.would_succeed = result.issues.empty();
  return result;
}

std::string simulation_to_json(const OffloadSimulationResult& result) {
  kit::json::Writer w(kit::json::Style::Pretty);
  w.begin_object();
  w.key("would_succeed");
  w.boolean(result.would_succeed);
  w.key("issues");
  w.begin_array();
  for (const auto& issue : result.issues) {
    w.begin_object();
    w.key(kIssueNames[static_cast<std::size_t>(issue.kind)]);
    w.begin_object();
    w.key("entry_id");
    w.string(issue.entry_id);
    w.key("path");
    w.string(issue.path);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("entries_ok");
  w.u64(result.entries_ok);
  w.end_object();
  return w.text();
}

}  // namespace exec::offload
