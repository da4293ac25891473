#include "flow/staged_outputs.h"

#include <dirent.h>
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
#include "kit/unique_fd.h"
#include "flow/output_paths.h"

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

// A file in a folder the scan holds, by its name there.
struct InFolder {
  int fd = AT_FDCWD;
  std::string name;
};

std::optional<struct stat> status_of(const InFolder& f) {
  struct stat st {};
  if (::fstatat(f.fd, f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool is_regular_entry(const InFolder& f) {
  const auto st = status_of(f);
  return st && S_ISREG(st->st_mode);
}

// When the file last changed (its status: a new name counts), in seconds.
std::int64_t changed_at(const InFolder& f) {
  const auto st = status_of(f);
  return st ? static_cast<std::int64_t>(st->st_ctim.tv_sec) : 0;
}

// The first bytes of a regular file (nothing when it cannot be read).
std::optional<std::string> head_of(const InFolder& f) {
  kit::UniqueFd fd(::openat(f.fd, f.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string head(64 * 1024, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// Whether the file holds an output of `kind` (or nothing, when `empty_too`).
bool holds_own_output(const InFolder& f, kit::OutputKind kind, bool empty_too) {
  const auto head = head_of(f);
  if (!head) return false;
  if (head->empty()) return empty_too;
  return kit::looks_like_output(kind, *head);
}

// Whether the file holds what a database's creation stopped before its
// header was complete leaves (graph::is_unfinished_database), as far as
// head_of reads.
bool holds_unfinished_database(const InFolder& f) {
  const auto head = head_of(f);
  return head && graph::is_unfinished_database(*head);
}

// Whether the entry (not followed) belongs to the user running this.
bool owned_by_this_user(const InFolder& f) {
  const auto st = status_of(f);
  return st && st->st_uid == ::geteuid();
}

bool remove_entry(const InFolder& f) { return ::unlinkat(f.fd, f.name.c_str(), 0) == 0; }

std::string lock_name(const std::string& name) { return graph::lock_file_path(name).native(); }

// Removes `name` while this process holds the lock file `lock` (a store
// lock of a staged database), and that lock file with it, or removes `name`
// alone when no such lock file is there. Nothing when another process holds
// the lock. What goes is appended to `removed` as its path in `folder`.
void remove_unless_locked(int fd, const fs::path& folder, const std::string& name, const std::string& lock,
                          std::vector<fs::path>& removed) {
  std::optional<graph::LockFile> held;
  if (status_of({fd, lock})) {
    auto opened = graph::LockFile::open_in(graph::FileAt{fd, lock, folder / lock});
    std::string error_text;
    if (!opened || opened->try_lock(error_text) != graph::LockFile::Attempt::Locked) return;
    held.emplace(std::move(*opened));
  }
  if (name != lock) {
    if (!remove_entry({fd, name})) return;
    removed.push_back(folder / name);
  }
  if (held && remove_entry({fd, lock})) removed.push_back(folder / lock);
}

bool lock_is_held(int fd, const fs::path& folder, const std::string& lock) {
  auto opened = graph::LockFile::open_in(graph::FileAt{fd, lock, folder / lock});
  std::string error_text;
  return !opened || opened->try_lock(error_text) != graph::LockFile::Attempt::Locked;
}

// The names in the folder open as `fd`.
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> names;
  const int list_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return names;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The folder an output's files are in, as named ("." for a bare name).
std::string folder_key(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.native();
}

}  // namespace

std::expected<OutputFolders, std::string> OutputFolders::open(const FinalOutputPaths& finals,
                                                               const std::string& held_path,
                                                               const kit::Beneath* held) {
  OutputFolders folders;
  if (held != nullptr) folders.folders_.emplace_back(folder_key(fs::path(held_path) / "x"), held);
  std::vector<const fs::path*> paths = {&finals.summary, &finals.database};
  for (const auto* path : {&finals.stats, &finals.report_json, &finals.report_html}) {
    if (*path) paths.push_back(&**path);
  }
  for (const fs::path* path : paths) {
    if (folders.folder_of(*path)) continue;
    auto opened = open_output_folder(folder_key(*path));
    if (!opened) return std::unexpected(std::move(opened.error()));
    folders.opened_.push_back(std::make_unique<kit::Beneath>(std::move(*opened)));
    folders.folders_.emplace_back(folder_key(*path), folders.opened_.back().get());
  }
  return folders;
}

const kit::Beneath* OutputFolders::folder_of(const fs::path& path) const {
  const std::string key = folder_key(path);
  for (const auto& [named, folder] : folders_) {
    if (named == key) return folder;
  }
  return nullptr;
}

graph::FileAt OutputFolders::at(const fs::path& path) const {
  const kit::Beneath* folder = folder_of(path);
  return graph::FileAt{folder ? folder->fd() : -1, path.filename(), path};
}

std::vector<graph::PromotionFolder> OutputFolders::all() const {
  std::vector<graph::PromotionFolder> all;
  for (const auto& [named, folder] : folders_) all.push_back({folder->fd(), named});
  return all;
}

std::vector<fs::path> remove_abandoned_staging(const FinalOutputPaths& finals, const OutputFolders& held) {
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
  std::vector<std::pair<const kit::Beneath*, std::vector<Output>>> folders;
  for (const Output& output : outputs) {
    const kit::Beneath* folder = held.folder_of(output.final_path);
    if (!output.final_path.has_filename() || folder == nullptr) continue;
    auto at = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
    if (at == folders.end()) at = folders.insert(folders.end(), {folder, {}});
    at->second.push_back(output);
  }
  std::vector<fs::path> removed;
  for (const auto& [folder, here] : folders) {
    const int fd = folder->fd();
    const fs::path shown_folder = folder_key(here.front().final_path);
    // Staged files first: a staged database's lock goes with it, and a lock
    // whose database is gone already is taken up afterwards.
    std::vector<std::pair<std::string, graph::ScanFileName>> staged_files;
    std::vector<std::string> locks, backups;
    for (const std::string& name : names_in(fd)) {
      const InFolder entry{fd, name};
      for (const Output& output : here) {
        const auto scan_name = graph::scan_file_name_of(graph::scan_staging_base(output.final_path), name);
        if (!scan_name) continue;
        if (!is_regular_entry(entry)) break;
        const bool database = output.kind == kit::OutputKind::Database;
        switch (scan_name->role) {
          case ScanFileRole::Staged: {
            // A staged database killed before its header was complete holds
            // zeros where the header goes, or the header its creation writes
            // first: it goes only when it is this user's and its scan's
            // process is gone, whatever its lock says.
            const bool whole = holds_own_output(entry, output.kind, true);
            const bool unfinished = !whole && database && holds_unfinished_database(entry);
            if (!whole && !unfinished) break;
            if (unfinished && (!owned_by_this_user(entry) || !process_is_gone(scan_name->pid, changed_at(entry)))) {
              break;
            }
            const std::string lock = lock_name(name);
            // A staged database's lock tells whether its scan lives; no lock
            // (and any other output) leaves it to the process id.
            const bool has_lock = database && status_of({fd, lock});
            if (has_lock ? !lock_is_held(fd, shown_folder, lock) : process_is_gone(scan_name->pid, changed_at(entry))) {
              staged_files.emplace_back(name, *scan_name);
            }
            break;
          }
          case ScanFileRole::WriterTemp:
            if (!database && holds_own_output(entry, output.kind, true) &&
                process_is_gone(scan_name->pid, changed_at(entry))) {
              staged_files.emplace_back(name, *scan_name);
            }
            break;
          case ScanFileRole::StagedStoreLock:
            if (database) locks.push_back(name);
            break;
          case ScanFileRole::Backup:
            if (holds_own_output(entry, output.kind, false) && process_is_gone(scan_name->pid, changed_at(entry)) &&
                is_regular_entry({fd, output.final_path.filename().native()})) {
              backups.push_back(name);
            }
            break;
          case ScanFileRole::Record: {
            // The writer's temporary file for a record (only a scan holding
            // the turn writes one, as this one does now).
            if (!database || fs::path(name) == graph::promotion_record_path(output.final_path).filename()) break;
            const auto head = head_of(entry);
            if (head && (head->empty() || graph::looks_like_promotion_record(*head))) {
              staged_files.emplace_back(name, *scan_name);
            }
            break;
          }
          case ScanFileRole::TurnLock:
            break;
        }
        break;
      }
    }
    for (const auto& [name, scan_name] : staged_files) {
      if (scan_name.role == ScanFileRole::Staged) {
        remove_unless_locked(fd, shown_folder, name, lock_name(name), removed);
      } else if (remove_entry({fd, name})) {
        removed.push_back(shown_folder / name);
      }
    }
    for (const std::string& name : locks) {
      if (is_regular_entry({fd, name})) remove_unless_locked(fd, shown_folder, name, name, removed);
    }
    for (const std::string& name : backups) {
      if (remove_entry({fd, name})) removed.push_back(shown_folder / name);
    }
  }
  return removed;
}

graph::PromotionScope promotion_scope(const FinalOutputPaths& finals, const OutputFolders& folders) {
  return graph::PromotionScope{folders.at(finals.database), folders.all()};
}

std::vector<scan::walk::LeftOutFiles> scan_own_files(const FinalOutputPaths& finals, const OutputFolders& folders,
                                                     const fs::path& root) {
  std::vector<scan::walk::LeftOutFiles> left_out;
  auto add = [&](const fs::path& final_path, bool database) {
    const kit::Beneath* folder = folders.folder_of(final_path);
    if (!final_path.has_filename() || folder == nullptr) return;
    // Where the folder was opened: the walk lists what lies there.
    const fs::path place = fs::path(folder->resolved()).lexically_normal();
    if (!kit::names_below(place.native(), root.native())) return;
    std::string text = place.native();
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

StagedScanOutputs::StagedScanOutputs(const FinalOutputPaths& finals, const OutputFolders& folders)
    : summary(staged_path_for(finals.summary)), database(staged_path_for(finals.database)), folders_(folders) {
  if (finals.stats) stats = staged_path_for(*finals.stats);
  if (finals.report_json) report_json = staged_path_for(*finals.report_json);
  if (finals.report_html) report_html = staged_path_for(*finals.report_html);
}

StagedScanOutputs::~StagedScanOutputs() {
  if (promoted) return;
  // Whatever is at a staged name is the scan's own: an empty folder there
  // goes too.
  auto remove = [this](const fs::path& staged) {
    const graph::FileAt file = folders_.at(staged);
    if (file.folder < 0) return;
    if (::unlinkat(file.folder, file.name.c_str(), 0) != 0 && errno == EISDIR) {
      ::unlinkat(file.folder, file.name.c_str(), AT_REMOVEDIR);
    }
  };
  remove(database);
  remove(summary);
  for (const auto* p : {&stats, &report_json, &report_html}) {
    if (*p) remove(**p);
  }
}

namespace {

// Flushes a staged file's content before the record that names it is
// written. The errno on failure.
std::expected<void, int> flush_file(const graph::FileAt& f) {
  kit::UniqueFd fd(::openat(f.folder, f.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(errno);
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a.lexically_normal();
}

}  // namespace

std::expected<void, std::string> StagedScanOutputs::promote(const FinalOutputPaths& finals) {
  using K = kit::OutputKind;
  std::vector<std::tuple<fs::path, fs::path, K>> moves = {{database, finals.database, K::Database},
                                                          {summary, finals.summary, K::Summary}};
  if (finals.stats && stats) moves.emplace_back(*stats, *finals.stats, K::Stats);
  if (finals.report_json && report_json) moves.emplace_back(*report_json, *finals.report_json, K::ReportJson);
  if (finals.report_html && report_html) moves.emplace_back(*report_html, *finals.report_html, K::ReportHtml);

  // Each final name is judged again now, as it was before the scan
  // started: a folder, a symbolic link, a user's file or anything else but
  // an earlier output of its kind that appeared there while the scan ran
  // is never set aside or replaced for an output. The file judged is the
  // one each output replaces (the rename itself refuses another put there
  // later).
  std::vector<kit::JudgedOutput> judged;
  for (const auto& [staged_path, final_path, kind] : moves) {
    const graph::FileAt at = folders_.at(final_path);
    auto replaceable = kit::check_output_at(at.folder, at.name.native(), final_path.native(), kit::OutputClaim{kind, {}});
    if (!replaceable) return std::unexpected(replaceable.error().display());
    judged.push_back(std::move(*replaceable));
  }

  // Every staged file is whole and flushed before the record names it.
  graph::PromotionRecord record;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    const auto& [staged_path, final_path, kind] = moves[i];
    const graph::FileAt staged = folders_.at(staged_path);
    const auto staged_st = status_of({staged.folder, staged.name.native()});
    if (!staged_st) return std::unexpected(fmt::format("staged artifact missing: {}", shown(staged_path)));
    if (auto flushed = flush_file(staged); !flushed) {
      return std::unexpected(fmt::format("failed to flush staged artifact {}: {}", shown(staged_path),
                                         system_text(flushed.error())));
    }
    graph::PromotionEntry e;
    e.kind = kind;
    e.staged = absolute_of(staged_path);
    e.final_path = absolute_of(final_path);
    e.replaced = judged[i];
    e.replaces = e.replaced.has_value();
    e.staged_id = {static_cast<std::uint64_t>(staged_st->st_dev), static_cast<std::uint64_t>(staged_st->st_ino)};
    e.folder = staged.folder;
    // A backup name left by an earlier process of the same id goes first.
    const graph::FileAt backup = folders_.at(backup_path_for(staged_path));
    if (status_of({backup.folder, backup.name.native()}) && !remove_entry({backup.folder, backup.name.native()})) {
      return std::unexpected(fmt::format("failed to clear stale artifact backup {}: {}", shown(backup.path),
                                         system_text(errno)));
    }
    record.entries.push_back(std::move(e));
  }
  if (auto done = graph::promote_outputs(promotion_scope(finals, folders_), record); !done) {
    return std::unexpected(done.error());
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
