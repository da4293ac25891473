#include "exec/simulation.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "exec/engine.h"
#include "exec/file_digest.h"
#include "exec/file_names.h"
#include "exec/fs_ops.h"
#include "exec/kept_copy.h"
#include "exec/run_roots.h"
#include "kit/beneath.h"
#include "kit/byte_size.h"
#include "kit/file_attrs.h"
#include "kit/hold_mark.h"
#include "kit/name_limit.h"
#include "kit/own_files.h"
#include "kit/parallel.h"
#include "kit/path_confine.h"
#include "kit/json_write.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "policy/protected_paths.h"

namespace exec::executor {

namespace {

using plan::ActionType;

constexpr std::string_view kIssueNames[] = {
    "SourceMissing",     "MissingTarget",        "PathCollision",     "CaseConflict",        "MissingParent",
    "ParentNotWritable", "UnsupportedOperation", "InsufficientSpace", "SacredPathViolation", "NameTooLong",
    "SourceNotFile",
};

SimulationIssue issue(IssueKind kind, const plan::PlannedAction& action, std::string path = {}) {
  SimulationIssue out;
  out.kind = kind;
  out.action_id = action.action_id;
  out.path = std::move(path);
  return out;
}

std::string open_for_writing_text(const std::string& path, const std::string& writer) {
  return fmt::format("{} is open for writing by {} now; execute leaves it in place while it is",
                     kit::escape_control(kit::utf8_lossy(path)), writer);
}

std::string own_file_text(const std::string& path) {
  return fmt::format("{} is one of the program's own files (its key, a database, a journal, a plan, or a file it "
                     "holds in a quarantine or offload tier), which no plan moves; make the plan again from a fresh "
                     "scan",
                     kit::escape_control(path));
}

// The action whose source or target is `path` (as an error shows it), or
// the first action of a plan that has one.
const plan::PlannedAction& action_naming(const plan::ActionPlan& plan, const std::string& path) {
  for (const plan::PlannedAction& a : plan.actions) {
    if (kit::utf8_lossy(a.source_path.native()) == path ||
        (a.target_path && kit::utf8_lossy(a.target_path->native()) == path)) {
      return a;
    }
  }
  return plan.actions.front();
}

// The starting directory of the parent walk: the target's parent, or the
// target itself when it has none.
std::string walk_start(const std::string& target) {
  auto parent = kit::path_parent(target);
  return parent ? *parent : target;
}

// Whether a file at `source` (its status `source_st`) would be copied to
// reach the folder `folder` (the nearest one of the target that exists):
// another device, or another mount of one (a rename between mounts fails
// as between file systems).
bool across_file_systems(const std::string& source, const struct stat& source_st, const std::string& folder) {
  struct stat there {};
  if (folder.empty() || ::stat(folder.c_str(), &there) != 0) return false;
  if (there.st_dev != source_st.st_dev) return true;
#ifdef STATX_MNT_ID
  struct statx a {};
  struct statx b {};
  if (::statx(AT_FDCWD, source.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &a) == 0 &&
      ::statx(AT_FDCWD, folder.c_str(), 0, STATX_MNT_ID, &b) == 0 && (a.stx_mask & STATX_MNT_ID) != 0 &&
      (b.stx_mask & STATX_MNT_ID) != 0) {
    return a.stx_mnt_id != b.stx_mnt_id;
  }
#else
  (void)source;
#endif
  return false;
}

// `left_to_execution`: a file that is no longer a regular file is left to
// execution, which refuses that action alone.
void check_hardlink(const plan::PlannedAction& action, const std::string& source, const std::string& target,
                    bool left_to_execution, std::vector<SimulationIssue>& issues) {
  auto target_st = fsops::stat_follow(target);
  struct stat sl {}, tl {};
  const bool source_there = ::lstat(source.c_str(), &sl) == 0;
  const bool target_there = ::lstat(target.c_str(), &tl) == 0;
  if (left_to_execution && ((source_there && !S_ISREG(sl.st_mode)) || (target_there && !S_ISREG(tl.st_mode)))) {
    return;
  }
  if (!target_st) {
    issues.push_back(issue(IssueKind::SourceMissing, action, target));
    return;
  }
  auto source_st = fsops::stat_follow(source);
  if (source_st && source_there && target_there &&
      (sl.st_ino != tl.st_ino || sl.st_dev != tl.st_dev) &&
      (!S_ISREG(sl.st_mode) || !S_ISREG(tl.st_mode) || sl.st_uid != tl.st_uid || sl.st_gid != tl.st_gid ||
       (sl.st_mode & 07777) != (tl.st_mode & 07777))) {
    SimulationIssue i = issue(IssueKind::UnsupportedOperation, action);
    i.operation = ActionType::Hardlink;
    i.filesystem = fmt::format(
        "hardlink refused: owner, group or mode differ, or not regular files ({}:{} {:04o} vs {}:{} {:04o})", sl.st_uid,
        sl.st_gid, sl.st_mode & 07777, tl.st_uid, tl.st_gid, tl.st_mode & 07777);
    issues.push_back(std::move(i));
  } else if (source_st && S_ISREG(sl.st_mode) && S_ISREG(tl.st_mode) &&
             (sl.st_ino != tl.st_ino || sl.st_dev != tl.st_dev)) {
    // One file has one set of extended attributes and one access list.
    auto source_attrs = kit::read_xattrs_at(source);
    auto target_attrs = kit::read_xattrs_at(target);
    std::optional<std::string> differ;
    if (!source_attrs || !target_attrs) {
      differ = fmt::format("hardlink refused: extended attributes cannot be read: {}",
                           fsops::errno_text(!source_attrs ? source_attrs.error() : target_attrs.error()));
    } else if (auto name = kit::xattr_difference(*source_attrs, *target_attrs)) {
      differ = fmt::format("hardlink refused: the files differ in {}", kit::xattr_shown(*name));
    }
    if (differ) {
      SimulationIssue i = issue(IssueKind::UnsupportedOperation, action);
      i.operation = ActionType::Hardlink;
      i.filesystem = std::move(*differ);
      issues.push_back(std::move(i));
    }
  }
  if (source_st && source_st->st_dev != target_st->st_dev) {
    SimulationIssue i = issue(IssueKind::UnsupportedOperation, action);
    i.operation = ActionType::Hardlink;
    i.filesystem = fmt::format("cross-device hardlink refused (src_dev={} tgt_dev={})",
                               static_cast<std::uint64_t>(source_st->st_dev),
                               static_cast<std::uint64_t>(target_st->st_dev));
    issues.push_back(std::move(i));
  }
}

// What one simulation learns of the folders its targets go to, asked once
// per folder: a plan moves many files into few folders.
struct FolderFacts {
  std::unordered_map<std::string, kit::NameLimits> limits;
  std::unordered_map<std::string, std::string> nearest;

  const kit::NameLimits& limits_at(const std::string& start) {
    auto it = limits.find(start);
    if (it == limits.end()) it = limits.emplace(start, kit::name_limits(start)).first;
    return it->second;
  }
  std::unordered_map<std::string, bool> writable;

  const std::string& nearest_at(const std::string& start) {
    auto it = nearest.find(start);
    if (it == nearest.end()) it = nearest.emplace(start, nearest_existing_ancestor(start)).first;
    return it->second;
  }
  // False only for a folder that exists and has no write bit at all.
  bool writable_at(const std::string& folder) {
    auto it = writable.find(folder);
    if (it == writable.end()) {
      auto st = fsops::stat_follow(folder);
      it = writable.emplace(folder, !(st && (st->st_mode & 0222) == 0)).first;
    }
    return it->second;
  }
};

// The file system refuses a name or a path longer than it allows, at the
// nearest folder of the target that exists.
std::optional<SimulationIssue> name_too_long(const plan::PlannedAction& action, const std::string& target,
                                             FolderFacts& facts) {
  const kit::NameLimits limits = facts.limits_at(walk_start(target));
  const std::size_t name_bytes = kit::path_file_name(target).value_or("").size();
  if (name_bytes <= limits.name_max && target.size() < limits.path_max) return std::nullopt;
  SimulationIssue i = issue(IssueKind::NameTooLong, action, target);
  i.filesystem = name_bytes > limits.name_max
                     ? fmt::format("file name of {} bytes, the file system allows {}", name_bytes, limits.name_max)
                     : fmt::format("path of {} bytes, the file system allows {}", target.size(), limits.path_max - 1);
  return i;
}

void check_placement(const plan::PlannedAction& action, const std::string& target, bool target_exists,
                     std::map<std::string, std::string>& seen_by_key, FolderFacts& facts,
                     std::vector<SimulationIssue>& issues) {
  if (target_exists) issues.push_back(issue(IssueKind::PathCollision, action, target));

  const std::string shown = kit::utf8_lossy(target);
  const std::string key = kit::unicode_lower(shown);
  auto [it, inserted] = seen_by_key.try_emplace(key, shown);
  if (!inserted) {
    if (it->second != shown) {
      SimulationIssue i = issue(IssueKind::CaseConflict, action);
      i.path_a = it->second;
      i.path_b = shown;
      issues.push_back(std::move(i));
    }
    it->second = shown;
  }

  const std::string start = walk_start(target);
  const std::string& ancestor = facts.nearest_at(start);
  if (ancestor.empty()) {
    issues.push_back(issue(IssueKind::MissingParent, action, start));
  } else if (!facts.writable_at(ancestor)) {
    issues.push_back(issue(IssueKind::ParentNotWritable, action, ancestor));
  }
}

// The need with the sources' sizes already added up.
SpaceNeed space_need_of(const std::vector<plan::PlannedAction>& actions, std::uint64_t source_bytes) {
  SpaceNeed need;
  const plan::PlannedAction* first_with_target = nullptr;
  bool all_hardlink = true;
  for (const auto& a : actions) {
    if (!first_with_target && a.target_path) first_with_target = &a;
    if (a.action_type != ActionType::Hardlink) all_hardlink = false;
  }
  if (!first_with_target || all_hardlink || source_bytes == 0) return need;
  need.needed = source_bytes;
  need.measure_at = nearest_existing_ancestor(walk_start(first_with_target->target_path->string()));
  return need;
}

void check_space(SpaceNeed need, std::vector<SimulationIssue>& issues, SpaceCheck* measured) {
  if (need.needed == 0 || need.measure_at.empty()) {
    if (measured) *measured = SpaceCheck{need, std::nullopt};
    return;
  }
  auto available = fsops::available_bytes(need.measure_at);
  // A folder removed since it was found (a quarantine another run's end
  // took away): measured where the path is now.
  for (int attempt = 0; !available && available.error() == ENOENT && attempt < 8; ++attempt) {
    const std::string above = nearest_existing_ancestor(need.measure_at);
    if (above.empty() || above == need.measure_at) break;
    need.measure_at = above;
    available = fsops::available_bytes(need.measure_at);
  }
  if (measured) {
    *measured = SpaceCheck{need, std::nullopt};
    measured->available.emplace(available);
  }
  if (!available || *available >= need.needed) return;
  SimulationIssue i;
  i.kind = IssueKind::InsufficientSpace;
  i.needed_bytes = need.needed;
  i.available_bytes = *available;
  issues.push_back(std::move(i));
}

void write_issue(kit::json::Writer& w, const SimulationIssue& i) {
  w.begin_object();
  w.key(issue_kind_name(i.kind));
  w.begin_object();
  auto text = [&w](std::string_view k, const std::string& v) {
    w.key(k);
    w.string(v);
  };
  switch (i.kind) {
    case IssueKind::MissingTarget:
      text("action_id", i.action_id);
      break;
    case IssueKind::CaseConflict:
      text("action_id", i.action_id);
      text("path_a", i.path_a);
      text("path_b", i.path_b);
      break;
    case IssueKind::UnsupportedOperation:
      text("action_id", i.action_id);
      text("operation", std::string(plan::action_type_name(i.operation)));
      text("filesystem", i.filesystem);
      break;
    case IssueKind::NameTooLong:
      text("action_id", i.action_id);
      text("path", i.path);
      text("filesystem", i.filesystem);
      break;
    case IssueKind::InsufficientSpace:
      w.key("needed_bytes");
      w.u64(i.needed_bytes);
      w.key("available_bytes");
      w.u64(i.available_bytes);
      break;
    default:
      text("action_id", i.action_id);
      text("path", i.path);
      break;
  }
  w.end_object();
  w.end_object();
}

// A Rust-style debug string: quoted, with quotation marks, backslashes and
// control characters escaped.
std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string issue_debug_text(const SimulationIssue& i) {
  std::string fields;
  switch (i.kind) {
    case IssueKind::MissingTarget:
      fields = fmt::format("action_id: {}", debug_quote(i.action_id));
      break;
    case IssueKind::CaseConflict:
      fields = fmt::format("action_id: {}, path_a: {}, path_b: {}", debug_quote(i.action_id), debug_quote(i.path_a),
                           debug_quote(i.path_b));
      break;
    case IssueKind::UnsupportedOperation:
      fields = fmt::format("action_id: {}, operation: {}, filesystem: {}", debug_quote(i.action_id),
                           plan::action_type_name(i.operation), debug_quote(i.filesystem));
      break;
    case IssueKind::NameTooLong:
      fields = fmt::format("action_id: {}, path: {}, filesystem: {}", debug_quote(i.action_id), debug_quote(i.path),
                           debug_quote(i.filesystem));
      break;
    case IssueKind::InsufficientSpace:
      fields = fmt::format("needed_bytes: {}, available_bytes: {}", i.needed_bytes, i.available_bytes);
      break;
    default:
      fields = fmt::format("action_id: {}, path: {}", debug_quote(i.action_id), debug_quote(i.path));
      break;
  }
  return fmt::format("{} {{ {} }}", issue_kind_name(i.kind), fields);
}

}  // namespace

std::string_view issue_kind_name(IssueKind kind) { return kIssueNames[static_cast<std::size_t>(kind)]; }

std::string nearest_existing_ancestor(const std::string& start) {
  std::optional<std::string> at = start;
  while (at) {
    if (!at->empty() && fsops::exists(*at)) return *at;
    at = kit::path_parent(*at);
  }
  return {};
}

SpaceNeed plan_space_need(const std::vector<plan::PlannedAction>& actions) {
  kit::CopyRoom room;
  for (const auto& a : actions) {
    if (auto st = fsops::stat_follow(a.source_path.string())) room.add(*st);
  }
  return space_need_of(actions, room.total());
}

namespace {

// For each action, whether the path `path_of` gives for it (nothing: none)
// names, once "." and ".." are resolved by their text, the same place as the
// path of an earlier action. The paths are sorted by a hash of their text
// rather than held in a set, so a plan of a million actions costs a few
// tens of megabytes here; equal hashes are compared by their text.
template <class PathOf>
std::vector<bool> named_before(const std::vector<plan::PlannedAction>& actions, PathOf path_of) {
  auto normal = [](const std::string& path) { return lexical_normalize(path).value_or(path); };
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (const std::string* path = path_of(actions[i])) keys.emplace_back(std::hash<std::string>{}(normal(*path)), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<bool> repeated(actions.size(), false);
  for (std::size_t lo = 0; lo < keys.size();) {
    std::size_t hi = lo + 1;
    while (hi < keys.size() && keys[hi].first == keys[lo].first) ++hi;
    for (std::size_t j = lo + 1; j < hi; ++j) {
      const std::string later = normal(*path_of(actions[keys[j].second]));
      for (std::size_t k = lo; k < j; ++k) {
        if (normal(*path_of(actions[keys[k].second])) == later) {
          repeated[keys[j].second] = true;
          break;
        }
      }
    }
    lo = hi;
  }
  return repeated;
}

}  // namespace

SimulationResult simulate_plan(const plan::ActionPlan& plan, const policy::SacredPathConfig& sacred,
                               SpaceCheck* space, Contents contents) {
  // A plan made before a folder became protected, or written by hand, is
  // held to the same rule as the planners: nothing in or below a sacred
  // path, an application bundle or a Git working tree is touched.
  // A relative path (which execution refuses anyway) gets the lexical
  // check alone, so the answer does not depend on the current folder.
  const policy::SacredPathRules rules = policy::compile_sacred_paths(sacred);
  policy::ProtectedPaths protection = policy::protected_paths(sacred);
  // A regular file, or nothing at all, holds no ".git" of its own: the
  // protection check need not look inside it.
  auto is_protected = [&](const std::string& path, bool plain_file) {
    const auto kind = plain_file ? policy::PathKind::File : policy::PathKind::Unknown;
    return policy::is_sacred_path(path, rules) ||
           (path.starts_with('/') && policy::is_protected_path(protection, path, kind));
  };
  SimulationResult result;
  result.plan_id = plan.plan_id;
  std::map<std::string, std::string> seen_by_key;
  // A file the plan moves twice, or two files it puts at one place, would
  // stop the run part way (the later action finds its source gone or its
  // target taken), so such a plan is refused before anything moves: the
  // later action's source counts as missing, its target as taken. (A hard
  // link's source is the kept file, which many actions name.)
  const std::vector<bool> source_moved_before = named_before(plan.actions, [](const plan::PlannedAction& a) {
    return a.action_type == ActionType::Hardlink ? nullptr : &a.source_path.native();
  });
  const std::vector<bool> target_claimed_before = named_before(plan.actions, [](const plan::PlannedAction& a) {
    return a.action_type == ActionType::Hardlink || !a.target_path ? nullptr : &a.target_path->native();
  });
  std::size_t index = 0;
  FolderFacts facts;
  kit::CopyRoom source_room;
  // Target folders found missing below the root: a plan that moves many
  // files into new folders asks once per folder, not once per file (the
  // simulation looks at the tree as it is; execution asks again).
  std::unordered_set<std::string> missing_folders;
  // The files are reached below the folders the run's setup opens: a
  // structure plan's below its root, a quarantine's sources below the
  // folder their kept paths begin at, a hard link's two files below the
  // folder holding every link's files, each taken as written on the real
  // file system (a symbolic link on the way would carry them elsewhere).
  // What execution refuses before its first action is reported as an
  // unsupported operation with execution's own text: a target outside the
  // plan's root, on the action naming it, and what the run's setup would
  // refuse (a root that passes through a link, one that is gone or cannot
  // be opened, a hard link's relative path), on the first action. A plan
  // of mixed kinds is refused at its approval.
  std::optional<kit::Beneath> root;
  std::optional<kit::Beneath> sources;
  std::string quarantine;  // a quarantine plan's folder, which its own targets lie in
  const auto kind = plan_kind(plan);
  const kit::OwnPlaces own_places = kit::OwnPlaces::from_environment();
  kit::HeldFolderMemo held_folders;  // the folders above the plan's files, each looked at once
  auto refused = [&](const plan::PlannedAction& action, std::string text) {
    SimulationIssue i = issue(IssueKind::UnsupportedOperation, action);
    i.operation = action.action_type;
    i.filesystem = std::move(text);
    result.issues.push_back(std::move(i));
  };
  if (auto confined = check_destination_confinement(plan); !confined) {
    refused(action_naming(plan, confined.error().path), confined.error().display());
  } else if (kind) {
    if (auto roots = open_run_roots(plan, *kind, sacred)) {
      // The quarantine's mark, which a quarantine run joins before its first
      // move, refuses the run when it cannot be changed (its lock or the
      // mark a FIFO, a link, a folder...): asked as the run would, nothing
      // made. (Execution's own simulation leaves it to the joining, which
      // says it in the run's words.)
      if (*kind == PlanKind::Quarantine && roots->root_walk && contents == Contents::kCompared) {
        if (auto changeable = kit::check_hold_changeable(roots->root_walk->fd(), roots->root, false); !changeable) {
          refused(plan.actions.front(),
                  fmt::format("{}; the quarantine run would not start", changeable.error().text));
        }
      }
      if (*kind == PlanKind::StructureApply) root = std::move(roots->root_walk);
      if (*kind == PlanKind::Quarantine) quarantine = roots->root;
      sources = std::move(roots->sources);
    } else {
      refused(plan.actions.front(), std::move(roots.error().message));
    }
  }
  kit::Beneath* const source_walk = root ? &*root : sources ? &*sources : nullptr;
  // Quarantined files whose kept copies are compared side by side, as
  // execution compares them (the action and its source's place), a group
  // at a time: a group ends before its places would hold more folders open
  // than a run may. What each comparison found is reported after the walk.
  std::vector<std::pair<const plan::PlannedAction*, kit::BeneathSlot>> kept_checks;
  kit::HeldFolders kept_folders;
  std::vector<std::pair<const plan::PlannedAction*, std::string>> kept_problems;
  auto compare_kept = [&] {
    std::vector<std::optional<std::string>> found(kept_checks.size());
    kit::parallel_ranges(kept_checks.size(), 16, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const auto& [action, slot] = kept_checks[k];
        const std::string& source = action->source_path.native();
        auto digest = fsops::file_digest_at(slot.dir_fd, slot.name, source);
        found[k] = digest ? quarantine_problem(action->preconditions, source, *digest) : digest.error().text();
      }
    });
    for (std::size_t k = 0; k < kept_checks.size(); ++k) {
      if (found[k]) kept_problems.emplace_back(kept_checks[k].first, std::move(*found[k]));
    }
    kept_checks.clear();
    kept_folders.clear();
  };
  // Files of several names the plan moves (their device and inode): how
  // many of its actions move one of their names, and the actions that
  // would copy one to another file system. Execution fails such an action
  // alone when the plan leaves names of its file behind (it checks at the
  // action's turn).
  std::map<std::pair<dev_t, ino_t>, nlink_t> plan_names;
  std::vector<std::pair<const plan::PlannedAction*, struct stat>> copied_names;
  // Where the plan moves each such file's names (exec/file_names.h): one
  // way for all of them, or none is moved. A hard-link plan's duplicates of
  // several names, which it replaces all or none of (counted with the
  // moves' names, by device and inode).
  std::map<std::pair<dev_t, ino_t>, std::vector<std::pair<const plan::PlannedAction*, NameMove>>> name_moves;
  std::vector<std::pair<const plan::PlannedAction*, struct stat>> replaced_names;
  // The processes holding files open for writing, read from /proc at the
  // first question.
  fsops::OpenWriters writers;
  // Quarantine actions that record no content their file was decided on:
  // the plan is refused whole, on the first of them.
  const plan::PlannedAction* unrecorded_first = nullptr;
  std::size_t unrecorded = 0;
  for (const auto& action : plan.actions) {
    const std::string source = action.source_path.string();
    const ActionType type = action.action_type;
    bool executable = type == ActionType::Move || type == ActionType::Hardlink || type == ActionType::Quarantine;
    if (!executable || !action.filesystem_compatible) {
      SimulationIssue i = issue(IssueKind::UnsupportedOperation, action);
      i.operation = type;
      i.filesystem = plan.filesystem_type;
      result.issues.push_back(std::move(i));
    }
    // The source's own entry, asked once: through the root's confined walk
    // where there is one (which fails on a link on the way), else, or after
    // such a failure, as the path says.
    std::optional<struct stat> source_st;
    std::optional<std::string> source_walk_error;
    bool source_asked = false;
    if (source_walk) {
      if (auto st = source_walk->lstat(source)) {
        source_st = *st;
        source_asked = true;
      } else {
        source_walk_error = st.error().text;
      }
    }
    if (!source_asked) {
      if (struct stat st {}; ::lstat(source.c_str(), &st) == 0) source_st = st;
    }
    const bool source_is_file = source_st && S_ISREG(source_st->st_mode);
    if (contents == Contents::kCompared && type == ActionType::Quarantine && source_is_file && source_walk) {
      if (auto slot = source_walk->slot(source)) {
        if (!kept_folders.room_for(&*slot)) compare_kept();
        kept_folders.add(&*slot);
        kept_checks.emplace_back(&action, std::move(*slot));
      }
    }
    if (type == ActionType::Quarantine && unrecorded_content_problem(action.preconditions, source)) {
      if (!unrecorded_first) unrecorded_first = &action;
      ++unrecorded;
    }
    if (is_protected(source, source_is_file)) {
      result.issues.push_back(issue(IssueKind::SacredPathViolation, action, source));
    }
    // A file a process holds open for writing now is left in place by
    // execute. Seen in /proc (read once), never through a lease, so that
    // no writer is disturbed by a dry run.
    if (contents == Contents::kCompared && source_is_file) {
      if (auto writer = writers.of(source_st->st_dev, source_st->st_ino)) {
        refused(action, open_for_writing_text(source, *writer));
      }
    }
    // A plan made from a graph that still held the program's own files (an
    // older scan), or written by hand, never moves them: a run that took its
    // key, a database or another run's journal could not be rolled back.
    if (source_is_file && kit::is_own_file(source, own_places, &held_folders)) {
      refused(action, own_file_text(source));
    } else if (type == ActionType::Hardlink && action.target_path &&
               kit::is_own_file(action.target_path->native(), own_places, &held_folders)) {
      refused(action, own_file_text(action.target_path->native()));
    }
    const std::size_t at = index++;
    if (!source_st || source_moved_before[at]) {
      result.issues.push_back(issue(IssueKind::SourceMissing, action, source));
    } else if (!source_is_file && contents == Contents::kCompared) {
      // Only regular files are moved or linked: a folder, link or special
      // file standing where the planned file was is reported now.
      result.issues.push_back(issue(IssueKind::SourceNotFile, action, source));
    }
    // The free space counts what a copy of the source takes, a link's file
    // included: each file once, a sparse one by its blocks.
    if (source_st && S_ISLNK(source_st->st_mode)) {
      if (auto st = fsops::stat_follow(source)) source_room.add(*st);
    } else if (source_st) {
      source_room.add(*source_st);
    }
    if (!action.target_path) {
      result.issues.push_back(issue(IssueKind::MissingTarget, action));
      continue;
    }
    const std::string target = action.target_path->string();
    std::optional<SimulationIssue> too_long;
    if (type != ActionType::Hardlink) too_long = name_too_long(action, target, facts);
    // A target already reported as too long is not looked up.
    std::optional<std::expected<std::optional<struct stat>, kit::BeneathError>> target_look;
    if (type == ActionType::Hardlink && sources) {
      target_look.emplace(sources->lstat(target));
    } else if (root && !too_long) {
      const std::string folder = fsops::parent_dir(target);
      if (missing_folders.contains(folder)) {
        // Nothing is there: the folder that would hold it is missing.
        target_look.emplace(std::in_place, std::nullopt);
      } else {
        target_look.emplace(root->lstat(target));
        if (*target_look && !**target_look) {
          if (auto folder_look = root->lstat(folder); folder_look && !*folder_look) missing_folders.insert(folder);
        }
      }
    }
    const bool target_absent = target_look && *target_look && !**target_look;
    // A target is judged by the place its folder leads to as well (a file
    // is renamed over its own name, never through it): a folder swapped for
    // a link into something protected since the plan was made is refused
    // here, before anything moves.
    if (is_protected(target, target_absent) ||
        (target.starts_with('/') && policy::protected_destination(protection, target, policy::PathKind::File))) {
      result.issues.push_back(issue(IssueKind::SacredPathViolation, action, target));
    }
    // Nothing is moved into a folder where a run holds files, but a
    // quarantine's own files into its quarantine.
    if (type != ActionType::Hardlink && target.starts_with('/')) {
      const std::optional<kit::HoldKind> own =
          quarantine.empty() ? std::nullopt : std::optional(kit::HoldKind::Quarantine);
      if (auto refusal = policy::held_destination(protection, target, policy::PathKind::File, quarantine, own)) {
        refused(action, std::move(*refusal));
      }
    }
    if (too_long) result.issues.push_back(std::move(*too_long));
    if (source_walk) {
      const std::string* walk_error = source_walk_error       ? &*source_walk_error
                                      : target_look && !*target_look ? &target_look->error().text
                                                                     : nullptr;
      if (walk_error) {
        SimulationIssue i = issue(IssueKind::UnsupportedOperation, action);
        i.operation = type;
        i.filesystem = *walk_error;
        result.issues.push_back(std::move(i));
      }
    }
    if (type == ActionType::Hardlink) {
      check_hardlink(action, source, target, contents == Contents::kLeftToExecution, result.issues);
      if (contents == Contents::kCompared && target_look && *target_look && **target_look &&
          S_ISREG((**target_look)->st_mode)) {
        if (auto writer = writers.of((**target_look)->st_dev, (**target_look)->st_ino)) {
          refused(action, open_for_writing_text(target, *writer));
        }
      }
      if (contents == Contents::kCompared && target_look && *target_look && **target_look &&
          S_ISREG((**target_look)->st_mode) && (**target_look)->st_nlink > 1) {
        const struct stat& dup = ***target_look;
        ++plan_names[{dup.st_dev, dup.st_ino}];
        replaced_names.emplace_back(&action, dup);
      }
    } else {
      // Anything at the target, a link that leads nowhere included:
      // execution places nothing over an existing entry.
      bool target_exists = target_look && *target_look ? (**target_look).has_value() : fsops::entry_exists(target);
      if (target_claimed_before[at]) target_exists = true;
      check_placement(action, target, target_exists, seen_by_key, facts, result.issues);
      if (source_is_file && source_st->st_nlink > 1 && !source_moved_before[at]) {
        ++plan_names[{source_st->st_dev, source_st->st_ino}];
        const std::string& nearest = facts.nearest_at(walk_start(target));
        if (contents == Contents::kCompared && across_file_systems(source, *source_st, nearest)) {
          copied_names.emplace_back(&action, *source_st);
        }
        if (contents == Contents::kCompared && !nearest.empty()) {
          auto from = mount_place_of(fsops::parent_dir(source));
          auto to = mount_place_of(nearest);
          if (from && to) {
            name_moves[{source_st->st_dev, source_st->st_ino}].emplace_back(&action, NameMove{source, *from, *to});
          }
        }
      }
    }
  }
  for (const auto& [action, st] : copied_names) {
    const nlink_t moved = plan_names[{st.st_dev, st.st_ino}];
    if (st.st_nlink <= moved) continue;
    refused(*action, names_left_behind_text(action->source_path.native(), st.st_nlink - moved));
  }
  for (const auto& file : name_moves) {
    std::vector<NameMove> all;
    for (const auto& name : file.second) all.push_back(name.second);
    for (const auto& [action, move] : file.second) {
      if (auto split = names_split_text(move.source, all)) refused(*action, std::move(*split));
    }
  }
  for (const auto& [action, st] : replaced_names) {
    const nlink_t replaced = plan_names[{st.st_dev, st.st_ino}];
    if (st.st_nlink <= replaced) continue;
    refused(*action, fmt::format("hardlink refused: {}",
                                 names_not_replaced_text(action->target_path->native(), st.st_nlink - replaced)));
  }
  compare_kept();
  if (unrecorded_first) {
    refused(*unrecorded_first,
            fmt::format("quarantine refused: {} of the plan's {} actions record no content their file was decided on "
                        "({}); make the plan again",
                        unrecorded, plan.actions.size(),
                        *unrecorded_content_problem(unrecorded_first->preconditions,
                                                    unrecorded_first->source_path.native())));
  }
  for (const auto& [action, problem] : kept_problems) {
    // The plan is refused whole already.
    if (unrecorded_first && unrecorded_content_problem(action->preconditions, action->source_path.native())) {
      continue;
    }
    // Execution leaves this file in place and carries out the other actions.
    refused(*action, fmt::format("quarantine refused: {}; execute leaves it in place and carries out the other actions",
                                 problem));
  }
  check_space(space_need_of(plan.actions, source_room.total()), result.issues, space);
  result.would_succeed = result.issues.empty();
  return result;
}

std::string simulation_to_json(const SimulationResult& result) {
  kit::json::Writer w(kit::json::Style::Pretty);
  w.begin_object();
  w.key("plan_id");
  w.string(result.plan_id);
  w.key("issues");
  w.begin_array();
  for (const auto& i : result.issues) write_issue(w, i);
  w.end_array();
  w.key("would_succeed");
  w.boolean(result.would_succeed);
  w.end_object();
  return w.text();
}

namespace {

// The line of one issue, `action` being the plan's action it names (null
// when the plan has none of that id, or the issue is plan-wide).
std::string issue_line_for(const SimulationIssue& i, const plan::PlannedAction* action) {
  auto shown = [](std::string_view text) { return kit::escape_control(text); };
  std::string problem;
  switch (i.kind) {
    case IssueKind::SourceMissing: problem = fmt::format("{} does not exist", shown(i.path)); break;
    case IssueKind::MissingTarget: problem = "the action names no target"; break;
    case IssueKind::PathCollision: problem = "something already exists at the target"; break;
    case IssueKind::CaseConflict:
      problem = fmt::format("the target differs only in letter case from another target ({})", shown(i.path_a));
      break;
    case IssueKind::MissingParent: problem = fmt::format("no folder on the way to {} exists", shown(i.path)); break;
    case IssueKind::ParentNotWritable: problem = fmt::format("the folder {} is not writable", shown(i.path)); break;
    case IssueKind::UnsupportedOperation:
      problem = fmt::format("{} cannot be done here: {}", plan::action_type_name(i.operation), shown(i.filesystem));
      break;
    case IssueKind::InsufficientSpace:
      return fmt::format("not enough free space: the plan needs {} bytes, {} are available (InsufficientSpace)",
                         i.needed_bytes, i.available_bytes);
    case IssueKind::SacredPathViolation: problem = fmt::format("{} is a protected path", shown(i.path)); break;
    case IssueKind::NameTooLong:
      problem = fmt::format("the target's name or path is too long ({})", shown(i.filesystem));
      break;
    case IssueKind::SourceNotFile:
      problem = "the source is no longer a regular file (a folder, link or special file is there now)";
      break;
  }
  if (action == nullptr) return fmt::format("action {}: {} ({})", shown(i.action_id), problem, issue_kind_name(i.kind));
  const std::string target = action->target_path ? shown(action->target_path->native()) : std::string("(no target)");
  return fmt::format("{} -> {}: {} ({})", shown(action->source_path.native()), target, problem, issue_kind_name(i.kind));
}

}  // namespace

std::string simulation_issue_line(const SimulationIssue& i, const plan::ActionPlan& plan) {
  const plan::PlannedAction* action = nullptr;
  for (const plan::PlannedAction& a : plan.actions) {
    if (a.action_id == i.action_id) {
      action = &a;
      break;
    }
  }
  return issue_line_for(i, action);
}

std::string simulation_issue_lines(const SimulationResult& result, const plan::ActionPlan& plan) {
  std::string out;
  if (result.issues.empty()) return out;
  // One index for all issues: a plan whose every action fails (a volume not
  // mounted) has as many issues as actions, and a search per issue would
  // take quadratic time. The first action of an id wins, as in the search.
  std::unordered_map<std::string_view, const plan::PlannedAction*> by_id;
  by_id.reserve(plan.actions.size());
  for (const plan::PlannedAction& a : plan.actions) by_id.emplace(a.action_id, &a);
  for (const SimulationIssue& i : result.issues) {
    if (!out.empty()) out += '\n';
    out += "  ";
    const auto found = by_id.find(i.action_id);
    out += issue_line_for(i, found == by_id.end() ? nullptr : found->second);
  }
  return out;
}

std::string simulation_debug_text(const SimulationResult& result) {
  std::string issues;
  for (const auto& i : result.issues) {
    if (!issues.empty()) issues += ", ";
    issues += issue_debug_text(i);
  }
  return fmt::format("SimulationResult {{ plan_id: {}, issues: [{}], would_succeed: {} }}", debug_quote(result.plan_id),
                     issues, result.would_succeed ? "true" : "false");
}

}  // namespace exec::executor
