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
#include <exception>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "graph/database_file.h"
#include "graph/store_lock.h"
#include "kit/atomic_write.h"
#include "kit/file_read.h"
#include "kit/output_guard.h"
#include "kit/path_confine.h"
#include "kit/process_gone.h"
#include "kit/text.h"

namespace flow {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_scan_cancel{false};
std::atomic<bool> g_watcher_stop{false};

extern "C" void on_sigint(int) { g_scan_cancel.store(true, std::memory_order_relaxed); }

std::string shown(const fs::path& p) { return kit::utf8_lossy(p.native()); }

std::string system_text(const std::error_code& ec) { return ec.message(); }
std::string system_text(int error) { return system_text(std::error_code(error, std::generic_category())); }

}  // namespace

namespace {

using kit::process_is_gone;

bool is_regular_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// When the file last changed (its status: a new name counts), in seconds.
std::int64_t changed_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_ctim.tv_sec);
}

// The first bytes of a regular file (nothing when it cannot be read).
std::optional<std::string> head_of(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string head(64 * 1024, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

// Whether the file holds an output of `kind` (or nothing, when `empty_too`).
bool holds_own_output(const fs::path& p, kit::OutputKind kind, bool empty_too) {
  const auto head = head_of(p);
  if (!head) return false;
  if (head->empty()) return empty_too;
  return kit::looks_like_output(kind, *head);
}

// Whether the file holds what a database's creation stopped before its
// header was complete leaves (graph::is_unfinished_database), as far as
// head_of reads.
bool holds_unfinished_database(const fs::path& p) {
  const auto head = head_of(p);
  return head && graph::is_unfinished_database(*head);
}

// Whether the entry at `p` (not followed) belongs to the user running this.
bool owned_by_this_user(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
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

bool lock_is_held(const fs::path& lock) {
  auto opened = graph::LockFile::open_at(lock);
  std::string error_text;
  return !opened || opened->try_lock(error_text) != graph::LockFile::Attempt::Locked;
}

}  // namespace

std::vector<fs::path> remove_abandoned_staging(const FinalOutputPaths& finals) {
  using graph::ScanFileRole;
  struct Output {
    fs::path final_path;
    kit::OutputKind kind;
  };
  std::vector<Output> outputs = {{finals.summary, kit::OutputKind::Summary},
                                 {finals.database, kit::OutputKind::Database}};
  if (finals.stats) outputs.push_back({*finals.stats, kit::OutputKind::Stats});
  if (finals.report_json) outputs.push_back({*finals.report_json, kit::OutputKind::ReportJson});
  if (finals.report_html) outputs.push_back({*finals.report_html, kit::OutputKind::ReportHtml});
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
    std::vector<std::pair<fs::path, graph::ScanFileName>> staged_files;
    std::vector<fs::path> locks, backups;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path entry = it->path();
      for (const Output& output : here) {
        const auto name = graph::scan_file_name_of(graph::scan_staging_base(output.final_path), entry.filename().native());
        if (!name) continue;
        if (!is_regular_entry(entry)) break;
        const bool database = output.kind == kit::OutputKind::Database;
        switch (name->role) {
          case ScanFileRole::Staged: {
            // A staged database killed before its header was complete holds
            // zeros where the header goes, or the header its creation writes
            // first: it goes only when it is this user's and its scan's
            // process is gone, whatever its lock says.
            const bool whole = holds_own_output(entry, output.kind, true);
            const bool unfinished = !whole && database && holds_unfinished_database(entry);
            if (!whole && !unfinished) break;
            if (unfinished && (!owned_by_this_user(entry) || !process_is_gone(name->pid, changed_at(entry)))) break;
            const fs::path lock = graph::lock_file_path(entry);
            std::error_code lock_ec;
            // A staged database's lock tells whether its scan lives; no lock
            // (and any other output) leaves it to the process id.
            const bool has_lock = database && fs::exists(fs::symlink_status(lock, lock_ec));
            if (has_lock ? !lock_is_held(lock) : process_is_gone(name->pid, changed_at(entry))) {
              staged_files.emplace_back(entry, *name);
            }
            break;
          }
          case ScanFileRole::WriterTemp:
            if (!database && holds_own_output(entry, output.kind, true) &&
                process_is_gone(name->pid, changed_at(entry))) {
              staged_files.emplace_back(entry, *name);
            }
            break;
          case ScanFileRole::StagedStoreLock:
            if (database) locks.push_back(entry);
            break;
          case ScanFileRole::Backup:
            if (holds_own_output(entry, output.kind, false) && process_is_gone(name->pid, changed_at(entry)) &&
                is_regular_entry(output.final_path)) {
              backups.push_back(entry);
            }
            break;
          case ScanFileRole::Record: {
            // The writer's temporary file for a record (only a scan holding
            // the turn writes one, as this one does now).
            if (!database || entry.filename() == graph::promotion_record_path(output.final_path).filename()) break;
            const auto head = head_of(entry);
            if (head && (head->empty() || graph::looks_like_promotion_record(*head))) {
              staged_files.emplace_back(entry, *name);
            }
            break;
          }
          case ScanFileRole::TurnLock:
            break;
        }
        break;
      }
    }
    for (const auto& [path, name] : staged_files) {
      if (name.role == ScanFileRole::Staged) {
        remove_unless_locked(path, graph::lock_file_path(path), removed);
      } else if (fs::remove(path, ec) && !ec) {
        removed.push_back(path);
      }
    }
    for (const fs::path& path : locks) {
      if (is_regular_entry(path)) remove_unless_locked(path, path, removed);
    }
    for (const fs::path& path : backups) {
      if (fs::remove(path, ec) && !ec) removed.push_back(path);
    }
  }
  return removed;
}

graph::PromotionScope promotion_scope(const FinalOutputPaths& finals) {
  graph::PromotionScope scope{finals.database, {}};
  for (const auto* p : {&finals.stats, &finals.report_json, &finals.report_html}) {
    if (*p) scope.folders.push_back(p->value().parent_path());
  }
  scope.folders.push_back(finals.database.parent_path());
  scope.folders.push_back(finals.summary.parent_path());
  return scope;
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
    const std::string base = graph::scan_staging_base(final_path);
    at->names.push_back(final_path.filename().native());
    at->prefixes.push_back("." + base + ".cli-scan-");
    at->prefixes.push_back(".." + base + ".cli-scan-");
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

// Flushes a staged file's content before the record that names it is
// written. The errno on failure.
std::expected<void, int> flush_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  const int synced = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(error);
  return {};
}

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a.lexically_normal();
}

// Gives the entry at `final_path` a second name, `backup`, leaving it where
// it is. Where the file system makes no hard links it is renamed instead:
// the final name is then empty until the new file takes it. The errno on
// failure.
std::expected<void, int> keep_backup(const fs::path& final_path, const fs::path& backup) {
  if (::linkat(AT_FDCWD, final_path.c_str(), AT_FDCWD, backup.c_str(), 0) == 0) return {};
  const int error = errno;
  if (error != EPERM && error != EOPNOTSUPP && error != EMLINK && error != ENOSYS) return std::unexpected(error);
  if (auto moved = kit::sync_and_rename(final_path.native(), backup.native(), kit::RenameSource::AsItIs); !moved) {
    return std::unexpected(moved.error());
  }
  return {};
}

// One output's step of the promotion: the file at the final name gets its
// backup name, then the staged file takes the final name.
std::expected<void, std::string> promote_entry(const graph::PromotionEntry& e) {
  if (!entry_exists(e.staged)) return std::unexpected(fmt::format("staged artifact missing: {}", shown(e.staged)));
  if (e.replaces && entry_exists(e.final_path)) {
    const fs::path b = backup_path_for(e.staged);
    if (auto kept = keep_backup(e.final_path, b); !kept) {
      return std::unexpected(fmt::format("failed to back up existing artifact {} to {}: {}", shown(e.final_path),
                                         shown(b), system_text(kept.error())));
    }
  }
  if (auto moved = kit::sync_and_rename(e.staged.native(), e.final_path.native()); !moved) {
    return std::unexpected(fmt::format("failed to promote staged artifact {} to {}: {}", shown(e.staged),
                                       shown(e.final_path), system_text(moved.error())));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> StagedScanOutputs::promote(const FinalOutputPaths& finals) {
  using K = kit::OutputKind;
  std::vector<std::tuple<fs::path, fs::path, K>> moves = {{database, finals.database, K::Database},
                                                          {summary, finals.summary, K::Summary}};
  if (finals.stats && stats) moves.emplace_back(*stats, *finals.stats, K::Stats);
  if (finals.report_json && report_json) moves.emplace_back(*report_json, *finals.report_json, K::ReportJson);
  if (finals.report_html && report_html) moves.emplace_back(*report_html, *finals.report_html, K::ReportHtml);

  // A folder, a symbolic link or anything else but a file that appeared at
  // a final name while the scan ran is never set aside or replaced for an
  // output (the names were checked before the scan started; the rename
  // itself refuses one put there later).
  for (const auto& [staged_path, final_path, kind] : moves) {
    if (auto replaceable = kit::check_replaceable(final_path.native()); !replaceable) {
      return std::unexpected(replaceable.error().display());
    }
  }

  // Every staged file is whole and flushed before the record names it.
  graph::PromotionRecord record;
  for (const auto& [staged_path, final_path, kind] : moves) {
    if (!entry_exists(staged_path)) return std::unexpected(fmt::format("staged artifact missing: {}", shown(staged_path)));
    if (auto flushed = flush_file(staged_path); !flushed) {
      return std::unexpected(fmt::format("failed to flush staged artifact {}: {}", shown(staged_path),
                                         system_text(flushed.error())));
    }
    graph::PromotionEntry e;
    e.kind = kind;
    e.staged = absolute_of(staged_path);
    e.final_path = absolute_of(final_path);
    e.replaces = entry_exists(final_path);
    e.staged_id = file_id_of(staged_path);
    // A backup name left by an earlier process of the same id goes first.
    std::error_code ec;
    const fs::path b = backup_path_for(staged_path);
    if (entry_exists(b) && !fs::remove(b, ec) && ec) {
      return std::unexpected(fmt::format("failed to clear stale artifact backup {}: {}", shown(b), system_text(ec)));
    }
    record.entries.push_back(std::move(e));
  }
  const fs::path db = absolute_of(finals.database);
  if (auto written = graph::write_promotion_record(db, record); !written) return std::unexpected(written.error());

  for (const graph::PromotionEntry& e : record.entries) {
    auto moved = promote_entry(e);
    if (moved) continue;
    // Each replaced file is put back by one rename over the new one, and a
    // new file that replaced nothing is removed, under the record turned
    // back first: a process killed meanwhile leaves it to be undone.
    auto undone = graph::undo_own_promotion(promotion_scope(finals), record);
    if (!undone) return std::unexpected(fmt::format("{}; rollback failed: {}", moved.error(), undone.error()));
    return std::unexpected(moved.error());
  }
  for (const graph::PromotionEntry& e : record.entries) {
    std::error_code ec;
    if (e.replaces) fs::remove(backup_path_for(e.staged), ec);
  }
  graph::remove_promotion_record(db);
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
  try {
    std::thread([flag] {
      while (!g_watcher_stop.load(std::memory_order_relaxed)) {
        if (g_scan_cancel.load(std::memory_order_relaxed)) {
          flag->store(true);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }).detach();
  } catch (const std::exception&) {
    // No thread (or no memory) to watch with: an interrupt ends the process
    // at once, as it does without the handler, and what the scan staged is
    // removed by the next scan of these outputs.
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &action, nullptr);
  }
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
