#include "kit/beneath.h"
#include "kit/renames.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kit/dir_sync.h"
#include "kit/mount_table.h"
#include "kit/parallel.h"
#include "kit/path_confine.h"
#include "kit/path_text.h"
#include "kit/text.h"

namespace kit {

namespace {

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

BeneathError fail(int code, std::string text) { return BeneathError{code, std::move(text)}; }

// -1 until the first call finds out; then whether openat2 works here. Set
// from any thread (every thread finds the same answer).
std::atomic<int> g_have_openat2{-1};

// The file handles the process may open at once (its soft limit).
std::size_t open_file_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

// Folders on the way are opened as paths only; `last` gives the flags of
// the final component.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

int open_beneath_openat2(int dir, const std::string& rel, int last, bool same_mount) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(last);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (same_mount ? RESOLVE_NO_XDEV : 0);
  // A rename racing the lookup asks for a retry (EAGAIN); so may a lease on
  // a file opened without blocking, which no retry clears: a few are tried.
  for (int tries = 0;; ++tries) {
    long fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno == EAGAIN || errno == EINTR) && tries < 64) continue;
    return -1;
  }
}

// One component at a time, never following a link: a link is not a folder
// under O_NOFOLLOW, so the open fails with ENOTDIR (reported as ELOOP).
// With `same_mount`, a component on another mount than `dir` (or one whose
// mount cannot be told) fails with EXDEV, as RESOLVE_NO_XDEV does.
int open_beneath_walk(int dir, const std::string& rel, int last, bool same_mount) {
  std::optional<std::uint64_t> mount;
  if (same_mount) {
    auto id = mount_id_of(dir);
    if (!id) {
      errno = EXDEV;
      return -1;
    }
    mount = *id;
  }
  int at = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (at < 0) return -1;
  const std::vector<PathComponent> parts = path_components(rel);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const auto& c = parts[k];
    if (c.kind != ComponentKind::Normal) {
      ::close(at);
      errno = EXDEV;
      return -1;
    }
    std::string name(c.text);
    const bool final = k + 1 == parts.size();
    int next = ::openat(at, name.c_str(), (final ? last : kFolderFlags) | O_NOFOLLOW);
    int err = errno;
    if (next < 0 && err == ENOTDIR && (!final || (last & O_DIRECTORY))) {
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    ::close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    if (mount) {
      const auto id = mount_id_of(next);
      if (!id || *id != *mount) {
        ::close(next);
        errno = EXDEV;
        return -1;
      }
    }
    at = next;
  }
  return at;
}

// With `same_mount`, a path that would cross into another mount fails
// with EXDEV.
int open_beneath(int dir, const std::string& rel, int last = kFolderFlags, bool same_mount = false) {
  if (rel.empty()) return ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (g_have_openat2.load(std::memory_order_relaxed) != 0) {
    int fd = open_beneath_openat2(dir, rel, last, same_mount);
    if (fd >= 0) {
      g_have_openat2.store(1, std::memory_order_relaxed);
      return fd;
    }
    if (errno != ENOSYS && errno != EPERM) return -1;  // EPERM: a seccomp filter without it
    g_have_openat2.store(0, std::memory_order_relaxed);
  }
  return open_beneath_walk(dir, rel, last, same_mount);
}

}  // namespace

std::size_t folder_cache_limit() { return std::clamp<std::size_t>(open_file_limit() / 16, 4, 1024); }

std::size_t held_folder_limit() { return std::clamp<std::size_t>(open_file_limit() / 4, 8, 1024); }

int make_folder_at(int dir_fd, const std::string& name, FolderAccess access) {
  return ::mkdirat(dir_fd, name.c_str(), access == FolderAccess::kPrivate ? 0700 : 0777);
}

int open_file_beneath(int dir_fd, const std::string& rel, int flags) {
  if (rel.empty()) {
    errno = EISDIR;
    return -1;
  }
  // Both ways of resolving refuse "..", even one that stays below.
  for (const auto& c : path_components(rel)) {
    if (c.kind != ComponentKind::Normal) {
      errno = EXDEV;
      return -1;
    }
  }
  return open_beneath(dir_fd, rel, flags | O_NOFOLLOW | O_CLOEXEC);
}

Beneath::Beneath(Beneath&&) noexcept = default;
Beneath& Beneath::operator=(Beneath&&) noexcept = default;
Beneath::~Beneath() = default;

int Beneath::fd() const { return root_fd_.get(); }

namespace {

std::function<void(const std::string&)>& after_root_checked() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::function<void(const std::string&)>& after_folder_made() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

BeneathError refusal(std::string text) {
  BeneathError refused = fail(EACCES, std::move(text));
  refused.refused = true;
  return refused;
}

// The path made absolute against the current folder and lexically normal
// ("." dropped, ".." taking away the name before it, never above "/").
std::string absolute_normal(std::string_view path) {
  std::string start(path);
  if (!start.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    start = path_join(ec ? std::string("/") : cwd.native(), path);
  }
  std::vector<std::string_view> names;
  for (const PathComponent& c : path_components(start)) {
    if (c.kind == ComponentKind::Normal) {
      names.push_back(c.text);
    } else if (c.kind == ComponentKind::ParentDir && !names.empty()) {
      names.pop_back();
    }
  }
  std::string out;
  for (std::string_view name : names) {
    out += '/';
    out += name;
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

void set_after_root_checked(std::function<void(const std::string& path)> hook) {
  after_root_checked() = std::move(hook);
}

void set_after_folder_made(std::function<void(const std::string& path)> hook) { after_folder_made() = std::move(hook); }

std::expected<Beneath, BeneathError> Beneath::open(const std::string& root, const RootOpen& how) {
  if (root.empty()) return std::unexpected(fail(EINVAL, "empty root folder"));
  const std::string shown = utf8_lossy(root);
  // A ".." is taken from the folder reached, as the system takes it: one
  // after a name that cannot be resolved refuses the root, and a root taken
  // as written is refused where one after a link leads elsewhere than its
  // text does.
  const bool climbs = std::ranges::any_of(path_components(root), [](const PathComponent& c) {
    return c.kind == ComponentKind::ParentDir;
  });
  std::string place;
  if (how.links == LinksAbove::kResolvedOnce || climbs) {
    auto resolved = resolved_place(root);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    place = std::move(*resolved);
  }
  if (how.links == LinksAbove::kRefused) {
    const std::string written = absolute_normal(root);
    if (climbs && written != place) {
      return std::unexpected(fail(ELOOP, fmt::format("root {}: a \"..\" on its path follows a symbolic link (it "
                                                     "leads to {}, not {}); a folder the program writes into or "
                                                     "reads below is reached without following links",
                                                     shown, utf8_lossy(place), utf8_lossy(written))));
    }
    place = written;
  }
  UniqueFd at(::open("/", kFolderFlags));
  if (!at) {
    const int err = errno;
    return std::unexpected(fail(err, fmt::format("root {}: {}", shown, errno_text(err))));
  }
  // Walked from "/" one name at a time, never following a link: a link is
  // not a folder under O_NOFOLLOW, so its open fails with ENOTDIR.
  std::vector<std::string> names;
  for (const PathComponent& c : path_components(place)) {
    if (c.kind == ComponentKind::Normal) names.emplace_back(c.text);
  }
  std::string walked;
  std::size_t k = 0;
  for (; k < names.size(); ++k) {
    UniqueFd next(::openat(at.get(), names[k].c_str(), kFolderFlags | O_NOFOLLOW));
    if (next) {
      at = std::move(next);
      walked += '/';
      walked += names[k];
      continue;
    }
    int err = errno;
    const std::string here = walked + "/" + names[k];
    if (err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(at.get(), names[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    if (err == ENOENT && how.create) break;
    if (err == ELOOP) {
      return std::unexpected(fail(err, fmt::format("root {}: {} is a symbolic link; a folder the program writes into "
                                                   "or reads below is reached without following links",
                                                   shown, utf8_lossy(here))));
    }
    if (err == ENOTDIR) {
      return std::unexpected(fail(err, fmt::format("root {}: {} is not a folder", shown, utf8_lossy(here))));
    }
    return std::unexpected(fail(err, fmt::format("root {}: {}", shown, errno_text(err))));
  }
  const std::string existing = walked.empty() ? std::string("/") : walked;
  const bool judging = static_cast<bool>(how.check);
  if (judging) {
    if (auto refused = how.check(CheckedFolder{at.get(), existing, false})) {
      return std::unexpected(refusal(std::move(*refused)));
    }
  }
  if (const auto& hook = after_root_checked()) hook(existing);
  // The missing folders, each made in the one above it and opened there; one
  // found on another mount (put there meanwhile) is checked as the root is.
  for (; k < names.size(); ++k) {
    const std::string here = walked + "/" + names[k];
    const bool made = make_folder_at(at.get(), names[k], how.access) == 0;
    if (!made && errno != EEXIST) {
      const int err = errno;
      return std::unexpected(fail(err, fmt::format("create dir {}: {}", utf8_lossy(here), errno_text(err))));
    }
    if (made) {
      sync_dir_at(at.get());
      if (how.created) how.created->push_back(here);
      if (const auto& hook = after_folder_made()) hook(here);
    }
    int fd = open_beneath(at.get(), names[k], kFolderFlags, judging);
    const bool crossed = fd < 0 && errno == EXDEV && judging;
    if (crossed) fd = open_beneath(at.get(), names[k], kFolderFlags);
    UniqueFd next(fd);
    if (!next) {
      const int err = errno == ENOTDIR ? ELOOP : errno;
      return std::unexpected(fail(err, fmt::format("root {}: {} is not a folder made here: {}", shown,
                                                   utf8_lossy(here), errno_text(err))));
    }
    if (crossed) {
      if (auto refused = how.check(CheckedFolder{next.get(), here, false})) {
        return std::unexpected(refusal(std::move(*refused)));
      }
    }
    at = std::move(next);
    walked = here;
  }
  Beneath b;
  b.root_ = root;
  b.resolved_ = place;
  b.root_fd_ = std::move(at);
  b.new_folders_ = how.access;
  b.check_ = how.check;
  return b;
}

std::string Beneath::absolute(std::string_view rel) const { return rel.empty() ? root_ : path_join(root_, rel); }

std::expected<std::string, BeneathError> Beneath::relative(std::string_view path) const {
  std::optional<std::string> rel;
  if (!path.empty() && path.front() == '/') {
    rel = path_strip_prefix(path, root_);
  } else {
    rel = std::string(path);
  }
  bool ok = rel.has_value();
  if (ok) {
    for (const auto& c : path_components(*rel)) {
      if (c.kind != ComponentKind::Normal) ok = false;
    }
  }
  if (!ok) {
    return std::unexpected(fail(EXDEV, fmt::format("{} is not inside {}", utf8_lossy(path), utf8_lossy(root_))));
  }
  return *rel;
}

std::shared_ptr<UniqueFd> Beneath::cached(const std::string& rel) {
  const auto it = cache_.find(rel);
  if (it == cache_.end()) return nullptr;
  recent_.splice(recent_.begin(), recent_, it->second);
  return it->second->second;
}

void Beneath::keep(const std::string& rel, std::shared_ptr<UniqueFd> fd) {
  forget(rel);
  const std::size_t limit = folder_cache_limit();
  while (!recent_.empty() && recent_.size() >= limit) forget(recent_.back().first);
  recent_.emplace_front(rel, std::move(fd));
  cache_.emplace(rel, recent_.begin());
}

void Beneath::forget(const std::string& rel) {
  const auto it = cache_.find(rel);
  if (it == cache_.end()) return;
  const Recent::iterator at = it->second;
  cache_.erase(it);  // before the list entry that holds the name it was found by
  recent_.erase(at);
}

BeneathError Beneath::folder_failure(const std::string& rel, int err) const {
  const std::string why = err == ELOOP   ? std::string("a symbolic link is on the way below the root")
                          : err == EXDEV ? std::string("the path leaves the root")
                                         : errno_text(err);
  return fail(err, fmt::format("folder {} (under {}): {}", utf8_lossy(absolute(rel)), utf8_lossy(root_), why));
}

std::expected<std::shared_ptr<UniqueFd>, BeneathError> Beneath::folder(const std::string& rel, bool create,
                                                                       std::vector<std::string>* created) {
  if (auto held = cached(rel)) return held;
  // In one step while the path stays on the root's mount (and exists).
  const bool judging = static_cast<bool>(check_);
  int fd = open_beneath(root_fd_.get(), rel, kFolderFlags, judging);
  if (fd < 0 && !rel.empty() && ((errno == EXDEV && judging) || (errno == ENOENT && create))) {
    // Else one name at a time below the folder above it, which is reached
    // (made, judged) first.
    auto parent = path_parent(rel);
    auto up = folder(parent.value_or(""), create, created);
    if (!up) return up;
    auto name = path_file_name(rel);
    if (!name) return std::unexpected(fail(EXDEV, fmt::format("{} is not a folder name", utf8_lossy(rel))));
    auto stepped = step((*up)->get(), rel, std::string(*name), create, created);
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    fd = *stepped;
  } else if (fd < 0) {
    return std::unexpected(folder_failure(rel, errno));
  }
  auto held = std::make_shared<UniqueFd>(fd);
  keep(rel, held);
  return held;
}

std::expected<int, BeneathError> Beneath::step(int above, const std::string& rel, const std::string& name, bool create,
                                               std::vector<std::string>* created) {
  const bool judging = static_cast<bool>(check_);
  int fd = open_beneath(above, name, kFolderFlags, judging);
  if (fd < 0 && errno == ENOENT && create) {
    if (make_folder_at(above, name, new_folders_) == 0) {
      if (created) created->push_back(absolute(rel));
      touched_.push_back(path_parent(rel).value_or(""));
      if (const auto& hook = after_folder_made()) hook(path_join(resolved_, rel));
    } else if (errno != EEXIST) {
      const int err = errno;
      return std::unexpected(fail(err, fmt::format("create dir {}: {}", utf8_lossy(absolute(rel)), errno_text(err))));
    }
    fd = open_beneath(above, name, kFolderFlags, judging);
  }
  if (fd < 0 && errno == EXDEV && judging) {
    // On another mount than the folder above it: judged as opened, before
    // anything is reached through it.
    fd = open_beneath(above, name, kFolderFlags);
    if (fd >= 0) {
      if (auto refused = judged(fd, rel)) {
        ::close(fd);
        return std::unexpected(refusal(std::move(*refused)));
      }
    }
  }
  if (fd < 0) return std::unexpected(folder_failure(rel, errno));
  return fd;
}

std::optional<std::string> Beneath::judged(int fd, const std::string& rel) {
  struct stat st {};
  const auto mount = mount_id_of(fd);
  const bool known = mount.has_value() && ::fstat(fd, &st) == 0;
  if (known) {
    const auto it = crossings_.find(rel);
    if (it != crossings_.end() && it->second.mount == *mount && it->second.device == st.st_dev &&
        it->second.inode == st.st_ino) {
      return it->second.verdict;
    }
  }
  std::optional<std::string> verdict = check_(CheckedFolder{fd, path_join(resolved_, rel), true});
  if (known) crossings_[rel] = Crossing{*mount, st.st_dev, st.st_ino, verdict};
  return verdict;
}

std::expected<std::shared_ptr<UniqueFd>, BeneathError> Beneath::enter(std::string_view path, bool create,
                                                                      std::vector<std::string>* created) {
  auto rel = relative(path);
  if (!rel) return std::unexpected(rel.error());
  return folder(*rel, create, created);
}

std::expected<BeneathSlot, BeneathError> Beneath::slot(std::string_view path, bool create,
                                                       std::vector<std::string>* created) {
  auto rel = relative(path);
  if (!rel) return std::unexpected(rel.error());
  auto name = path_file_name(*rel);
  if (rel->empty() || !name) {
    return std::unexpected(fail(EXDEV, fmt::format("{} names no file below {}", utf8_lossy(path), utf8_lossy(root_))));
  }
  std::string dir = path_parent(*rel).value_or("");
  auto fd = folder(dir, create, created);
  if (!fd) return std::unexpected(fd.error());
  return BeneathSlot{*fd, (*fd)->get(), std::string(*name), dir};
}

std::expected<std::optional<struct stat>, BeneathError> Beneath::lstat(std::string_view path) {
  auto s = slot(path);
  if (!s) {
    if (s.error().code == ENOENT) return std::optional<struct stat>();
    return std::unexpected(s.error());
  }
  struct stat st {};
  if (::fstatat(s->dir_fd, s->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    int err = errno;
    return std::unexpected(fail(err, fmt::format("stat {}: {}", utf8_lossy(path), errno_text(err))));
  }
  return std::optional<struct stat>(st);
}

std::expected<std::vector<std::string>, BeneathError> Beneath::missing_folders(std::string_view path) {
  auto rel = relative(path);
  if (!rel) return std::unexpected(rel.error());
  std::vector<std::string> missing;
  std::optional<std::string> at = path_parent(*rel);
  while (at && !at->empty()) {
    auto held = folder(*at, false, nullptr);
    if (held) break;
    if (held.error().code != ENOENT) return std::unexpected(std::move(held.error()));
    missing.insert(missing.begin(), absolute(*at));
    at = path_parent(*at);
  }
  return missing;
}

void Beneath::sync_touched() {
  std::vector<std::string> dirs = std::move(touched_);
  touched_.clear();
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  // The flushes of many folders go side by side: the file system gathers
  // them into few commits, where one after the other each waits for its own.
  const int root = root_fd_.get();
  parallel_ranges(dirs.size(), 8, [&dirs, root](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const UniqueFd fd(open_beneath(root, dirs[k]));
      if (fd) sync_dir_at(fd.get());
    }
  });
}

std::expected<bool, BeneathError> Beneath::remove_empty_folder(std::string_view path) {
  auto s = slot(path);
  if (!s) {
    if (s.error().code == ENOENT) return false;
    return std::unexpected(s.error());
  }
  forget(s->dir.empty() ? s->name : path_join(s->dir, s->name));
  if (::unlinkat(s->dir_fd, s->name.c_str(), AT_REMOVEDIR) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTEMPTY || err == EEXIST) return false;
    return std::unexpected(fail(err, fmt::format("remove folder {}: {}", utf8_lossy(path), errno_text(err))));
  }
  touched_.push_back(s->dir);
  return true;
}

std::expected<void, int> rename_noreplace_at(const BeneathSlot& from, const BeneathSlot& to) {
  if (auto moved = take_free_name_at(from, to); !moved) return std::unexpected(moved.error().code);
  return {};
}

std::expected<std::string, BeneathError> resolved_place(std::string_view path, bool follow_last) {
  // A name still to walk, and where it came from: the end of the name of
  // `path` it is (or whose link led to it), npos for the current folder's.
  // "." stands for a name that must be a folder (a "." or a trailing "/").
  struct Name {
    std::string text;
    std::size_t from;
    bool through_link;
  };
  constexpr std::size_t kCurrent = std::string_view::npos;
  std::vector<Name> pending;  // the next one last
  auto push_text = [&](std::string_view text, std::optional<std::size_t> from, bool through_link) {
    std::vector<Name> names;
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t end = text.find('/', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view part = text.substr(at, end - at);
      // The first "." of a relative path is the folder it starts in.
      const bool leading_dot = part == "." && at == 0;
      if (!part.empty() && !leading_dot) names.push_back({std::string(part), from.value_or(end), through_link});
      at = end + 1;
    }
    if (text.size() > 1 && text.ends_with('/') && !names.empty() && names.back().text != "." &&
        names.back().text != "..") {
      names.push_back({".", names.back().from, through_link});
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  // The path's names go in first, as the current folder's (walked before
  // them) go in last.
  push_text(path, std::nullopt, false);
  if (!path.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    push_text(ec ? std::string_view() : std::string_view(cwd.native()), kCurrent, false);
  }
  std::vector<std::string> real;  // the folders reached, each a real folder
  std::vector<std::string> made;  // names a writer would make below them
  Name first_made{};              // the first of them, as it came
  std::string first_made_at;      // and where it is missing
  auto text_of = [&] {
    std::string out;
    for (const auto* part : {&real, &made}) {
      for (const std::string& name : *part) {
        out += '/';
        out += name;
      }
    }
    return out.empty() ? std::string("/") : out;
  };
  // A path the system cannot resolve: named as given, up to the name that
  // fails, and, when a link led there, where it led.
  auto unresolvable = [&](int code, const Name& at, const std::string& reached, std::string_view why) {
    const std::string part = escape_control(at.from == kCurrent ? reached : path.substr(0, at.from));
    const std::string detail = at.through_link
                                   ? fmt::format("{} leads to {}, which {}", part, escape_control(reached), why)
                                   : fmt::format("{} {}", part, why);
    BeneathError e = fail(code, fmt::format("{} cannot be resolved: {}", escape_control(path), detail));
    e.unresolved = true;
    return std::unexpected(std::move(e));
  };
  int links_left = 40;  // the kernel's limit
  while (!pending.empty()) {
    Name name = std::move(pending.back());
    pending.pop_back();
    if (name.text == ".") continue;  // the name before it was a folder, or is one to make
    if (name.text == "..") {
      // A missing name is no folder to climb out of, as the kernel finds.
      if (!made.empty()) {
        return unresolvable(ENOENT, first_made, first_made_at,
                            "does not exist, so the \"..\" after it leads nowhere");
      }
      if (!real.empty()) real.pop_back();
      continue;
    }
    if (!made.empty()) {
      made.push_back(std::move(name.text));
      continue;
    }
    real.push_back(name.text);
    const bool last = pending.empty();
    const std::string here = text_of();
    struct stat st{};
    if (::lstat(here.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) return unresolvable(err, name, here, fmt::format("cannot be looked at: {}", errno_text(err)));
      real.pop_back();
      if (name.through_link) {
        // A link to nothing (a folder moved away, a disk not mounted below
        // its bare mount point): the kernel finds nothing there, and
        // `mkdir -p` refuses to make folders through it; so is it refused,
        // never made where its text points. Named with all of where it
        // leads (the rest of its text), and the first name missing there.
        std::string leads = here;
        for (auto next = pending.rbegin(); next != pending.rend() && next->from == name.from && next->through_link;
             ++next) {
          if (next->text == "..") break;
          if (next->text != ".") leads = path_join(leads, next->text);
        }
        const std::string missing = leads == here ? std::string()
                                                  : fmt::format(" (nothing is there from {} on)", escape_control(here));
        return unresolvable(ENOENT, name, leads,
                            fmt::format("does not exist{}: a symbolic link to nothing is not followed, and nothing "
                                        "is made where it leads (mount the disk it leads to, put back the folder, "
                                        "or name another place)",
                                        missing));
      }
      first_made = name;
      first_made_at = here;
      made.push_back(std::move(name.text));
      continue;
    }
    if (S_ISLNK(st.st_mode) && (follow_last || !last)) {
      if (links_left == 0) {
        return unresolvable(ELOOP, Name{name.text, name.from, false}, here,
                            "is a symbolic link that leads round in a loop, or through more than 40 links");
      }
      --links_left;
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOENT;
        return unresolvable(err, name, here, fmt::format("cannot be read as a link: {}", errno_text(err)));
      }
      real.pop_back();
      target.resize(static_cast<std::size_t>(n));
      if (target.starts_with('/')) real.clear();
      push_text(target, name.from, true);
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !last) {
      // Nothing lies below a file, and ".." has nothing to climb out of.
      return unresolvable(ENOTDIR, name, here, "is not a folder");
    }
  }
  return text_of();
}

}  // namespace kit
