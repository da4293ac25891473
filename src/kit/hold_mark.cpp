#include "kit/hold_mark.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>

#include "kit/atomic_write.h"
#include "kit/blake3.h"
#include "kit/byte_size.h"
#include "kit/dir_sync.h"
#include "kit/file_read.h"
#include "kit/json_fields.h"
#include "kit/json_pull.h"
#include "kit/json_write.h"
#include "kit/log.h"
#include "kit/mutex.h"
#include "kit/own_files.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/unique_fd.h"

namespace kit {
namespace {

constexpr std::string_view kHoldNote =
    "vantrel-dorrik holds the files each run below put in this folder until the run ends (rollback, purge, evict): "
    "its scans and plans leave those files out, and nothing else here";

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
    // A mark of an earlier build names no folders: none goes with it.
    f.defaulted("made", m.made);
  }
  static constexpr std::string_view name(std::type_identity<HoldRun>) { return "HoldRun"; }
  template <typename F, json::OneOf<HoldRun> R>
  static void fields(F& f, R& r) {
    f.required("kind", r.kind);
    f.required("plan_id", r.plan_id);
    f.required("journal", r.journal);
    // A mark of an earlier build names no files: its runs hold nothing.
    f.defaulted("files", r.files);
    f.defaulted("placed", r.placed);
    f.defaulted("journal_blake3", r.journal_blake3);
    f.defaulted("signature", r.signature);
  }
  static std::span<const std::string_view> names(HoldKind) { return kHoldKindNames; }
  template <typename T>
  static constexpr bool objects_only = true;
};

// A function the front end sets once for every later change or reading of
// a mark (the judge, the signer), taken by each under its lock.
template <class F>
class FunctionSlot {
 public:
  std::shared_ptr<const F> get() {
    std::lock_guard guard(mutex_);
    return function_;
  }
  void set(F function) {
    auto made = function ? std::make_shared<const F>(std::move(function)) : nullptr;
    std::lock_guard guard(mutex_);
    function_ = std::move(made);
  }

 private:
  Mutex mutex_;
  std::shared_ptr<const F> function_ VD_GUARDED_BY(mutex_);
};

FunctionSlot<HoldJudge>& judge_slot() {
  static FunctionSlot<HoldJudge> slot;
  return slot;
}

FunctionSlot<HoldSigner>& signer_slot() {
  static FunctionSlot<HoldSigner> slot;
  return slot;
}

std::shared_ptr<const HoldJudge> current_judge() { return judge_slot().get(); }

// The run signed as it is written into the mark of the folder `folder_st`.
void sign_run(HoldRun& run, const struct stat& folder_st) {
  const std::shared_ptr<const HoldSigner> signer = signer_slot().get();
  run.signature.clear();
  if (!signer || !*signer) return;
  run.placed.resize(run.files.size());
  run.signature = (*signer)(hold_run_body(
      run, {static_cast<std::uint64_t>(folder_st.st_dev), static_cast<std::uint64_t>(folder_st.st_ino)}));
}

// The file put at `file` as the run records it ("" when it does not).
std::string placed_of(const HoldRun& run, std::size_t index) {
  return index < run.placed.size() ? run.placed[index] : std::string();
}

std::string mark_text(const HoldMark& mark) {
  json::Writer out(json::Style::Pretty);
  json::write_value<HoldMarkFields>(out, mark);
  std::string text = out.text();
  text.push_back('\n');
  return text;
}

std::string mark_path_text(std::string_view folder) {
  std::string text(folder);
  if (!text.ends_with('/')) text.push_back('/');
  return text + std::string(kHoldMarkName);
}

std::string lock_path_text(std::string_view folder) {
  std::string text(folder);
  if (!text.ends_with('/')) text.push_back('/');
  return text + std::string(kHoldLockName);
}

// The mark file of the open folder, read whole through the reader of kept
// files, with its status.
struct MarkFile {
  struct stat st {};
  std::string text;
  KeptFileError error;
};

enum class MarkRead { kNone, kRead, kTooLarge, kNotAMarkFile };

MarkRead read_mark_file(int folder_fd, std::string_view name, MarkFile& out) {
  auto read = read_kept_file_at(folder_fd, std::string(name), kLongestMark, &out.st);
  if (!read) {
    out.error = read.error();
    return read.error().kind == KeptFileError::Kind::kTooLarge ? MarkRead::kTooLarge : MarkRead::kNotAMarkFile;
  }
  if (!*read) return MarkRead::kNone;
  out.text = std::move(**read);
  return MarkRead::kRead;
}

// Why a mark read from `file` is not honoured in the folder `folder_st`
// (named `folder`) by the running user, as a "that ..." clause; none when
// it is.
std::optional<std::string> dishonoured_here(const HoldMark& mark, const struct stat& file,
                                            const struct stat& folder_st, std::string_view folder) {
  const uid_t me = ::geteuid();
  if (file.st_uid != me) {
    return fmt::format("belongs to user {}, not to this user ({})", file.st_uid, me);
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("others may write");
  const bool same_folder =
      mark.inode == static_cast<std::uint64_t>(folder_st.st_ino) &&
      (mark.device == static_cast<std::uint64_t>(folder_st.st_dev) || (!folder.empty() && mark.folder == folder));
  if (!same_folder) return fmt::format("was written for another folder ({})", utf8_lossy(mark.folder));
  return std::nullopt;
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

// Whether the open folder was removed since it was opened.
bool folder_gone(int folder_fd) {
  struct stat st {};
  return ::fstat(folder_fd, &st) == 0 && st.st_nlink == 0;
}

// The process that holds the flock of the file `st` describes, as
// "process N (name)", read from /proc/locks; none when it cannot be told.
std::optional<std::string> flock_holder(const struct stat& st) {
  auto text = read_file("/proc/locks");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  while (std::getline(lines, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's line
    // carries "->".
    std::istringstream words(line);
    std::string number, kind, how, mode, pid, file;
    if (!(words >> number >> kind) || kind != "FLOCK") continue;
    if (!(words >> how >> mode >> pid >> file) || file != id) continue;
    std::string name;
    if (auto comm = read_file(fmt::format("/proc/{}/comm", pid))) name = std::string(trim_unicode_whitespace(*comm));
    return name.empty() ? fmt::format("process {}", pid) : fmt::format("process {} ({})", pid, utf8_lossy(name));
  }
  return std::nullopt;
}

std::string kind_of_lock(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The mark's lock, held from take() until it is destroyed; remove() takes
// the file away while it is held (others waiting on it take the new one).
class MarkLock {
 public:
  // Nothing and no error when `create` is false and there is no lock file
  // (and no mark to change).
  static std::expected<std::optional<MarkLock>, HoldError> take(int folder_fd, std::string_view folder, bool create) {
    const std::string name(kHoldLockName);
    const auto lock_failure = [&](std::string why) {
      return std::unexpected(HoldError{
          HoldError::Kind::kLock,
          fmt::format("mark {} cannot be changed: its lock {} {}", utf8_lossy(mark_path_text(folder)),
                      utf8_lossy(lock_path_text(folder)), why)});
    };
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + kHoldLockWait;
    bool said = false;
    for (;;) {
      struct stat held {};
      auto opened = open_kept_file_at(folder_fd, name, O_RDONLY | (create ? O_CREAT : 0), 0600, std::nullopt, &held);
      if (!opened) {
        const KeptFileError& e = opened.error();
        if (e.kind == KeptFileError::Kind::kLink) {
          return lock_failure("is a symbolic link, which the program never made: move it out of the way and run "
                              "the command again");
        }
        if (e.kind == KeptFileError::Kind::kNotRegular) {
          return lock_failure(fmt::format("is {}, which the program never made: move it out of the way and run the "
                                          "command again",
                                          kind_of_lock(e.mode)));
        }
        if (e.error_number == ENOENT) {
          if (!create) return std::optional<MarkLock>();
          if (folder_gone(folder_fd)) {
            return std::unexpected(HoldError{HoldError::Kind::kFolderGone,
                                             fmt::format("mark {}: the folder was removed", utf8_lossy(folder))});
          }
        }
        return lock_failure(fmt::format("cannot be opened: {}", std::strerror(e.error_number)));
      }
      UniqueFd fd = std::move(*opened);
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) return lock_failure(fmt::format("cannot be taken: {}", std::strerror(err)));
        if (std::chrono::steady_clock::now() >= deadline) {
          const std::string holder = flock_holder(held).value_or("another process");
          return lock_failure(fmt::format("is held by {} after {} s of waiting: run the command again once it has "
                                          "ended (a run changing the mark holds it for a moment only; one holding it "
                                          "longer is stuck: end it)",
                                          holder, kHoldLockWait.count()));
        }
        // Said once a wait is more than a change's moment.
        if (!said && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(500)) {
          said = true;
          notice(fmt::format("waiting up to {} s for the lock {} of mark {}, which {} holds",
                             kHoldLockWait.count(), utf8_lossy(lock_path_text(folder)),
                             utf8_lossy(mark_path_text(folder)), flock_holder(held).value_or("another process")));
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
      if (folder_gone(folder_fd)) {
        return std::unexpected(
            HoldError{HoldError::Kind::kFolderGone, fmt::format("mark {}: the folder was removed", utf8_lossy(folder))});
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

// Writes the mark over the mark file read before (`replaces`, from
// mark_for_change) alone, or where no file is: another file put at its
// name meanwhile is left as it is, and the change fails naming it.
std::expected<void, HoldError> write_mark(int folder_fd, std::string_view folder, const HoldMark& mark,
                                          std::string_view failing, const std::optional<LookedFile>& replaces) {
  const std::string text = mark_text(mark);
  if (text.size() > kLongestMark) {
    return std::unexpected(HoldError{
        HoldError::Kind::kOther,
        fmt::format("{} {}: the mark would name more files than it may hold ({} bytes, more than the {} bytes ({}) a "
                    "mark can hold); give the next run a quarantine of its own",
                    failing, utf8_lossy(folder), text.size(), kLongestMark, format_bytes(kLongestMark))});
  }
  AtomicWriteOptions options;
  options.create_parent = false;
  options.dir_fd = folder_fd;
  options.mode = 0600;
  options.shown_path = mark_path_text(folder);
  options.replaces = replaces;
  auto written = atomic_write(std::string(kHoldMarkName), text, options);
  if (!written) {
    const AtomicWriteError& e = written.error();
    return std::unexpected(HoldError{
        HoldError::Kind::kOther,
        fmt::format("{} {}: {}", failing, utf8_lossy(folder), e.refusal.empty() ? e.system_message : e.refusal),
        e.error_number});
  }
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

// The folder `relative` below the open folder, reached through no
// symbolic link: its parent opened, and its last name; none when a part is
// not a plain name or cannot be reached.
struct Below {
  UniqueFd parent;
  std::string name;
};
std::optional<Below> reach_below(int folder_fd, std::string_view relative) {
  const std::vector<PathComponent> parts = path_components(relative);
  if (parts.empty()) return std::nullopt;
  Below below;
  int dir = folder_fd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].kind != ComponentKind::Normal) return std::nullopt;
    UniqueFd next(::openat(dir, std::string(parts[i].text).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::nullopt;
    below.parent = std::move(next);
    dir = below.parent.get();
  }
  if (parts.back().kind != ComponentKind::Normal) return std::nullopt;
  if (!below.parent) below.parent = UniqueFd(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!below.parent) return std::nullopt;
  below.name = std::string(parts.back().text);
  return below;
}

// The status of the entry at `relative` below the open folder, not
// followed; none when it is not there.
std::optional<struct stat> entry_below(int folder_fd, std::string_view relative) {
  auto below = reach_below(folder_fd, relative);
  if (!below) return std::nullopt;
  struct stat st {};
  if (::fstatat(below->parent.get(), below->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// The mark of the folder for a change: read and parsed, and whether it is
// honoured here. A file at the mark's name that is not a mark, or another
// user's mark, is the error.
struct MarkThere {
  std::optional<HoldMark> mark;  // honoured only
  struct stat folder_st {};
  std::optional<LookedFile> file;  // the mark file read, honoured or not: what a change replaces
};

std::expected<MarkThere, HoldError> mark_for_change(int folder_fd, std::string_view folder, std::string_view failing) {
  MarkThere there;
  if (::fstat(folder_fd, &there.folder_st) != 0) {
    return std::unexpected(
        HoldError{HoldError::Kind::kOther, fmt::format("{} {}: {}", failing, utf8_lossy(folder), std::strerror(errno))});
  }
  MarkFile file;
  const MarkRead read = read_mark_file(folder_fd, kHoldMarkName, file);
  std::optional<HoldMark> parsed;
  if (read == MarkRead::kRead) {
    parsed = parse_hold_mark(file.text);
    there.file = LookedFile::of(file.st);
  }
  if (read == MarkRead::kTooLarge) {
    return std::unexpected(HoldError{
        HoldError::Kind::kNotAMark,
        fmt::format("{}; it is not the program's mark: move it out of the way",
                    kept_file_error_text(file.error, utf8_lossy(mark_path_text(folder)), "a mark"))});
  }
  // A mark that could not be read for want of what reading takes (file
  // handles, memory, a failing disk) is not taken for the operator's file:
  // the failure is said as the system gives it.
  if (read == MarkRead::kNotAMarkFile &&
      (file.error.kind == KeptFileError::Kind::kOpen || file.error.kind == KeptFileError::Kind::kRead) &&
      file.error.error_number != EACCES && file.error.error_number != EPERM) {
    return std::unexpected(HoldError{
        HoldError::Kind::kOther,
        fmt::format("{} {}: {}", failing, utf8_lossy(folder),
                    kept_file_error_text(file.error, utf8_lossy(mark_path_text(folder)), "a mark")),
        file.error.error_number});
  }
  if (read == MarkRead::kNotAMarkFile || (read == MarkRead::kRead && !parsed)) {
    return std::unexpected(HoldError{
        HoldError::Kind::kNotAMark,
        fmt::format("{} is not the program's mark (it holds something else, or is no regular file); move it out of "
                    "the way",
                    utf8_lossy(mark_path_text(folder)))});
  }
  if (parsed && file.st.st_uid != ::geteuid()) {
    return std::unexpected(HoldError{
        HoldError::Kind::kNotAMark,
        fmt::format("{} is the mark of another user ({}), whose runs hold files in this folder; give this run a "
                    "folder of its own",
                    utf8_lossy(mark_path_text(folder)), file.st.st_uid)});
  }
  if (parsed && !dishonoured_here(*parsed, file.st, there.folder_st, folder)) there.mark = std::move(parsed);
  return there;
}

// Drops the runs that can hold nothing any more: their journal is gone;
// `keep` stays whatever its journal says (the run that is joining).
void drop_ended_runs(HoldMark& mark, const HoldRun* keep = nullptr) {
  std::erase_if(mark.runs, [&](const HoldRun& r) {
    if (keep && same_run(r, *keep)) return false;
    return journal_gone(r);
  });
}

// `path` (absolute) as a folder the mark records: "." for `folder` itself,
// ".." for the one above it, "a/b" below it; none for any other.
std::optional<std::string> made_relative(std::string_view folder, std::string_view path) {
  if (auto below = path_strip_prefix(path, folder)) return below->empty() ? std::string(".") : *below;
  if (auto above = path_strip_prefix(folder, path); above && !above->empty()) {
    std::string up;
    for (const PathComponent& part : path_components(*above)) {
      if (part.kind != ComponentKind::Normal) return std::nullopt;
      up += up.empty() ? ".." : "/..";
    }
    return up;
  }
  return std::nullopt;
}

bool is_above(std::string_view made) { return made == "." || made.starts_with(".."); }

void add_made(HoldMark& mark, const std::vector<std::string>& made, std::string_view folder) {
  for (const std::string& m : made) {
    auto relative = m.starts_with('/') ? made_relative(folder, m) : std::optional<std::string>(m);
    if (!relative) continue;
    if (!is_above(*relative) && !is_plain_path(*relative)) continue;
    if (std::ranges::find(mark.made, *relative) == mark.made.end()) mark.made.push_back(std::move(*relative));
  }
}

// Removes the folders below the open folder that `made` names and that are
// empty, deepest first, each reached through no link.
void remove_made_below(int folder_fd, std::vector<std::string> made) {
  std::erase_if(made, [](const std::string& m) { return is_above(m) || !is_plain_path(m); });
  std::ranges::sort(made, [](const std::string& a, const std::string& b) {
    return std::ranges::count(a, '/') > std::ranges::count(b, '/') || (std::ranges::count(a, '/') == std::ranges::count(b, '/') && a > b);
  });
  for (const std::string& m : made) {
    auto below = reach_below(folder_fd, m);
    if (!below) continue;
    struct stat st {};
    if (::fstatat(below->parent.get(), below->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    if (::unlinkat(below->parent.get(), below->name.c_str(), AT_REMOVEDIR) == 0) (void)sync_dir_at(below->parent.get());
  }
}

// The folders of `made` at and above `folder`, as absolute paths, the
// folder first.
std::vector<std::string> made_above(const std::vector<std::string>& made, std::string_view folder) {
  std::vector<std::pair<std::size_t, std::string>> levels;
  for (const std::string& m : made) {
    if (!is_above(m)) continue;
    std::size_t up = 0;
    if (m != ".") {
      for (const PathComponent& part : path_components(m)) {
        if (part.kind != ComponentKind::ParentDir) {
          up = ~std::size_t{0};
          break;
        }
        ++up;
      }
    }
    if (up == ~std::size_t{0}) continue;
    std::optional<std::string> at = std::string(folder);
    for (std::size_t k = 0; k < up && at; ++k) at = path_parent(*at);
    if (!at || at->empty() || *at == "/") continue;
    levels.emplace_back(up, std::move(*at));
  }
  std::ranges::sort(levels);
  std::vector<std::string> out;
  for (auto& [up, path] : levels) {
    if (out.empty() || out.back() != path) out.push_back(std::move(path));
  }
  return out;
}

// The mark and the lock go: nothing is held there any more; the empty
// folders the runs made below the folder go with them.
std::expected<HoldLeft, HoldError> drop_mark(int folder_fd, std::string_view folder, MarkLock& lock,
                                             const std::vector<std::string>& made) {
  if (::unlinkat(folder_fd, std::string(kHoldMarkName).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(
        HoldError{HoldError::Kind::kOther, fmt::format("release {}: {}", utf8_lossy(folder), std::strerror(errno))});
  }
  remove_made_below(folder_fd, made);
  lock.remove();
  (void)sync_dir_at(folder_fd);
  return HoldLeft{true, made_above(made, folder)};
}

// Whether `path` names a file below the folder: a plain relative path.
bool names_below(std::string_view path) { return !path.empty() && !path.starts_with('/') && is_plain_path(path); }

// The file at `coming.path` below the open folder when it is the one the
// run took on its way in (RunWord::arriving): the very file, moved there by
// a rename, or a copy of it put there from another file system (the same
// size, time and content). None when it is not there, or is anything else.
std::optional<PlacedFile> arrived(int folder_fd, const RunWord::Arriving& coming) {
  auto below = reach_below(folder_fd, coming.path);
  if (!below) return std::nullopt;
  return file_or_copy_at(below->parent.get(), below->name, std::span(&coming.found, 1), coming.content,
                         CopiesCount::kOnAnotherFileSystem);
}

// Whether the head of a text opens as a mark: its first member.
bool opens_as_mark(std::string_view head) {
  std::size_t at = 0;
  const auto skip = [&] {
    while (at < head.size() && (head[at] == ' ' || head[at] == '\n' || head[at] == '\t' || head[at] == '\r')) ++at;
  };
  const auto take = [&](std::string_view what) {
    skip();
    if (head.substr(at, what.size()) != what) return false;
    at += what.size();
    return true;
  };
  return take("{") && take("\"vantrel_dorrik_hold\"") && take(":") && take("\"");
}

}  // namespace

void set_hold_judge(HoldJudge judge) { judge_slot().set(std::move(judge)); }

void set_hold_signer(HoldSigner signer) { signer_slot().set(std::move(signer)); }

std::string hold_run_body(const HoldRun& run, const FileIdentity& folder) {
  std::string body = fmt::format("vd-hold-run/1\n{}\n{}\n{}\n{}\n{}:{}\n{}\n",
                                 kHoldKindNames[static_cast<std::size_t>(run.kind)], run.plan_id, run.journal,
                                 run.journal_blake3, folder.device, folder.inode, run.files.size());
  for (std::size_t k = 0; k < run.files.size(); ++k) {
    body += placed_of(run, k);
    body += '\t';
    body += run.files[k];
    body += '\n';
  }
  return body;
}

std::string placed_text(const PlacedFile& file) {
  if (!file.size || !file.modified) return fmt::format("{}:{}", file.device, file.inode);
  return fmt::format("{}:{}:{}:{}", file.device, file.inode, *file.size, *file.modified);
}

std::optional<PlacedFile> placed_file(std::string_view text) {
  // "{device}:{inode}", or with ":{size}:{modified}" after it.
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (parts.size() != 2 && parts.size() != 4) return std::nullopt;
  std::array<std::uint64_t, 4> values{};
  bool negative = false;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::string_view part = parts[k];
    // Only the time may lie before the epoch.
    if (k == 3 && part.starts_with('-')) {
      negative = true;
      part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9' || value > (~std::uint64_t{0} - 9) / 10) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    values[k] = value;
  }
  PlacedFile file{values[0], values[1], std::nullopt, std::nullopt};
  if (parts.size() == 4) {
    constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (values[3] > kLongest) return std::nullopt;
    file.size = values[2];
    file.modified = negative ? -static_cast<std::int64_t>(values[3]) : static_cast<std::int64_t>(values[3]);
  }
  return file;
}

PlacedFile placed_file_of(const struct stat& st) {
  return PlacedFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::optional<HoldMark> parse_hold_mark(std::string_view text) {
  // Read field by field, without a value tree: a mark may name half a
  // million files.
  json::PullReader in(text);
  HoldMark mark;
  if (!json::pull_record<HoldMarkFields>(in, mark) || !in.finish()) return std::nullopt;
  return mark;
}

bool reads_as_hold_mark(int folder_fd, std::string_view name) {
  auto fd = open_kept_file_at(folder_fd, std::string(name), O_RDONLY);
  if (!fd) return false;
  std::string head(256, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd->get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return opens_as_mark(head);
}

std::optional<HoldMark> honoured_hold_mark(int folder_fd, std::string_view folder) {
  MarkFile file;
  if (read_mark_file(folder_fd, kHoldMarkName, file) != MarkRead::kRead) return std::nullopt;
  struct stat folder_st {};
  if (::fstat(folder_fd, &folder_st) != 0) return std::nullopt;
  auto mark = parse_hold_mark(file.text);
  if (!mark || mark->runs.empty() || dishonoured_here(*mark, file.st, folder_st, folder)) return std::nullopt;
  return mark;
}

bool is_placed_file(const std::optional<PlacedFile>& placed, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (!placed) return true;
  const PlacedFile now = placed_file_of(st);
  return placed->device == now.device && placed->inode == now.inode && (!placed->size || placed->size == now.size) &&
         (!placed->modified || placed->modified == now.modified);
}

std::optional<PlacedFile> file_or_copy_at(int folder_fd, const std::string& name, std::span<const PlacedFile> files,
                                          std::string_view content, CopiesCount copies) {
  struct stat st {};
  if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  for (const PlacedFile& file : files) {
    if (is_placed_file(file, st)) return placed_file_of(st);
  }
  if (content.empty()) return std::nullopt;
  const PlacedFile now = placed_file_of(st);
  const bool a_copy = std::ranges::any_of(files, [&](const PlacedFile& file) {
    return file.size && file.modified && *file.size == now.size && *file.modified == now.modified &&
           (copies == CopiesCount::kAnywhere || file.device != now.device);
  });
  if (!a_copy) return std::nullopt;
  const UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return std::nullopt;
  }
  auto digest = blake3_fd(fd.get(), name, opened);
  if (!digest || to_hex(*digest) != content) return std::nullopt;
  // As it was hashed: a change since makes it another file.
  return placed_file_of(opened);
}

std::optional<FolderHold> folder_hold(int folder_fd, std::string_view folder) {
  MarkFile file;
  const MarkRead read = read_mark_file(folder_fd, kHoldMarkName, file);
  if (read == MarkRead::kNone || read == MarkRead::kNotAMarkFile) return std::nullopt;
  FolderHold hold;
  if (read == MarkRead::kTooLarge) {
    // Told before a byte of it is read.
    if (!reads_as_hold_mark(folder_fd, kHoldMarkName)) return std::nullopt;
    hold.doubts.push_back(fmt::format("is {} bytes ({}), more than the {} bytes ({}) a mark can hold",
                                      file.error.size, format_bytes(file.error.size), kLongestMark,
                                      format_bytes(kLongestMark)));
    return hold;
  }
  auto mark = parse_hold_mark(file.text);
  if (!mark) return std::nullopt;
  if (mark->runs.empty()) return std::nullopt;
  struct stat folder_st {};
  if (::fstat(folder_fd, &folder_st) != 0) return std::nullopt;
  if (auto why = dishonoured_here(*mark, file.st, folder_st, folder)) {
    // Said only of a mark that claims files.
    if (std::ranges::none_of(mark->runs, [](const HoldRun& r) { return !r.files.empty(); })) return std::nullopt;
    hold.doubts.push_back(std::move(*why));
    return hold;
  }
  const std::shared_ptr<const HoldJudge> judge = current_judge();
  const MarkedFolder marked{folder, {static_cast<std::uint64_t>(folder_st.st_dev),
                                     static_cast<std::uint64_t>(folder_st.st_ino)}};
  for (HoldRun& run : mark->runs) {
    RunWord word;
    if (judge && *judge) {
      word = (*judge)(run, marked);
    } else {
      word.doubt = "no judge of marks was set up in this process";
    }
    if (word.doubt || word.files.size() != run.files.size()) {
      // A run that joined and put nothing there yet claims nothing.
      if (!run.files.empty()) {
        hold.doubts.push_back(fmt::format("its journal does not bear out: {}",
                                          word.doubt.value_or("the judge gave no word for each file")));
      }
      continue;
    }
    for (std::string& path : word.placing) {
      if (!path.empty() && !path.starts_with('/') && is_plain_path(path)) hold.placing.insert(std::move(path));
    }
    const std::size_t index = hold.runs.size();
    bool any = false;
    // Its passing names, and what it set aside beside the files it took:
    // the run's on its journal's word, whatever it has there.
    bool passing = false;
    for (std::string& path : word.passing) {
      if (names_below(path)) passing = hold.passing.try_emplace(std::move(path), index).second || passing;
    }
    for (const RunWord::Arriving& coming : word.arriving) {
      if (!coming.set_aside.starts_with('/') || !is_plain_path(coming.set_aside)) continue;
      hold.set_aside.push_back({coming.set_aside, coming.found, index});
      passing = true;
    }
    for (std::size_t k = 0; k < run.files.size(); ++k) {
      const std::string& name = run.files[k];
      if (!word.files[k].there) continue;
      // Only a plain path below the folder names a file in it.
      if (!names_below(name)) continue;
      any = hold.files.try_emplace(name, HeldFile{index, word.files[k].file}).second || any;
    }
    // What the journal records the run put there and the mark does not
    // name yet: held on the journal's word, each the very file put there.
    for (RunWord::Unnamed& placed : word.unnamed) {
      if (!names_below(placed.path)) continue;
      any = hold.files.try_emplace(std::move(placed.path), HeldFile{index, placed.file}).second || any;
    }
    for (const RunWord::Arriving& coming : word.arriving) {
      if (!names_below(coming.path) || hold.files.contains(coming.path)) continue;
      if (auto there = arrived(folder_fd, coming)) {
        any = hold.files.try_emplace(coming.path, HeldFile{index, *there}).second || any;
      }
    }
    if (any || passing) hold.runs.push_back(std::move(run));
  }
  if (hold.files.empty() && hold.doubts.empty() && hold.placing.empty() && hold.passing.empty() &&
      hold.set_aside.empty()) {
    return std::nullopt;
  }
  return hold;
}

std::vector<std::size_t> runs_with_files_there(int folder_fd, const FolderHold& hold) {
  // Each run's files, the mark's and its journal's alike, looked at until
  // one is there.
  std::vector<bool> found(hold.runs.size(), false);
  std::size_t left = hold.runs.size();
  for (const auto& [file, held] : hold.files) {
    if (left == 0) break;
    if (held.run >= found.size() || found[held.run]) continue;
    const auto st = entry_below(folder_fd, file);
    if (st && is_held_file(held, *st)) {
      found[held.run] = true;
      --left;
    }
  }
  std::vector<std::size_t> there;
  for (std::size_t r = 0; r < found.size(); ++r) {
    if (found[r]) there.push_back(r);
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

std::expected<void, HoldError> hold_folder(int folder_fd, std::string_view folder, const HoldRun& run,
                                           const std::vector<std::string>& made) {
  auto lock = MarkLock::take(folder_fd, folder, true);
  if (!lock) return std::unexpected(lock.error());
  auto there = mark_for_change(folder_fd, folder, "mark");
  if (!there) {
    // The operator's file at the mark's name: no mark, and no lock beside it.
    if (there.error().kind == HoldError::Kind::kNotAMark && !reads_as_hold_mark(folder_fd, kHoldMarkName)) {
      (*lock)->remove();
    }
    return std::unexpected(there.error());
  }
  remove_mark_leftovers(folder_fd);
  HoldRun added = run;
  added.journal = absolute_journal(run.journal);
  added.placed.resize(added.files.size());
  HoldMark mark;
  bool changed = !there->mark;
  if (there->mark) mark = std::move(*there->mark);
  auto same = std::ranges::find_if(mark.runs, [&](const HoldRun& r) { return same_run(r, added); });
  HoldRun* written = nullptr;
  if (same != mark.runs.end()) {
    same->placed.resize(same->files.size());
    std::unordered_map<std::string, std::size_t> named;
    for (std::size_t k = 0; k < same->files.size(); ++k) named.emplace(same->files[k], k);
    for (std::size_t k = 0; k < added.files.size(); ++k) {
      auto at = named.find(added.files[k]);
      if (at == named.end()) {
        same->files.push_back(added.files[k]);
        same->placed.push_back(added.placed[k]);
        changed = true;
      } else if (!added.placed[k].empty() && same->placed[at->second] != added.placed[k]) {
        same->placed[at->second] = added.placed[k];
        changed = true;
      }
    }
    if (!added.journal_blake3.empty() && same->journal_blake3 != added.journal_blake3) {
      same->journal_blake3 = added.journal_blake3;
      changed = true;
    }
    written = &*same;
  } else {
    mark.runs.push_back(std::move(added));
    written = &mark.runs.back();
    changed = true;
  }
  const HoldRun kept = *written;
  const std::size_t made_before = mark.made.size();
  add_made(mark, made, folder);
  changed = changed || mark.made.size() != made_before;
  const std::size_t runs_before = mark.runs.size();
  drop_ended_runs(mark, &run);
  if (!changed && mark.runs.size() == runs_before) return {};
  // The run written is signed as it now stands (the others keep theirs).
  for (HoldRun& r : mark.runs) {
    if (same_run(r, kept)) sign_run(r, there->folder_st);
  }
  mark.note = std::string(kHoldNote);
  mark.folder = std::string(folder);
  mark.device = static_cast<std::uint64_t>(there->folder_st.st_dev);
  mark.inode = static_cast<std::uint64_t>(there->folder_st.st_ino);
  return write_mark(folder_fd, folder, mark, "mark", there->file);
}

std::expected<void, HoldError> check_hold_changeable(int folder_fd, std::string_view folder, bool make_lock) {
  struct stat st {};
  const bool locked = ::fstatat(folder_fd, std::string(kHoldLockName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool marked = ::fstatat(folder_fd, std::string(kHoldMarkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!locked && !marked) return {};
  auto lock = MarkLock::take(folder_fd, folder, marked && make_lock);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock && !marked) return {};
  auto there = mark_for_change(folder_fd, folder, "mark");
  if (!there) return std::unexpected(there.error());
  return {};
}

std::expected<HoldLeft, HoldError> settle_hold(int folder_fd, std::string_view folder, const HoldRun& run,
                                               const std::vector<std::string>& made) {
  // No lock file and no mark: nothing to change (a folder the program never
  // held, or one whose last run left it).
  struct stat st {};
  const bool marked = ::fstatat(folder_fd, std::string(kHoldMarkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  HoldMark own;
  add_made(own, made, folder);
  auto lock = MarkLock::take(folder_fd, folder, marked);
  if (!lock) {
    if (lock.error().kind == HoldError::Kind::kFolderGone) return HoldLeft{true, {}};
    return std::unexpected(lock.error());
  }
  if (!*lock) {
    remove_made_below(folder_fd, own.made);
    return HoldLeft{true, made_above(own.made, folder)};
  }
  MarkLock& held = **lock;
  remove_mark_leftovers(folder_fd);
  auto there = mark_for_change(folder_fd, folder, "release");
  if (!there || !there->mark) {
    // No mark, another's file at the mark's name, or a mark that is not
    // the program's here: left as it is; the lock goes (a change waiting
    // for it takes a new one).
    if (!there) {
      if (!reads_as_hold_mark(folder_fd, kHoldMarkName)) held.remove();
      return std::unexpected(HoldError{there.error().kind, fmt::format("release {}: {}", utf8_lossy(folder),
                                                                      there.error().text)});
    }
    if (!marked || ::fstatat(folder_fd, std::string(kHoldMarkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      remove_made_below(folder_fd, own.made);
      held.remove();
      (void)sync_dir_at(folder_fd);
      return HoldLeft{true, made_above(own.made, folder)};
    }
    held.remove();
    return HoldLeft{};
  }
  HoldMark& mark = *there->mark;
  const std::size_t runs_before = mark.runs.size();
  const std::size_t made_before = mark.made.size();
  add_made(mark, own.made, folder);
  bool changed = mark.made.size() != made_before;
  std::unordered_map<std::string, std::size_t> still;
  for (std::size_t k = 0; k < run.files.size(); ++k) still.emplace(run.files[k], k);
  for (HoldRun& r : mark.runs) {
    if (!same_run(r, run)) continue;
    HoldRun kept;
    for (std::size_t k = 0; k < r.files.size(); ++k) {
      auto at = still.find(r.files[k]);
      if (at == still.end()) continue;
      const std::string given = placed_of(run, at->second);
      std::string placed = given.empty() ? placed_of(r, k) : given;
      // Another file at its name (the held one deleted and a new one made
      // there, or written to since) is the operator's: the run lets go of
      // it, and can end.
      if (const auto file = placed_file(placed)) {
        if (const auto st = entry_below(folder_fd, r.files[k]); st && !is_placed_file(file, *st)) continue;
      }
      kept.files.push_back(r.files[k]);
      kept.placed.push_back(std::move(placed));
    }
    const bool narrowed = kept.files != r.files || kept.placed != r.placed;
    const bool restated = !run.journal_blake3.empty() && run.journal_blake3 != r.journal_blake3;
    if (!narrowed && !restated) continue;
    r.files = std::move(kept.files);
    r.placed = std::move(kept.placed);
    if (!run.journal_blake3.empty()) r.journal_blake3 = run.journal_blake3;
    if (!r.files.empty()) sign_run(r, there->folder_st);
    changed = true;
  }
  std::erase_if(mark.runs, [&](const HoldRun& r) { return same_run(r, run) && r.files.empty(); });
  drop_ended_runs(mark);
  if (mark.runs.empty()) return drop_mark(folder_fd, folder, held, mark.made);
  if (!changed && mark.runs.size() == runs_before) return HoldLeft{};
  if (auto written = write_mark(folder_fd, folder, mark, "release", there->file); !written) {
    return std::unexpected(written.error());
  }
  return HoldLeft{};
}

std::vector<std::string> made_above_held_folder(std::string_view folder) {
  std::optional<std::string> at = path_parent(folder);
  while (at && !at->empty() && *at != "/") {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path_join(*at, kHoldMarkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const UniqueFd fd(::open(at->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) return {};
      auto hold = folder_hold(fd.get(), *at);
      auto mark = hold && !hold->runs.empty() ? honoured_hold_mark(fd.get(), *at) : std::nullopt;
      if (!mark) return {};
      return made_above(mark->made, *at);
    }
    at = path_parent(*at);
  }
  return {};
}

std::expected<bool, HoldError> record_made(int folder_fd, std::string_view folder,
                                           const std::vector<std::string>& made) {
  // A run joining the folder as the last one left it has its lock before
  // its mark: the lock is waited for, and the mark looked at after.
  struct stat st {};
  const bool marked = ::fstatat(folder_fd, std::string(kHoldMarkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!marked && ::fstatat(folder_fd, std::string(kHoldLockName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  auto lock = MarkLock::take(folder_fd, folder, marked);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return false;
  auto there = mark_for_change(folder_fd, folder, "mark");
  if (!there) return std::unexpected(there.error());
  if (!there->mark) {
    // A lock with no mark: one a killed change left, or one a joining run
    // made and has not taken yet. It goes, as a release takes a lone lock:
    // a joining run then takes a new one (or finds the folder gone).
    if (::fstatat(folder_fd, std::string(kHoldMarkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) (**lock).remove();
    return false;
  }
  HoldMark& mark = *there->mark;
  // A mark whose runs have all ended has no run left to take them.
  drop_ended_runs(mark);
  if (mark.runs.empty()) return false;
  const std::size_t before = mark.made.size();
  add_made(mark, made, folder);
  if (mark.made.size() == before) return true;
  if (auto written = write_mark(folder_fd, folder, mark, "mark", there->file); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace kit
