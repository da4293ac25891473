#include "exec/run_roots.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "exec/engine.h"
#include "exec/fs_ops.h"
#include "exec/quarantine_roots.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"

namespace exec::executor {

namespace {

ExecutionError io_refusal(std::string text) {
  return ExecutionError::with_message(ExecutionErrorKind::Io, std::move(text));
}

// A folder the run reads below only (the sources' folders).
std::expected<kit::Beneath, ExecutionError> open_as_written(const std::string& folder) {
  auto opened = fsops::open_root_as_written(folder, false);
  if (!opened) return std::unexpected(io_refusal(std::move(opened.error().text)));
  return std::move(*opened);
}

// A folder the run writes into (`root`, or the deepest folder of it that
// exists), judged as opened.
std::expected<kit::Beneath, ExecutionError> open_written(const std::string& folder, const std::string& root,
                                                         policy::ProtectedPaths& protection) {
  kit::RootOpen how;
  how.check = policy::written_folder_check(protection, root, policy::WrittenFolder::kDestination);
  auto opened = fsops::open_root_as_written(folder, false, how);
  if (!opened) return std::unexpected(io_refusal(std::move(opened.error().text)));
  return std::move(*opened);
}

// The folders of `dir` and above that do not exist, shallowest first.
std::vector<std::string> missing_ancestors(const std::string& dir) {
  std::vector<std::string> missing;
  std::optional<std::string> at = dir;
  while (at && !at->empty() && !fsops::entry_exists(*at)) {
    missing.insert(missing.begin(), *at);
    at = kit::path_parent(*at);
  }
  return missing;
}

}  // namespace

std::expected<RunRoots, ExecutionError> open_run_roots(const plan::ActionPlan& plan, PlanKind kind,
                                                       const policy::SacredPathConfig& sacred) {
  RunRoots roots;
  roots.protection = std::make_shared<policy::ProtectedPaths>(policy::protected_paths(sacred));
  if (kind == PlanKind::Hardlink) {
    roots.kind = RunKind::Hardlink;
    // Both files of every link are reached below the deepest folder holding
    // them all without passing through a link, as a move's are below its
    // root: a folder swapped for a link since the plan was sealed is
    // refused, never followed.
    for (const auto& a : plan.actions) {
      for (const std::string& path : {a.source_path.string(), a.target_path ? a.target_path->string() : "/"}) {
        if (path.empty() || path.front() != '/') {
          return std::unexpected(io_refusal(fmt::format(
              "{} is not an absolute path; a hard link's files are named from the root", kit::utf8_lossy(path))));
        }
      }
    }
    VD_TRY_ASSIGN(roots.sources, open_as_written(hardlink_files_root(plan)));
    return roots;
  }
  if (kind == PlanKind::Quarantine) {
    roots.kind = RunKind::Quarantine;
    roots.root = quarantine_root_of(plan).value_or("");
  } else {
    roots.kind = RunKind::Move;
    roots.root = lexical_normalize(plan.volume_root.string()).value_or("");
  }
  if (roots.root.empty()) return std::unexpected(io_refusal("the plan names no root to confine its targets to"));
  if (roots.kind == RunKind::Quarantine) {
    // A quarantine is the program's whole once its run marks it: one that
    // holds a file the plan puts aside would hide that file's neighbours
    // from every later scan and plan.
    for (const auto& a : plan.actions) {
      if (kit::path_starts_with(a.source_path.native(), roots.root)) {
        return std::unexpected(io_refusal(fmt::format(
            "the quarantine folder {} holds {}, a file the plan puts aside; give the quarantine a folder of its own",
            kit::utf8_lossy(roots.root), kit::utf8_lossy(a.source_path.native()))));
      }
    }
  }
  // A move plan's root is not covered by its checksum: a root edited to a
  // deeper folder that a link was put in place of would have that link
  // followed when the root is opened. A quarantine folder's path is covered,
  // but only as text: a folder swapped for a link since the plan was sealed
  // would carry the files elsewhere. So the root is taken as written: the
  // part of it that exists passes through no symbolic link, and below it
  // nothing does (what is missing is made below that part, never through a
  // link put on the way since). A folder of it removed between the look and
  // the open (a quarantine another run's end took away) is looked at again.
  std::optional<kit::Beneath> found;
  for (int attempt = 0; !found; ++attempt) {
    roots.missing = missing_ancestors(roots.root);
    const std::string existing = roots.missing.empty() ? roots.root : fsops::parent_dir(roots.missing.front());
    auto tried = fsops::open_root_as_written(existing, false, [&] {
      kit::RootOpen how;
      how.check = policy::written_folder_check(*roots.protection, roots.root, policy::WrittenFolder::kDestination);
      return how;
    }());
    if (tried) {
      found.emplace(std::move(*tried));
    } else if (tried.error().code != ENOENT || attempt >= 8) {
      return std::unexpected(io_refusal(std::move(tried.error().text)));
    }
  }
  kit::Beneath opened = std::move(*found);
  if (roots.kind == RunKind::Quarantine) {
    // A folder of its own, judged as opened: one that holds the operator's
    // files would have them beside the run's, and one in a folder where
    // another run holds files would put these among its.
    if (auto refusal = policy::quarantine_folder_refusal(roots.root, roots.missing.empty() ? opened.fd() : -1)) {
      return std::unexpected(io_refusal(*refusal));
    }
    if (auto refusal = policy::held_destination(*roots.protection, roots.root, policy::PathKind::Unknown, roots.root,
                                                kit::HoldKind::Quarantine)) {
      return std::unexpected(io_refusal(*refusal));
    }
  }
  if (roots.missing.empty()) {
    opened.new_folders(new_folder_access(roots.kind));
    roots.root_walk = std::move(opened);
  } else {
    roots.base = std::move(opened);
  }
  if (roots.kind == RunKind::Quarantine) {
    // The sources are reached below their own folder the same way, so a
    // folder swapped for a link since the plan was sealed is refused.
    VD_TRY_ASSIGN(roots.sources, open_as_written(quarantine_sources_root(plan, roots.root)));
  }
  return roots;
}

std::expected<void, ExecutionError> make_run_root(RunRoots& roots) {
  if (roots.root_walk || !roots.base) return {};
  kit::Beneath& base = *roots.base;
  base.new_folders(new_folder_access(roots.kind));
  auto slot = base.slot(roots.root, true);
  if (!slot) return std::unexpected(io_refusal(std::move(slot.error().text)));
  if (fsops::make_folder_at(slot->dir_fd, slot->name, new_folder_access(roots.kind)) != 0 && errno != EEXIST) {
    const int err = errno;
    return std::unexpected(
        io_refusal(fmt::format("create dir {}: {}", kit::utf8_lossy(roots.root), fsops::errno_text(err))));
  }
  base.touch(*slot);
  base.sync_touched();
  VD_TRY_ASSIGN(roots.root_walk, open_written(roots.root, roots.root, *roots.protection));
  roots.root_walk->new_folders(new_folder_access(roots.kind));
  roots.base.reset();
  return {};
}

kit::FolderAccess new_folder_access(RunKind kind) {
  return kind == RunKind::Quarantine ? kit::FolderAccess::kPrivate : kit::FolderAccess::kShared;
}

}  // namespace exec::executor
