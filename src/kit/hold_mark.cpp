#include "kit/hold_mark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "kit/dir_sync.h"
#include "kit/json_fields.h"
#include "kit/json_write.h"
#include "kit/output_guard.h"
#include "kit/own_files.h"
#include "kit/path_text.h"
#include "kit/unique_fd.h"

namespace kit {
namespace {

constexpr std::string_view kHoldNote =
    "vantrel-dorrik holds the files each run below put in this folder until the run ends (rollback, purge, evict): "
    "its scans and plans leave those files out, and nothing else here";
// A mark naming a quarantine of hundreds of thousands of files is still
// below it.
constexpr std::size_t kLongestMark = std::size_t{64} << 20;
// How long a change waits for another one of the same mark.
constexpr std::chrono::seconds kLockWait{60};

constexpr std::array<std::string_view, 2> kHoldKindNames = {"quarantine", "offload"};

struct HoldMarkFields : json::FieldCodec<HoldMarkFields> {
  static constexpr std::string_view name(std::type_identity<HoldMark>) { return "HoldMark"; }
  template <typename F, json::OneOf<HoldMark> R>
  static void fields(F& f, R& m) {
    f.required("vantrel_dorrik_hold", m.note);
    f.required("folder", m.folder);
    f.required("device", m.device);
    f.required("inode", m.inode);
    f.required("runs", m.runs);
  }
  static constexpr std::string_view name(std::type_identity<HoldRun>) { return "HoldRun"; }
  template <typename F, json::OneOf<HoldRun> R>
  static void fields(F& f, R& r) {
    f.required("kind", r.kind);
    f.required("plan_id", r.plan_id);
    f.required("journal", r.journal);
    // A mark of an earlier build names no files: its runs hold nothing.
    f.defaulted("files", r.files);
  }
  static std::span<const std::string_view> names(HoldKind) { return kHoldKindNames; }
  template <typename T>
  static constexpr bool objects_only = true;
};

std::string mark_text(const HoldMark& mark) {
  json::Writer out(json::Style::Pretty);
  json::write_value<HoldMarkFields>(out, mark);
  std::string text = out.text();
  text.push_back('\n');
  return text;
}

// The mark file of the open folder, read whole, with its status; nothing
// when there is none or it is no regular file of a mark's size.
struct MarkFile {
  struct stat st {};
  std::string text;
};

enum class MarkRead { kNone, kRead, kNotAMarkFile };

// Reads up to `limit` bytes of the open file from its start.
std::string read_head(int fd, std::size_t limit) {
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

MarkRead read_mark_file(int folder_fd, std::string_view name, MarkFile& out) {
  const std::string at(name);
  const int fd = ::openat(folder_fd, at.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? MarkRead::kNone : MarkRead::kNotAMarkFile;
  const UniqueFd held(fd);
  if (::fstat(fd, &out.st) != 0 || !S_ISREG(out.st.st_mode) || out.st.st_size > static_cast<off_t>(kLongestMark)) {
    return MarkRead::kNotAMarkFile;
  }
  out.text = read_head(fd, static_cast<std::size_t>(out.st.st_size));
  return MarkRead::kRead;
}

// Whether a mark read from `file` is honoured in the folder `folder_st`
// (named `folder`) by the running user.
bool honoured_here(const HoldMark& mark, const struct stat& file, const struct stat& folder_st, std::string_view folder) {
  const uid_t me = ::geteuid();
  const bool owner_trusted = file.st_uid == me || file.st_uid == 0 || file.st_uid == folder_st.st_uid;
  if (!owner_trusted || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if (mark.runs.empty() || mark.inode != static_cast<std::uint64_t>(folder_st.st_ino)) return false;
  return mark.device == static_cast<std::uint64_t>(folder_st.st_dev) || (!folder.empty() && mark.folder == folder);
}

std::string mark_path_text(std::string_view folder) {
  std::string text(folder);
  if (!text.ends_with('/')) text.push_back('/');
  return text + std::string(kHoldMarkName);
}

// Whether `name` is a temporary file the writer made for a mark
// (".{mark name}.{uuid}.tmp"), which a change killed while it wrote left.
bool is_mark_leftover(std::string_view name) {
  const std::string head = "." + std::string(kHoldMarkName) + ".";
  return name.size() == head.size() + 36 + 4 && name.starts_with(head) && is_own_transient_name(name);
}

// Removes what a change killed while it wrote the folder's mark left
// behind. Only under the mark's lock: another change's temporary file is
// never taken from under it.
void remove_mark_leftovers(int folder_fd) {
  const int list_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_mark_leftover(entry->d_name)) left.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : left) {
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(folder_fd, name.c_str(), 0);
    }
  }
}

// The mark's lock, held from take() until it is destroyed; remove() takes
// the file away while it is held (others waiting on it take the new one).
class MarkLock {
 public:
  // Nothing and no error when `create` is false and there is no lock file
  // (and no mark to change).
  static std::expected<std::optional<MarkLock>, std::string> take(int folder_fd, bool create) {
    const std::string name(kHoldLockName);
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
      const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (create ? O_CREAT : 0);
      UniqueFd fd(::openat(folder_fd, name.c_str(), flags, 0600));
      if (!fd) {
        if (errno == ENOENT && !create) return std::optional<MarkLock>();
        if (errno == ELOOP) return std::unexpected(std::string("a symbolic link stands at the lock's name"));
        return std::unexpected(fmt::format("lock: {}", std::strerror(errno)));
      }
      struct stat held {};
      if (::fstat(fd.get(), &held) != 0) return std::unexpected(fmt::format("lock: {}", std::strerror(errno)));
      if (!S_ISREG(held.st_mode)) return std::unexpected(std::string("the lock's name is no regular file"));
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(fmt::format("lock: {}", std::strerror(errno)));
        if (std::chrono::steady_clock::now() >= deadline) {
          return std::unexpected(std::string("another run is changing the mark (its lock is held)"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // The file removed (or replaced) by the change that held it before:
      // the lock is the one at the name, taken afresh.
      struct stat there {};
      if (::fstatat(folder_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != held.st_dev ||
          there.st_ino != held.st_ino) {
        continue;
      }
      return std::optional<MarkLock>(MarkLock(folder_fd, std::move(fd)));
    }
  }

  MarkLock(MarkLock&&) noexcept = default;
  MarkLock& operator=(MarkLock&&) = delete;
  ~MarkLock() = default;

  // The lock file goes (with the mark): only while its name is still the
  // file held, and never one with content, which is not the lock.
  void remove() {
    const std::string name(kHoldLockName);
    struct stat held {};
    struct stat there {};
    if (::fstat(fd_.get(), &held) == 0 && S_ISREG(held.st_mode) && held.st_size == 0 &&
        ::fstatat(folder_fd_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == held.st_dev &&
        there.st_ino == held.st_ino) {
      ::unlinkat(folder_fd_, name.c_str(), 0);
    }
  }

 private:
  MarkLock(int folder_fd, UniqueFd fd) : folder_fd_(folder_fd), fd_(std::move(fd)) {}
  int folder_fd_;
  UniqueFd fd_;
};

std::expected<void, std::string> write_mark(int folder_fd, std::string_view folder, const HoldMark& mark,
                                            std::string_view failing) {
  const std::string text = mark_text(mark);
  if (text.size() > kLongestMark) {
    return std::unexpected(fmt::format("{} {}: the mark would name more files than it may hold ({} bytes)", failing,
                                       folder, text.size()));
  }
  AtomicWriteOptions options;
  options.create_parent = false;
  options.dir_fd = folder_fd;
  options.mode = 0600;
  options.shown_path = mark_path_text(folder);
  auto written = atomic_write(std::string(kHoldMarkName), text, options);
  if (!written) return std::unexpected(fmt::format("{} {}: {}", failing, folder, written.error().system_message));
  return {};
}

// The mark and the lock go: nothing is held there any more.
std::expected<void, std::string> drop_mark(int folder_fd, std::string_view folder, MarkLock& lock) {
  if (::unlinkat(folder_fd, std::string(kHoldMarkName).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("release {}: {}", folder, std::strerror(errno)));
  }
  lock.remove();
  (void)sync_dir_at(folder_fd);
  return {};
}

std::string absolute_journal(std::string_view journal) {
  std::string text(journal);
  if (text.starts_with('/')) return std::filesystem::path(text).lexically_normal().native();
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(text, ec);
  return ec ? text : whole.lexically_normal().native();
}

// Whether two journal paths name one journal: the same text once made
// absolute, or the same file.
bool same_journal(std::string_view a, std::string_view b) {
  const std::string whole_a = absolute_journal(a);
  const std::string whole_b = absolute_journal(b);
  if (whole_a == whole_b) return true;
  struct stat sa {};
  struct stat sb {};
  return ::stat(whole_a.c_str(), &sa) == 0 && ::stat(whole_b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool same_run(const HoldRun& a, const HoldRun& b) {
  return a.kind == b.kind && a.plan_id == b.plan_id && same_journal(a.journal, b.journal);
}

// Whether the run's journal is certainly gone (or its seal): the run can
// never be rolled back or purged, so a change drops it. A journal that
// cannot be looked at (no right to its folder) is not taken as gone.
bool journal_gone(const HoldRun& run) {
  struct stat st {};
  for (const std::string& path : {run.journal, run.journal + ".sig"}) {
    if (!path.starts_with('/')) return true;
    if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
  }
  return false;
}

// A regular file at `relative` below the open folder, reached through no
// symbolic link.
bool file_there(int folder_fd, std::string_view relative) {
  const std::vector<PathComponent> parts = path_components(relative);
  if (parts.empty()) return false;
  UniqueFd at;
  int dir = folder_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].kind != ComponentKind::Normal) return false;
    UniqueFd next(::openat(dir, std::string(parts[i].text).c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return false;
    at = std::move(next);
    dir = at.get();
  }
  if (parts.back().kind != ComponentKind::Normal) return false;
  struct stat st {};
  return ::fstatat(dir, std::string(parts.back().text).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The mark of the folder for a change: read and parsed, and whether it is
// honoured here. A file at the mark's name that is not a mark is the error.
struct MarkThere {
  std::optional<HoldMark> mark;  // honoured only
  struct stat folder_st {};
};

std::expected<MarkThere, std::string> mark_for_change(int folder_fd, std::string_view folder, std::string_view failing) {
  MarkThere there;
  if (::fstat(folder_fd, &there.folder_st) != 0) {
    return std::unexpected(fmt::format("{} {}: {}", failing, folder, std::strerror(errno)));
  }
  MarkFile file;
  const MarkRead read = read_mark_file(folder_fd, kHoldMarkName, file);
  std::optional<HoldMark> parsed;
  if (read == MarkRead::kRead) parsed = parse_hold_mark(file.text);
  if (read == MarkRead::kNotAMarkFile || (read == MarkRead::kRead && !parsed)) {
    return std::unexpected(fmt::format("{} is not the program's mark (it holds something else, or is no regular file); "
                                       "move it out of the way",
                                       mark_path_text(folder)));
  }
  if (parsed && honoured_here(*parsed, file.st, there.folder_st, folder)) there.mark = std::move(parsed);
  return there;
}

// Drops the runs that can hold nothing any more: their journal is gone, or
// they name no file (a mark of an earlier build); `keep` stays whatever its
// journal says (the run that is adding itself).
void drop_ended_runs(HoldMark& mark, const HoldRun* keep = nullptr) {
  std::erase_if(mark.runs, [&](const HoldRun& r) {
    if (keep && same_run(r, *keep)) return r.files.empty();
    return r.files.empty() || journal_gone(r);
  });
}

}  // namespace

std::optional<HoldMark> parse_hold_mark(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  HoldMark mark;
  if (!json::read_value<HoldMarkFields>(*tree, mark)) return std::nullopt;
  return mark;
}

bool reads_as_hold_mark(int folder_fd, std::string_view name) {
  MarkFile file;
  return read_mark_file(folder_fd, name, file) == MarkRead::kRead && parse_hold_mark(file.text).has_value();
}

std::optional<HoldMark> honoured_hold_mark(int folder_fd, std::string_view folder) {
  MarkFile file;
  if (read_mark_file(folder_fd, kHoldMarkName, file) != MarkRead::kRead) return std::nullopt;
  struct stat folder_st {};
  if (::fstat(folder_fd, &folder_st) != 0) return std::nullopt;
  auto mark = parse_hold_mark(file.text);
  if (!mark || !honoured_here(*mark, file.st, folder_st, folder)) return std::nullopt;
  return mark;
}

bool run_lasts(const HoldRun& run) {
  if (!run.journal.starts_with('/')) return false;
  struct stat st {};
  const std::string seal = run.journal + ".sig";
  if (::lstat(seal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const UniqueFd fd(::open(run.journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Enough of the journal for the keys of its first entry.
  const JsonOpening opening = json_opening(read_head(fd.get(), 16 * 1024));
  return opening.empty_array || opening.output == OutputKind::RunJournal ||
         opening.output == OutputKind::OffloadJournal;
}

std::optional<FolderHold> folder_hold(int folder_fd, std::string_view folder) {
  auto mark = honoured_hold_mark(folder_fd, folder);
  if (!mark) return std::nullopt;
  FolderHold hold;
  for (HoldRun& run : mark->runs) {
    if (run.files.empty() || !run_lasts(run)) continue;
    const std::size_t index = hold.runs.size();
    for (const std::string& file : run.files) {
      // Only a plain path below the folder names a file in it.
      if (!file.empty() && !file.starts_with('/') && is_plain_path(file)) hold.files.try_emplace(file, index);
    }
    hold.runs.push_back(std::move(run));
  }
  if (hold.files.empty()) return std::nullopt;
  return hold;
}

std::vector<std::size_t> runs_with_files_there(int folder_fd, const FolderHold& hold) {
  std::vector<std::size_t> there;
  for (std::size_t r = 0; r < hold.runs.size(); ++r) {
    for (const std::string& file : hold.runs[r].files) {
      auto named = hold.files.find(file);
      if (named != hold.files.end() && named->second == r && file_there(folder_fd, file)) {
        there.push_back(r);
        break;
      }
    }
  }
  return there;
}

std::string held_by_text(const std::vector<HoldRun>& runs) {
  std::string text;
  for (const HoldRun& run : runs) {
    if (!text.empty()) text += ", ";
    text += fmt::format("the {} of journal {}", kHoldKindNames[static_cast<std::size_t>(run.kind)], run.journal);
  }
  return text;
}

std::expected<void, std::string> hold_folder(int folder_fd, std::string_view folder, const HoldRun& run) {
  auto lock = MarkLock::take(folder_fd, true);
  if (!lock) return std::unexpected(fmt::format("mark {}: {}", folder, lock.error()));
  auto there = mark_for_change(folder_fd, folder, "mark");
  if (!there) {
    // The operator's file at the mark's name: no mark, and no lock beside it.
    (*lock)->remove();
    return std::unexpected(there.error());
  }
  remove_mark_leftovers(folder_fd);
  HoldRun added = run;
  added.journal = absolute_journal(run.journal);
  HoldMark mark;
  if (there->mark) {
    mark = std::move(*there->mark);
    auto same = std::ranges::find_if(mark.runs, [&](const HoldRun& r) { return same_run(r, added); });
    if (same != mark.runs.end()) {
      const std::unordered_set<std::string> named(same->files.begin(), same->files.end());
      const std::size_t before = same->files.size();
      for (const std::string& file : added.files) {
        if (!named.contains(file)) same->files.push_back(file);
      }
      if (same->files.size() == before) return {};
    } else {
      mark.runs.push_back(std::move(added));
    }
  } else {
    mark.runs.push_back(std::move(added));
  }
  drop_ended_runs(mark, &run);
  if (mark.runs.empty()) return {};  // a run that puts no file there holds nothing
  mark.note = std::string(kHoldNote);
  mark.folder = std::string(folder);
  mark.device = static_cast<std::uint64_t>(there->folder_st.st_dev);
  mark.inode = static_cast<std::uint64_t>(there->folder_st.st_ino);
  return write_mark(folder_fd, folder, mark, "mark");
}

std::expected<void, std::string> settle_hold(int folder_fd, std::string_view folder, const HoldRun& run) {
  // No lock file and no mark: nothing to change (a folder the program never
  // held, or one whose last run left it).
  struct stat st {};
  const bool marked = ::fstatat(folder_fd, std::string(kHoldMarkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  auto lock = MarkLock::take(folder_fd, marked);
  if (!lock) return std::unexpected(fmt::format("release {}: {}", folder, lock.error()));
  if (!*lock) return {};
  MarkLock& held = **lock;
  remove_mark_leftovers(folder_fd);
  auto there = mark_for_change(folder_fd, folder, "release");
  if (!there || !there->mark) {
    // No mark, another's file at the mark's name, or a mark that is not
    // the program's here: left as it is; the lock goes (a change waiting
    // for it takes a new one).
    held.remove();
    if (!there) return std::unexpected(fmt::format("release {}: {}", folder, there.error()));
    return {};
  }
  HoldMark& mark = *there->mark;
  const std::size_t runs_before = mark.runs.size();
  bool changed = false;
  for (HoldRun& r : mark.runs) {
    if (!same_run(r, run)) continue;
    const std::unordered_set<std::string> still(run.files.begin(), run.files.end());
    const std::size_t before = r.files.size();
    std::erase_if(r.files, [&](const std::string& file) { return !still.contains(file) || !file_there(folder_fd, file); });
    changed = changed || r.files.size() != before;
  }
  drop_ended_runs(mark);
  if (mark.runs.empty()) return drop_mark(folder_fd, folder, held);
  if (!changed && mark.runs.size() == runs_before) return {};
  return write_mark(folder_fd, folder, mark, "release");
}

std::expected<void, std::string> release_folder(int folder_fd, std::string_view folder, const HoldRun& run) {
  HoldRun ended = run;
  ended.files.clear();
  return settle_hold(folder_fd, folder, ended);
}

}  // namespace kit
