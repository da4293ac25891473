#include "exec/offload/offload_simulation.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "exec/offload/offload_phases.h"
#include "exec/quarantine_roots.h"
#include "kit/beneath.h"
#include "kit/hold_mark.h"
#include "kit/json_write.h"
#include "kit/name_limit.h"
#include "kit/path_text.h"

namespace exec::offload {

namespace {

constexpr std::array<std::string_view, 11> kIssueNames = {
    "SourceMissing",   "DestCollision",   "SacredViolation",   "DestParentMissing", "InvalidPlan",
    "SourceIsLink",    "DestOutsideRoot", "DestNameTooLong",   "InsufficientSpace", "NamesLeftBehind",
    "MarkRefused"};

}  // namespace

OffloadSimulationResult simulate_offload(const OffloadPlan& plan, const StorageTier& /*dest_tier*/,
                                         const policy::SacredPathConfig& sacred) {
  OffloadSimulationResult result;
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  if (auto shape = check_plan_shape(plan); !shape) {
    result.issues.push_back({SimIssueKind::InvalidPlan, "", shape.error().display(), {}});
  }
  // The root is looked at only when it exists; the copy creates it.
  std::optional<kit::Beneath> root;
  // The copy opens it as every folder written into is opened (the links of
  // its path followed once, then walked without following any), and
  // refuses it when it leads into something protected.
  kit::RootOpen how;
  how.links = kit::LinksAbove::kResolvedOnce;
  how.check = policy::written_folder_check(protection, plan.dest_root_or_common(), policy::WrittenFolder::kDestination);
  if (auto opened = kit::Beneath::open(plan.dest_root_or_common(), how)) {
    root.emplace(std::move(*opened));
    // The tier's mark, which the copy joins before its first copy: one it
    // cannot change refuses the copy. Asked as the copy would, nothing made.
    if (auto changeable = kit::check_hold_changeable(root->fd(), plan.dest_root_or_common(), false); !changeable) {
      result.issues.push_back({SimIssueKind::MarkRefused, "", plan.dest_root_or_common(), changeable.error().text});
    }
  } else if (opened.error().refused) {
    result.issues.push_back({SimIssueKind::SacredViolation, "", plan.dest_root_or_common(), opened.error().text});
  }
  // The sources are looked at as the phases reach them: below the folder
  // holding them all, taken as written, never through a link on the way.
  std::optional<kit::Beneath> sources;
  executor::CommonFolder common;
  bool absolute = true;
  for (const auto& e : plan.files) {
    absolute = absolute && e.source_path.starts_with('/');
    common.add_folder_of(e.source_path);
  }
  if (absolute) {
    if (auto opened = fsops::open_root_as_written(common.result(), true)) {
      sources.emplace(std::move(*opened));
    } else {
      result.issues.push_back({SimIssueKind::InvalidPlan, "", opened.error().text, {}});
    }
  }
  std::map<std::string, kit::NameLimits> limits;
  std::vector<bool> clean(plan.files.size(), false);
  for (std::size_t index = 0; index < plan.files.size(); ++index) {
    const OffloadEntry& e = plan.files[index];
    const std::size_t before = result.issues.size();
    struct stat st {};
    std::optional<std::string> walk_error;
    bool found = false;
    if (sources) {
      auto there = sources->lstat(e.source_path);
      if (!there) {
        walk_error = there.error().text;
      } else if (*there) {
        st = **there;
        found = true;
      }
    } else {
      found = ::lstat(e.source_path.c_str(), &st) == 0;
    }
    if (walk_error) {
      result.issues.push_back({SimIssueKind::SourceIsLink, e.entry_id, e.source_path, *walk_error});
    } else if (!found) {
      result.issues.push_back({SimIssueKind::SourceMissing, e.entry_id, e.source_path, {}});
    } else if (S_ISLNK(st.st_mode)) {
      result.issues.push_back({SimIssueKind::SourceIsLink, e.entry_id, e.source_path, {}});
    } else if (auto protecting = e.source_path.starts_with('/') ? source_protection(protection, e.source_path)
                                                                 : std::nullopt) {
      result.issues.push_back({SimIssueKind::SacredViolation, e.entry_id, e.source_path,
                               *protecting == e.source_path ? std::string() : *protecting});
    }
    // The destination passes the gate offload-plan and offload-copy pass it
    // through: the copy would refuse it.
    if (auto refusal = policy::protected_destination(protection, e.dest_path, policy::PathKind::File)) {
      result.issues.push_back({SimIssueKind::SacredViolation, e.entry_id, e.dest_path, *refusal});
    } else if (auto held = policy::held_destination(protection, e.dest_path, policy::PathKind::File,
                                                    plan.dest_root_or_common(), kit::HoldKind::Offload)) {
      result.issues.push_back({SimIssueKind::SacredViolation, e.entry_id, e.dest_path, *held});
    }
    const std::string folder = kit::path_parent(e.dest_path).value_or(std::string());
    auto limit = limits.find(folder);
    if (limit == limits.end()) limit = limits.emplace(folder, kit::name_limits(e.dest_path)).first;
    if (auto problem = kit::name_limit_problem(e.dest_path, limit->second)) {
      result.issues.push_back({SimIssueKind::DestNameTooLong, e.entry_id, e.dest_path, *problem});
    } else if (root) {
      auto there = root->lstat(e.dest_path);
      if (!there && (there.error().code == ELOOP || there.error().code == EXDEV)) {
        result.issues.push_back({SimIssueKind::DestOutsideRoot, e.entry_id, e.dest_path, there.error().text});
      } else if (there && *there) {
        result.issues.push_back({SimIssueKind::DestCollision, e.entry_id, e.dest_path, {}});
      }
    } else if (::lstat(e.dest_path.c_str(), &st) == 0) {
      result.issues.push_back({SimIssueKind::DestCollision, e.entry_id, e.dest_path, {}});
    }
    if (result.issues.size() == before) {
      ++result.entries_ok;
      clean[index] = true;
    }
  }
  // A file of several names some of which the plan leaves: the copy goes
  // through, and evict then leaves it and its copy in place.
  for (const NamesLeft& left : names_left_by(plan, sources ? &*sources : nullptr)) {
    if (clean[left.index]) {
      clean[left.index] = false;
      --result.entries_ok;
    }
    result.issues.push_back({SimIssueKind::NamesLeftBehind, left.entry_id, left.source_path, names_left_note(left)});
  }
  if (auto room = tier_room(plan, sources ? &*sources : nullptr); room && room->needed > room->available) {
    result.issues.push_back({SimIssueKind::InsufficientSpace, "", room->measured_at,
                             fmt::format("need {} bytes, have {}", room->needed, room->available)});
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
    if (!issue.detail.empty()) {
      w.key("detail");
      w.string(issue.detail);
    }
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
