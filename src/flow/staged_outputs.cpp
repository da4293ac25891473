#include "flow/staged_outputs.h"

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

fs::path staged_path_for(const fs::path& final_path) {
  std::string name = "artifact";
  if (final_path.has_filename() && kit::is_valid_utf8(final_path.filename().native())) {
    name = final_path.filename().native();
  }
  return final_path.parent_path() / fmt::format(".{}.cli-scan-{}.tmp", name, ::getpid());
}

namespace {

// The process id in a staged name of `final_path` (".{name}.cli-scan-{pid}.tmp"),
// if `entry` is one.
std::optional<pid_t> staging_pid(const fs::path& final_path, const std::string& entry) {
  const std::string head = "." + final_path.filename().native() + ".cli-scan-";
  const std::string tail = ".tmp";
  if (entry.size() <= head.size() + tail.size() || !entry.starts_with(head) || !entry.ends_with(tail)) {
    return std::nullopt;
  }
  const char* first = entry.data() + head.size();
  const char* last = entry.data() + entry.size() - tail.size();
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || end != last || pid <= 0) return std::nullopt;
  return pid;
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::vector<fs::path> remove_abandoned_staging(const FinalOutputPaths& finals) {
  std::vector<fs::path> removed;
  std::vector<fs::path> outputs = {finals.summary, finals.database};
  for (const auto* p : {&finals.stats, &finals.report_json, &finals.report_html}) {
    if (*p) outputs.push_back(**p);
  }
  // Each folder holding outputs is listed once, whatever number it holds.
  std::vector<std::pair<fs::path, std::vector<fs::path>>> folders;
  for (const fs::path& final_path : outputs) {
    if (!final_path.has_filename()) continue;
    const fs::path folder = final_path.parent_path().empty() ? fs::path(".") : final_path.parent_path();
    auto at = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
    if (at == folders.end()) at = folders.insert(folders.end(), {folder, {}});
    at->second.push_back(final_path);
  }
  for (const auto& [folder, finals_here] : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    std::vector<fs::path> abandoned;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string entry = it->path().filename().native();
      std::optional<pid_t> pid;
      for (const fs::path& final_path : finals_here) {
        if ((pid = staging_pid(final_path, entry))) break;
      }
      if (!pid || *pid == ::getpid() || !process_is_gone(*pid)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      abandoned.push_back(it->path());
    }
    for (const fs::path& staged : abandoned) {
      // A staged database is only removed while its lock is held here, so
      // no process (one of another process namespace included) still
      // writes it; its lock file goes with it.
      const fs::path lock = graph::lock_file_path(staged);
      std::optional<graph::LockFile> held;
      if (fs::exists(fs::symlink_status(lock, ec))) {
        auto opened = graph::LockFile::open(staged);
        std::string error_text;
        if (!opened || opened->try_lock(error_text) != graph::LockFile::Attempt::Locked) continue;
        held.emplace(std::move(*opened));
      }
      if (!fs::remove(staged, ec) || ec) continue;
      removed.push_back(staged);
      if (held && fs::remove(lock, ec)) removed.push_back(lock);
    }
  }
  return removed;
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

std::expected<void, std::string> promote_file(const fs::path& staged, const fs::path& final_path,
                                              std::vector<PromotedArtifact>& promoted) {
  if (!path_exists(staged)) return std::unexpected(fmt::format("staged artifact missing: {}", shown(staged)));
  std::optional<fs::path> backup;
  std::error_code ec;
  if (path_exists(final_path)) {
    fs::path b = backup_path_for(staged);
    if (path_exists(b) && !fs::remove(b, ec) && ec) {
      return std::unexpected(fmt::format("failed to clear stale artifact backup {}: {}", shown(b), system_text(ec)));
    }
    if (auto moved = kit::sync_and_rename(final_path.native(), b.native(), kit::RenameSource::AsItIs); !moved) {
      return std::unexpected(fmt::format("failed to back up existing artifact {} to {}: {}", shown(final_path), shown(b),
                                         system_text(moved.error())));
    }
    backup = b;
  }
  // The staged file reaches storage before it takes the final name, and the
  // name reaches storage before the backup of the old file goes.
  if (auto moved = kit::sync_and_rename(staged.native(), final_path.native()); !moved) {
    std::string first = system_text(moved.error());
    if (backup) {
      if (auto restored = kit::sync_and_rename(backup->native(), final_path.native(), kit::RenameSource::AsItIs);
          !restored) {
        return std::unexpected(fmt::format("failed to promote staged artifact {} to {}: {}; failed to restore backup {}: {}",
                                           shown(staged), shown(final_path), first, shown(*backup),
                                           system_text(restored.error())));
      }
    }
    return std::unexpected(
        fmt::format("failed to promote staged artifact {} to {}: {}", shown(staged), shown(final_path), first));
  }
  promoted.push_back({final_path, backup});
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
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      std::error_code ec;
      if (path_exists(it->final_path)) {
        fs::remove(it->final_path, ec);
        if (ec) {
          return std::unexpected(fmt::format("{}; rollback failed: failed to remove promoted artifact {}: {}", moved.error(),
                                             shown(it->final_path), system_text(ec)));
        }
      }
      if (it->backup && path_exists(*it->backup)) {
        auto restored = kit::sync_and_rename(it->backup->native(), it->final_path.native(), kit::RenameSource::AsItIs);
        if (!restored) {
          return std::unexpected(fmt::format("{}; rollback failed: failed to restore artifact backup {} to {}: {}",
                                             moved.error(), shown(*it->backup), shown(it->final_path),
                                             system_text(restored.error())));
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
