#include "flow/staged_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "graph/store_lock.h"
#include "kit/atomic_write.h"
#include "kit/output_guard.h"
#include "kit/path_confine.h"
#include "kit/text.h"

namespace flow {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_scan_cancel{false};
std::atomic<bool> g_watcher_stop{false};

extern "C" void on_sigint(int) { g_scan_cancel.store(true, std::memory_order_relaxed); }

std::string shown(const fs::path& p) { return kit::utf8_lossy(p.native()); }

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string system_text(const std::error_code& ec) { return ec.message(); }
std::string system_text(int error) { return system_text(std::error_code(error, std::generic_category())); }

}  // namespace

namespace {

// The final name a staged name is made of: the last component, or
// "artifact" when there is none or it is not valid UTF-8.
std::string staged_base_name(const fs::path& final_path) {
  if (final_path.has_filename() && kit::is_valid_utf8(final_path.filename().native())) {
    return final_path.filename().native();
  }
  return "artifact";
}

constexpr std::string_view kStagingTag = ".cli-scan-";

}  // namespace

fs::path staged_path_for(const fs::path& final_path) {
  return final_path.parent_path() / fmt::format(".{}{}{}.tmp", staged_base_name(final_path), kStagingTag, ::getpid());
}

fs::path scan_turn_lock_path(const fs::path& final_database) {
  return final_database.parent_path() / fmt::format(".{}.cli-scan.lock", staged_base_name(final_database));
}

namespace {

// What a name left beside an output is, when it is one of the scan's own.
enum class StagedKind {
  Staged,      // ".{name}.cli-scan-{pid}.tmp"
  StoreLock,   // its store lock: the staged name and ".dorrik.lock"
  WriterTemp,  // the durable writer's temporary file for it: "." + staged name + ".{uuid}.tmp"
};

struct StagedName {
  pid_t pid = 0;
  StagedKind kind = StagedKind::Staged;
};

bool is_uuid_text(std::string_view text) {
  return text.size() == 36 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

// The process id in `entry` after `head`, and what follows it.
std::optional<std::pair<pid_t, std::string_view>> pid_after(std::string_view entry, std::string_view head) {
  if (!entry.starts_with(head)) return std::nullopt;
  const char* first = entry.data() + head.size();
  const char* last = entry.data() + entry.size();
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || end == first || pid <= 0) return std::nullopt;
  return std::pair{pid, std::string_view(end, static_cast<std::size_t>(last - end))};
}

// Which of the scan's own names `entry` is for the output named `base`.
std::optional<StagedName> parse_staged_name(const std::string& base, std::string_view entry) {
  const std::string head = "." + base + std::string(kStagingTag);
  if (auto found = pid_after(entry, head)) {
    if (found->second == ".tmp") return StagedName{found->first, StagedKind::Staged};
    if (found->second == ".tmp.dorrik.lock") return StagedName{found->first, StagedKind::StoreLock};
  }
  if (auto found = pid_after(entry, "." + head)) {
    std::string_view tail = found->second;
    if (tail.starts_with(".tmp.") && tail.ends_with(".tmp") && is_uuid_text(tail.substr(5, tail.size() - 9))) {
      return StagedName{found->first, StagedKind::WriterTemp};
    }
  }
  return std::nullopt;
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool is_regular_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes `path` while this process holds the lock file `lock` (a store
// lock of a staged database), and that lock file with it, or removes `path`
// alone when no such lock file is there. Nothing when another process holds
// the lock.
void remove_unless_locked(const fs::path& path, const fs::path& lock, std::vector<fs::path>& removed) {
  std::error_code ec;
  std::optional<graph::LockFile> held;
  if (fs::exists(fs::symlink_status(lock, ec))) {
    auto opened = graph::LockFile::open_at(lock);
    std::string error_text;
    if (!opened || opened->try_lock(error_text) != graph::LockFile::Attempt::Locked) return;
    held.emplace(std::move(*opened));
  }
  if (path != lock) {
    if (!fs::remove(path, ec) || ec) return;
    removed.push_back(path);
  }
  if (held && fs::remove(lock, ec)) removed.push_back(lock);
}

}  // namespace

std::vector<fs::path> remove_abandoned_staging(const FinalOutputPaths& finals) {
  struct Output {
    fs::path final_path;
    bool database = false;
  };
  std::vector<Output> outputs = {{finals.summary, false}, {finals.database, true}};
  for (const auto* p : {&finals.stats, &finals.report_json, &finals.report_html}) {
    if (*p) outputs.push_back({**p, false});
  }
  // Each folder holding outputs is listed once, whatever number it holds.
  std::vector<std::pair<fs::path, std::vector<Output>>> folders;
  for (const Output& output : outputs) {
    if (!output.final_path.has_filename()) continue;
    const fs::path folder = output.final_path.parent_path().empty() ? fs::path(".") : output.final_path.parent_path();
    auto at = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
    if (at == folders.end()) at = folders.insert(folders.end(), {folder, {}});
    at->second.push_back(output);
  }
  std::vector<fs::path> removed;
  for (const auto& [folder, here] : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    // Staged files first: a staged database's lock goes with it, and a lock
    // whose database is gone already is taken up afterwards.
    std::vector<std::pair<fs::path, StagedKind>> abandoned;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string entry = it->path().filename().native();
      for (const Output& output : here) {
        const auto name = parse_staged_name(staged_base_name(output.final_path), entry);
        if (!name) continue;
        // Beside the database, under its turn, no live scan owns a staged
        // name; elsewhere only a process that is gone tells so.
        const bool owned_by_none = output.database || (name->pid != ::getpid() && process_is_gone(name->pid));
        const bool kept = name->kind == StagedKind::StoreLock && !output.database;
        if (owned_by_none && !kept && is_regular_entry(it->path())) abandoned.emplace_back(it->path(), name->kind);
        break;
      }
    }
    std::stable_partition(abandoned.begin(), abandoned.end(),
                          [](const auto& a) { return a.second != StagedKind::StoreLock; });
    for (const auto& [path, kind] : abandoned) {
      if (kind == StagedKind::StoreLock) {
        if (is_regular_entry(path)) remove_unless_locked(path, path, removed);
      } else {
        remove_unless_locked(path, graph::lock_file_path(path), removed);
      }
    }
  }
  return removed;
}

std::vector<scan::walk::LeftOutFiles> scan_own_files(const FinalOutputPaths& finals, const fs::path& root) {
  std::vector<scan::walk::LeftOutFiles> left_out;
  auto add = [&](const fs::path& final_path, bool database) {
    if (!final_path.has_filename()) return;
    std::error_code ec;
    const fs::path folder =
        fs::canonical(final_path.parent_path().empty() ? fs::path(".") : final_path.parent_path(), ec);
    if (ec || !kit::names_below(folder.native(), root.native())) return;
    std::string text = folder.native();
    if (!text.ends_with('/')) text += '/';
    auto at = std::find_if(left_out.begin(), left_out.end(), [&](const auto& f) { return f.folder == text; });
    if (at == left_out.end()) at = left_out.insert(left_out.end(), scan::walk::LeftOutFiles{text, {}, {}});
    const std::string base = staged_base_name(final_path);
    at->names.push_back(final_path.filename().native());
    at->prefixes.push_back("." + base + std::string(kStagingTag));
    at->prefixes.push_back(".." + base + std::string(kStagingTag));
    if (database) {
      at->names.push_back(graph::lock_file_path(final_path).filename().native());
      at->names.push_back(scan_turn_lock_path(final_path).filename().native());
    }
  };
  add(finals.summary, false);
  add(finals.database, true);
  for (const auto* p : {&finals.stats, &finals.report_json, &finals.report_html}) {
    if (*p) add(**p, false);
  }
  return left_out;
}

fs::path backup_path_for(const fs::path& staged) {
  fs::path b = staged;
  b.replace_extension("bak");
  return b;
}

StagedScanOutputs::StagedScanOutputs(const FinalOutputPaths& finals)
    : summary(staged_path_for(finals.summary)), database(staged_path_for(finals.database)) {
  if (finals.stats) stats = staged_path_for(*finals.stats);
  if (finals.report_json) report_json = staged_path_for(*finals.report_json);
  if (finals.report_html) report_html = staged_path_for(*finals.report_html);
}

StagedScanOutputs::~StagedScanOutputs() {
  if (promoted) return;
  std::error_code ec;
  fs::remove(database, ec);
  fs::remove(summary, ec);
  for (const auto* p : {&stats, &report_json, &report_html}) {
    if (*p) fs::remove(**p, ec);
  }
}

namespace {

// Whether anything, a symbolic link included, is at `p`.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::pair<std::uint64_t, std::uint64_t> file_id_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Gives the entry at `final_path` a second name, `backup`, leaving it where
// it is. Where the file system makes no hard links it is renamed instead,
// and `moved_aside` says so: the final name is then empty until the new
// file takes it. The errno on failure.
std::expected<void, int> keep_backup(const fs::path& final_path, const fs::path& backup, bool& moved_aside) {
  moved_aside = false;
  if (::linkat(AT_FDCWD, final_path.c_str(), AT_FDCWD, backup.c_str(), 0) == 0) return {};
  const int error = errno;
  if (error != EPERM && error != EOPNOTSUPP && error != EMLINK && error != ENOSYS) return std::unexpected(error);
  if (auto moved = kit::sync_and_rename(final_path.native(), backup.native(), kit::RenameSource::AsItIs); !moved) {
    return std::unexpected(moved.error());
  }
  moved_aside = true;
  return {};
}

}  // namespace

std::expected<void, std::string> promote_file(const fs::path& staged, const fs::path& final_path,
                                              std::vector<PromotedArtifact>& promoted) {
  if (!path_exists(staged)) return std::unexpected(fmt::format("staged artifact missing: {}", shown(staged)));
  std::optional<fs::path> backup;
  bool moved_aside = false;
  std::error_code ec;
  if (entry_exists(final_path)) {
    fs::path b = backup_path_for(staged);
    if (entry_exists(b) && !fs::remove(b, ec) && ec) {
      return std::unexpected(fmt::format("failed to clear stale artifact backup {}: {}", shown(b), system_text(ec)));
    }
    if (auto kept = keep_backup(final_path, b, moved_aside); !kept) {
      return std::unexpected(fmt::format("failed to back up existing artifact {} to {}: {}", shown(final_path),
                                         shown(b), system_text(kept.error())));
    }
    backup = b;
  }
  const auto file_id = file_id_of(staged);
  // The staged file reaches storage before it takes the final name, by one
  // rename over the file it replaces, and the name reaches storage before
  // the backup of the old file goes.
  if (auto moved = kit::sync_and_rename(staged.native(), final_path.native()); !moved) {
    std::string first = system_text(moved.error());
    if (backup && moved_aside) {
      if (auto restored = kit::sync_and_rename(backup->native(), final_path.native(), kit::RenameSource::AsItIs);
          !restored) {
        return std::unexpected(fmt::format("failed to promote staged artifact {} to {}: {}; failed to restore backup {}: {}",
                                           shown(staged), shown(final_path), first, shown(*backup),
                                           system_text(restored.error())));
      }
    } else if (backup) {
      fs::remove(*backup, ec);  // only a second name of the file still in place
    }
    return std::unexpected(
        fmt::format("failed to promote staged artifact {} to {}: {}", shown(staged), shown(final_path), first));
  }
  promoted.push_back({final_path, backup, file_id});
  return {};
}

std::expected<void, std::string> StagedScanOutputs::promote(const FinalOutputPaths& finals) {
  std::vector<std::pair<fs::path, fs::path>> moves = {{database, finals.database}, {summary, finals.summary}};
  if (finals.stats && stats) moves.emplace_back(*stats, *finals.stats);
  if (finals.report_json && report_json) moves.emplace_back(*report_json, *finals.report_json);
  if (finals.report_html && report_html) moves.emplace_back(*report_html, *finals.report_html);

  // A folder that appeared at a final name while the scan ran is never set
  // aside for an output (the names were checked before the scan started).
  for (const auto& [staged_path, final_path] : moves) {
    struct stat st {};
    if (::lstat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::unexpected(kit::OutputRefusal{final_path.native(), "it is a folder"}.display());
    }
  }

  std::vector<PromotedArtifact> done;
  for (const auto& [staged, final_path] : moves) {
    auto moved = promote_file(staged, final_path, done);
    if (moved) continue;
    // Each replaced file is put back by one rename over the new one; a new
    // file that replaced nothing is removed while it is still this scan's.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      std::error_code ec;
      if (it->backup && entry_exists(*it->backup)) {
        auto restored = kit::sync_and_rename(it->backup->native(), it->final_path.native(), kit::RenameSource::AsItIs);
        if (!restored) {
          return std::unexpected(fmt::format("{}; rollback failed: failed to restore artifact backup {} to {}: {}",
                                             moved.error(), shown(*it->backup), shown(it->final_path),
                                             system_text(restored.error())));
        }
      } else if (file_id_of(it->final_path) == it->file_id) {
        fs::remove(it->final_path, ec);
        if (ec) {
          return std::unexpected(fmt::format("{}; rollback failed: failed to remove promoted artifact {}: {}",
                                             moved.error(), shown(it->final_path), system_text(ec)));
        }
      }
    }
    return std::unexpected(moved.error());
  }
  for (const auto& artifact : done) {
    std::error_code ec;
    if (artifact.backup) fs::remove(*artifact.backup, ec);
  }
  promoted = true;
  return {};
}

scan::walk::CancelFlag install_scan_cancel_handler(scan::walk::CancelFlag flag) {
  g_scan_cancel.store(false, std::memory_order_relaxed);
  g_watcher_stop.store(false, std::memory_order_relaxed);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  std::thread([flag] {
    while (!g_watcher_stop.load(std::memory_order_relaxed)) {
      if (g_scan_cancel.load(std::memory_order_relaxed)) {
        flag->store(true);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
  return flag;
}

bool scan_interrupt_received() { return g_scan_cancel.load(std::memory_order_relaxed); }

void uninstall_scan_cancel_handler() {
  g_watcher_stop.store(true, std::memory_order_relaxed);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace flow
