#include "exec/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "exec/file_digest.h"
#include "kit/blake3.h"
#include "kit/byte_size.h"
#include "kit/file_attrs.h"
#include "kit/file_copy.h"
#include "kit/file_read.h"
#include "kit/hold_mark.h"
#include "kit/log.h"
#include "kit/mount_table.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"
#include "kit/uuid.h"

namespace exec::fsops {

namespace {

// Closes the descriptor at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int owned) : fd(owned) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release_close() {
    int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

FsError sys_error(int code, std::string text) { return FsError{code, std::move(text)}; }

// Writes the temporary copy `temp_name` in the folder `dir_fd` from the
// open file `in` and returns the digest of the bytes read from it; a
// warning about an attribute the copy could not keep names it `shown` (its
// destination), and fails the copy under AttributeRule::kAllKept. The
// temporary file is left for the caller to remove, and `made` tells it
// which file that is (taken from the descriptor written, as it is made):
// not known when nothing was made, a name already taken (EEXIST) among
// them.
std::expected<std::string, FsError> write_temp_copy(int in, const std::string& from, int dir_fd,
                                                    const std::string& temp_name, const std::string& temp,
                                                    const std::string& shown, AttributeRule attributes,
                                                    MadeFile& made) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return std::unexpected(sys_error(errno, fmt::format("stat {}: {}", from, errno_text(errno))));
  Fd out(::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(sys_error(errno, fmt::format("create {}: {}", temp, errno_text(errno))));
  if (struct stat written {}; ::fstat(out.fd, &written) == 0) {
    made = MadeFile::of(written);
  } else {
    const int err = errno;
    return std::unexpected(sys_error(err, fmt::format("stat {}: {}; it is left at its name (remove it)", temp,
                                                      errno_text(err))));
  }
  // The data, its holes left holes, hashed as it is read (kit/file_copy.h).
  kit::Blake3Hasher hasher;
  if (auto copied = kit::copy_file_data(in, out.fd, &hasher); !copied) {
    const int err = copied.error();
    return std::unexpected(sys_error(err, fmt::format("copy {} -> {}: {}", from, temp, errno_text(err))));
  }
  // Owner (where the process may set it), extended attributes and access
  // lists, permission bits and times of the source, through the kit's one
  // home for them; the umask does not apply here. What the destination
  // refuses is logged there, naming the destination and the attribute; only
  // the permission bits are a must.
  auto kept = kit::keep_attributes(in, st, out.fd, shown);
  if (!kept) return std::unexpected(sys_error(kept.error(), fmt::format("chmod {}: {}", temp, errno_text(kept.error()))));
  if (attributes == AttributeRule::kAllKept) {
    // The times are a courtesy; an extended attribute is part of the file.
    for (const kit::AttributeLoss& loss : *kept) {
      if (loss.attribute != "times") return std::unexpected(sys_error(0, kit::attribute_loss_text(shown, loss)));
    }
  }
  if (::fsync(out.fd) != 0) return std::unexpected(sys_error(errno, fmt::format("sync {}: {}", temp, errno_text(errno))));
  if (out.release_close() != 0) return std::unexpected(sys_error(errno, fmt::format("close {}: {}", temp, errno_text(errno))));
  return hasher.finalize_hex();
}

// Gives the temporary copy `temp_name` in the folder `dir_fd` the stamp's
// permission bits and times (its last name not followed), and flushes it,
// while that name is still the copy `made`: another file there is left as
// it is (ESTALE).
// The times are a courtesy, as a copy's own are; the bits are not.
std::expected<void, FsError> stamp_temp_copy(int dir_fd, const std::string& temp_name, const std::string& temp,
                                             const CopyStamp& stamp, const MadeFile& made) {
  Fd out(::openat(dir_fd, temp_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (out.fd < 0) return std::unexpected(sys_error(errno, fmt::format("open {}: {}", temp, errno_text(errno))));
  if (struct stat st {}; ::fstat(out.fd, &st) != 0 || st.st_dev != made.dev || st.st_ino != made.ino) {
    return std::unexpected(sys_error(ESTALE, fmt::format("{} is no longer the copy written there", temp)));
  }
  if (stamp.mode && ::fchmod(out.fd, *stamp.mode & 07777) != 0) {
    return std::unexpected(sys_error(errno, fmt::format("chmod {}: {}", temp, errno_text(errno))));
  }
  const struct timespec omit = {0, UTIME_OMIT};
  const std::array<struct timespec, 2> times = {stamp.accessed.value_or(omit), stamp.modified.value_or(omit)};
  ::futimens(out.fd, times.data());
  if (::fsync(out.fd) != 0) return std::unexpected(sys_error(errno, fmt::format("sync {}: {}", temp, errno_text(errno))));
  if (out.release_close() != 0) return std::unexpected(sys_error(errno, fmt::format("close {}: {}", temp, errno_text(errno))));
  return {};
}

std::function<void(const std::string&)>& before_last_look() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void last_look_due(const std::string& path) {
  if (const auto& hook = before_last_look()) hook(path);
}

std::function<void(const std::string&)>& after_last_look() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void after_last_look_due(const std::string& path) {
  if (const auto& hook = after_last_look()) hook(path);
}

std::function<void(const std::string&)>& once_aside() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void once_aside_due(const std::string& path) {
  if (const auto& hook = once_aside()) hook(path);
}

std::function<void(const std::string&)>& before_last_unlink() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void last_unlink_due(const std::string& path) {
  if (const auto& hook = before_last_unlink()) hook(path);
}

std::function<void(const std::string&)>& before_move() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void move_due(const std::string& path) {
  if (const auto& hook = before_move()) hook(path);
}

std::function<void(const std::string&)>& before_rename() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void rename_due(const std::string& path) {
  if (const auto& hook = before_rename()) hook(path);
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// "{path} changed after it was hashed ({what moved}); {left}": a file not
// moved as_hashed.
std::string changed_since_hashed(const std::string& path, const struct stat& hashed, const struct stat& now,
                                 std::string_view left) {
  std::string what;
  if (now.st_dev != hashed.st_dev || now.st_ino != hashed.st_ino) {
    what = "another file took its name";
  } else if (now.st_size != hashed.st_size) {
    what = fmt::format("it held {} bytes, and holds {}", hashed.st_size, now.st_size);
  } else if (!same_time(now.st_mtim, hashed.st_mtim)) {
    what = "it was written to";
  } else {
    what = "its status changed";
  }
  return fmt::format("{} changed after it was hashed ({}: a file still written to is not moved); {}",
                     kit::utf8_lossy(path), what, left);
}

std::atomic<int>& lease_refusal() {
  static std::atomic<int> code{0};
  return code;
}

// A lease break: the lease is given up at once, so that the process opening
// the file for writing goes on without waiting for the lease-break time; the
// holder finds it gone at its next look (LosingName).
void give_up_broken_lease(int, siginfo_t* info, void*) {
  const int saved = errno;
  if (info != nullptr && info->si_code == POLL_MSG && info->si_fd >= 0) ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

// The signal a lease break sends (SIGIO) ends a process that has no
// handler for it: the process's first lease installs the one above, unless
// the program set a handler of its own.
void handle_lease_breaks() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0) return;
    const bool own = (current.sa_flags & SA_SIGINFO) != 0 ||
                     (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (own) return;
    struct sigaction on_break {};
    on_break.sa_sigaction = give_up_broken_lease;
    on_break.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&on_break.sa_mask);
    ::sigaction(SIGIO, &on_break, nullptr);
  });
}

// What /proc shows of the writers of one file: the process holding it
// open for writing ("process {pid} ({name})"), and, when none is found, a
// process whose descriptors could not be looked at ("process {pid} of user
// {uid} cannot"): where one is unseen, /proc proves no absence of writers.
struct ProcWriters {
  std::optional<std::string> writer;
  std::optional<std::string> unseen;
};

// Whether the /proc this process sees hides other users' processes (its
// "hidepid" option other than 0 or "off"), or cannot be told.
std::optional<std::string> proc_hides_processes() {
  auto mounts = kit::read_mount_table();
  if (!mounts) return fmt::format("the mount table cannot be read ({})", mounts.error());
  const kit::MountEntry* proc = nullptr;
  for (const kit::MountEntry& m : *mounts) {
    if (m.mount_point == "/proc") proc = &m;  // the last one listed is the one seen
  }
  if (proc == nullptr || proc->type != "proc") return std::string("/proc is not mounted");
  auto hidepid = kit::mount_option(*proc, "hidepid");
  if (hidepid && (!*hidepid || (**hidepid != "0" && **hidepid != "off"))) {
    return std::string("/proc shows this user's processes alone (hidepid)");
  }
  return std::nullopt;
}

// The identity the kernel gives the machine's own PID namespace (the inode
// of /proc/self/ns/pid there); every other namespace has another.
constexpr ino_t kMachinePidNamespace = 0xEFFFFFFCU;

ProcWriters proc_writers(dev_t dev, ino_t ino) {
  ProcWriters seen;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    seen.unseen = fmt::format("/proc cannot be read ({})", errno_text(errno));
    return seen;
  }
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string fds_path = fmt::format("/proc/{}/fd", pid);
    const int fds_fd = ::open(fds_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds_fd < 0) {
      // Gone since it was listed, or another user's without the right to look.
      if ((errno == EACCES || errno == EPERM) && !seen.unseen) {
        struct stat owner {};
        seen.unseen = ::stat(fmt::format("/proc/{}", pid).c_str(), &owner) == 0
                          ? fmt::format("process {} of user {} cannot", pid, owner.st_uid)
                          : fmt::format("process {} cannot", pid);
      }
      continue;
    }
    DIR* fds = ::fdopendir(fds_fd);
    if (fds == nullptr) {
      ::close(fds_fd);
      continue;
    }
    while (const dirent* fd_entry = ::readdir(fds)) {
      if (fd_entry->d_name[0] == '.') continue;
      struct stat st {};
      if (::fstatat(fds_fd, fd_entry->d_name, &st, 0) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
      const std::string info_path = fmt::format("/proc/{}/fdinfo/{}", pid, fd_entry->d_name);
      const kit::UniqueFd info(::open(info_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!info) continue;
      auto text = kit::read_open_file(info.get());
      if (!text) continue;
      const std::size_t at = text->find("flags:");
      if (at == std::string::npos) continue;
      const std::size_t digits = text->find_first_of("01234567", at);
      unsigned flags = 0;
      if (digits == std::string::npos ||
          std::from_chars(text->data() + digits, text->data() + text->size(), flags, 8).ec != std::errc{}) {
        continue;
      }
      if ((flags & O_ACCMODE) == O_RDONLY) continue;
      std::string name;
      if (auto comm = kit::read_file(fmt::format("/proc/{}/comm", pid))) {
        name = std::string(kit::trim_unicode_whitespace(*comm));
      }
      seen.writer =
          name.empty() ? fmt::format("process {}", pid) : fmt::format("process {} ({})", pid, kit::utf8_lossy(name));
      break;
    }
    ::closedir(fds);
    if (seen.writer) break;
  }
  ::closedir(proc);
  return seen;
}

// A process holding the file `dev`/`ino` open for writing, found through
// the descriptors listed under /proc: "process {pid} ({name})". The
// processes whose descriptors may not be looked at (another user's, without
// the right to) are passed over.
std::optional<std::string> writer_of(dev_t dev, ino_t ino) { return proc_writers(dev, ino).writer; }

// Says once per file system and reason that no lease could be had there,
// and what stands in for it: /proc, which shows every process here.
void tell_no_lease(const struct stat& st, const std::string& path, int code) {
  static std::mutex told_mutex;
  static std::set<std::pair<dev_t, int>> told;
  {
    std::lock_guard lock(told_mutex);
    if (!told.emplace(st.st_dev, code).second) return;
  }
  kit::logger_for("copy")->warn(
      "no read lease can be taken on {} ({}): on its file system, a file is removed or replaced by a link only "
      "when no process holds it open for writing (every process's descriptors, as listed under /proc) and it is "
      "unchanged since it was read (device, inode, size and times)",
      kit::utf8_lossy(path), errno_text(code));
}

// The process that opened the file `dev`/`ino` for writing once its lease
// broke: its open goes on once the lease is given up, an instant later, so
// it is looked for a little while.
std::string writer_after_break(dev_t dev, ino_t ino) {
  for (int i = 0; i < 50; ++i) {
    if (auto found = writer_of(dev, ino)) return *found;
    const struct timespec ms = {0, 1000000};
    ::nanosleep(&ms, nullptr);
  }
  return "another process";
}

// Takes a read lease on the file open for reading as `fd`: 0 once held, else
// the errno of the refusal (EAGAIN: a process holds it open for writing;
// any other: no lease can be had here). The break is signalled with the
// descriptor, so that the handler gives up this very lease.
int take_read_lease(int fd) {
  handle_lease_breaks();
  if (const int refused = lease_refusal().load(); refused != 0) return refused;
  if (::fcntl(fd, F_SETSIG, SIGIO) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return 0;
  return errno;
}

// Whether the lease taken on `fd` still stands.
bool lease_unbroken(int fd) { return ::fcntl(fd, F_GETLEASE) == F_RDLCK; }

// The process that opened the file `st` open as `fd` for writing since its
// lease was taken (`leased`), or, without a lease, holds it open for
// writing now; none when nobody did.
std::optional<std::string> writer_of_held(int fd, const struct stat& st, bool leased) {
  if (leased) {
    if (lease_unbroken(fd)) return std::nullopt;
    return writer_after_break(st.st_dev, st.st_ino);
  }
  return writer_of(st.st_dev, st.st_ino);
}

// Holds the file open for reading as `fd` against writers: its read lease
// (`leased` set once it is held), then its status. A process holding it
// open for writing refuses it (EBUSY "{shown} is open for writing by
// {process}"). Where no lease can be had, /proc stands in only where it
// shows every process and the files each holds open (a warning tells of it
// once per file system); anywhere else the file is refused (EBUSY "{shown}
// cannot be kept from writers: ..."): a writer nobody can see would write
// to a file losing its name, or to a copy that stays after it was compared,
// and what it wrote, or what the other file held, would be gone.
std::optional<FsError> hold_against_writers(int fd, const std::string& path, const std::string& shown,
                                            struct stat& status, bool& leased) {
  const int code = take_read_lease(fd);
  leased = code == 0;
  // Taken once no writer can come unseen: what is read from here on is
  // what the last look compares with.
  if (::fstat(fd, &status) != 0) return sys_error(errno, fmt::format("stat {}: {}", path, errno_text(errno)));
  if (leased) return std::nullopt;
  const ProcWriters seen = proc_writers(status.st_dev, status.st_ino);
  if (code == EAGAIN || seen.writer) {
    if (code != EAGAIN) tell_no_lease(status, path, code);
    return sys_error(EBUSY,
                     fmt::format("{} is open for writing by {}", shown, seen.writer.value_or("another process")));
  }
  if (auto unseen = seen.unseen ? seen.unseen : proc_blind_spot()) {
    const std::string no_lease =
        code == EACCES || code == EPERM
            ? fmt::format("it is another user's file (user {}), on which this user takes no read lease", status.st_uid)
            : fmt::format("no read lease can be taken on it ({})", errno_text(code));
    return sys_error(EBUSY, fmt::format("{} cannot be kept from writers: {}, and not every process can be looked at "
                                        "({})",
                                        shown, no_lease, *unseen));
  }
  tell_no_lease(status, path, code);
  return std::nullopt;
}

// The folder of a path opened by its path (links on the way followed), and
// the path's last name in it; errno when it cannot be opened.
std::expected<kit::BeneathSlot, int> slot_of_path(const std::string& path) {
  const auto name = kit::path_file_name(path);
  if (!name || name->empty() || *name == "." || *name == "..") return std::unexpected(EINVAL);
  const std::string folder = parent_dir(path);
  auto fd = std::make_shared<kit::UniqueFd>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!*fd) return std::unexpected(errno);
  const int dir_fd = fd->get();
  return kit::BeneathSlot{std::move(fd), dir_fd, std::string(*name), folder};
}

}  // namespace

void set_lease_refusal(int code) { lease_refusal().store(code); }

void set_before_move(std::function<void(const std::string& path)> hook) { before_move() = std::move(hook); }
void set_before_rename(std::function<void(const std::string& path)> hook) { before_rename() = std::move(hook); }

std::optional<std::string> proc_blind_spot() {
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) != 0) {
    return fmt::format("the PID namespace of this process cannot be told: /proc/self/ns/pid: {}", errno_text(errno));
  }
  if (ns.st_ino != kMachinePidNamespace) {
    return std::string("this process runs in a PID namespace of its own, whose /proc shows only the processes in it");
  }
  // A /proc of another namespace (mounted in a container's root, say) shows
  // this process under another number, or not at all.
  std::array<char, 32> self{};
  const ssize_t n = ::readlink("/proc/self", self.data(), self.size());
  if (n <= 0 || std::string_view(self.data(), static_cast<std::size_t>(n)) != std::to_string(::getpid())) {
    return std::string("/proc is not the one of this process's PID namespace");
  }
  return proc_hides_processes();
}

void set_before_last_look(std::function<void(const std::string& path)> hook) { before_last_look() = std::move(hook); }

void set_after_last_look(std::function<void(const std::string& path)> hook) { after_last_look() = std::move(hook); }

void set_once_aside(std::function<void(const std::string& path)> hook) { once_aside() = std::move(hook); }

void set_before_last_unlink(std::function<void(const std::string& path)> hook) {
  before_last_unlink() = std::move(hook);
}

std::expected<StayingCopy, FsError> StayingCopy::begin(const kit::BeneathSlot& at, const std::string& path,
                                                       OpenRegular how) {
  how.status = nullptr;
  auto fd = open_regular_at(at, path, how);
  if (!fd) return std::unexpected(std::move(fd.error()));
  StayingCopy file(std::move(*fd), at, path);
  if (auto refused = hold_against_writers(file.fd(), path, file.shown(), file.status_, file.leased_)) {
    return std::unexpected(std::move(*refused));
  }
  return file;
}

std::expected<StayingCopy, FsError> StayingCopy::begin_path(const std::string& path, OpenRegular how) {
  auto at = slot_of_path(path);
  if (!at) {
    const int err = at.error();
    return std::unexpected(sys_error(err, fmt::format("open {}: {}", kit::utf8_lossy(path), errno_text(err))));
  }
  return begin(*at, path, how);
}

StayingCopy::StayingCopy(kit::UniqueFd fd, const kit::BeneathSlot& at, const std::string& path)
    : fd_(std::move(fd)), at_(at), path_(path) {}

StayingCopy::StayingCopy(StayingCopy&& o) noexcept
    : fd_(std::move(o.fd_)),
      at_(std::move(o.at_)),
      path_(std::move(o.path_)),
      status_(o.status_),
      leased_(std::exchange(o.leased_, false)) {}

StayingCopy::~StayingCopy() {
  if (fd_ && leased_) ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
}

std::string StayingCopy::shown() const { return kit::utf8_lossy(path_); }

std::optional<std::string> StayingCopy::writer_since() const { return writer_of_held(fd_.get(), status_, leased_); }

std::optional<FsError> StayingCopy::changed_for(const std::string& other, bool reread) const {
  const std::string losing = kit::utf8_lossy(other);
  FsError why;
  // Without a lease, a write that left its size and times as they were (on
  // a file system of coarse times) shows only in what it holds. It is read
  // first, and the writers and the status are looked at once it is read:
  // a write made while it was read, by a process that has closed it since,
  // still shows in its times.
  const bool content_moved = [&] {
    if (!reread || leased_ || digest_.empty()) return false;
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return true;
    auto read = kit::blake3_fd(fd_.get(), path_, status_);
    return !read || kit::to_hex(*read) != digest_;
  }();
  // The writers before the status: one that closed it before the status is
  // taken has written by then.
  const auto writer = writer_since();
  const auto now = entry_at(at_);
  if (!now || now->st_dev != status_.st_dev || now->st_ino != status_.st_ino) {
    why = sys_error(ESTALE, fmt::format("{} is no longer the file {} was compared with", shown(), losing));
  } else if (!unchanged_since(*now, status_) || content_moved) {
    // A writer that sets the modification time back still moves the change
    // time, which no process can set.
    why = sys_error(0, fmt::format("{} changed after {} was compared with it", shown(), losing));
  } else if (writer) {
    why = sys_error(EBUSY, leased_ ? fmt::format("{} was opened for writing by {} after {} was compared with it",
                                                 shown(), *writer, losing)
                                   : fmt::format("{} is open for writing by {}", shown(), *writer));
  } else {
    return std::nullopt;
  }
  why.staying = true;
  return why;
}

std::optional<FsError> StayingCopy::settle_after_rename(const std::string& other) {
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0 || now.st_dev != status_.st_dev || now.st_ino != status_.st_ino ||
      now.st_size != status_.st_size || !same_time(now.st_mtim, status_.st_mtim)) {
    FsError why = sys_error(0, fmt::format("{} changed after {} was compared with it", shown(), kit::utf8_lossy(other)));
    why.staying = true;
    return why;
  }
  const struct stat before = status_;
  status_ = now;
  if (auto why = changed_for(other)) {
    status_ = before;
    return why;
  }
  return std::nullopt;
}

std::expected<LosingName, FsError> LosingName::begin(const kit::BeneathSlot& at, const std::string& path,
                                                     OpenRegular how) {
  how.status = nullptr;
  auto fd = open_regular_at(at, path, how);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return begin_open(std::move(*fd), at, path);
}

std::expected<LosingName, FsError> LosingName::begin_open(kit::UniqueFd fd, const kit::BeneathSlot& at,
                                                          const std::string& path) {
  LosingName file(std::move(fd), at, path);
  if (auto refused = hold_against_writers(file.fd(), path, file.shown(), file.status_, file.leased_)) {
    return std::unexpected(std::move(*refused));
  }
  return file;
}

LosingName::LosingName(kit::UniqueFd fd, const kit::BeneathSlot& at, const std::string& path)
    : fd_(std::move(fd)), at_(at), path_(path) {}

LosingName::LosingName(LosingName&& o) noexcept
    : fd_(std::move(o.fd_)),
      at_(std::move(o.at_)),
      path_(std::move(o.path_)),
      status_(o.status_),
      leased_(std::exchange(o.leased_, false)) {}

LosingName::~LosingName() {
  if (fd_ && leased_) ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
}

std::string LosingName::shown() const { return kit::utf8_lossy(path_); }

std::optional<std::string> LosingName::writer_since() const { return writer_of_held(fd_.get(), status_, leased_); }

std::expected<void, FsError> LosingName::last_look(const StayingCopy* staying) const {
  last_look_due(path_);
  VD_TRY(look());
  if (staying) {
    if (auto moved = staying->changed_for(path_)) return std::unexpected(std::move(*moved));
  }
  return {};
}

std::expected<void, FsError> LosingName::still_as_read() const { return look(); }

std::expected<void, FsError> LosingName::look() const {
  const auto now = entry_at(at_);
  if (!now || now->st_dev != status_.st_dev || now->st_ino != status_.st_ino) {
    return std::unexpected(sys_error(ESTALE, fmt::format("{} is no longer the file that was read", shown())));
  }
  if (!unchanged_since(*now, status_)) {
    return std::unexpected(sys_error(0, fmt::format("{} changed since it was read", shown())));
  }
  if (auto writer = writer_since()) {
    return std::unexpected(sys_error(EBUSY, fmt::format("{} {} {}", shown(),
                                                        leased_ ? "was opened for writing by" : "is open for writing by",
                                                        leased_ ? *writer + " meanwhile" : *writer)));
  }
  return {};
}

std::optional<FsError> LosingName::room_to_write_back(const StayingCopy& staying) const {
  const auto size = static_cast<rlim_t>(std::max<off_t>(status_.st_size, 0));
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return std::nullopt;
  const auto fits = [&] { return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= size; };
  if (fits()) return std::nullopt;
  // The program's own limit is no reason to lose what the file holds: it
  // is raised as far as it may go.
  if (limit.rlim_cur != limit.rlim_max) {
    const struct rlimit raised { limit.rlim_max, limit.rlim_max };
    if (::setrlimit(RLIMIT_FSIZE, &raised) == 0) limit = raised;
  }
  if (fits()) return std::nullopt;
  return sys_error(EFBIG, fmt::format("{} is not removed: what it holds ({} bytes) could not be written back whole "
                                      "should {} change as it goes: this process may write no more than {} bytes to "
                                      "a file (its file-size limit, raised as far as it may go)",
                                      shown(), size, kit::utf8_lossy(staying.path()), limit.rlim_cur));
}

std::optional<FsError> LosingName::changed_aside(const StayingCopy* staying) const {
  // Losing its name moved its change time: what it holds must still be
  // what was read, and nobody may have opened it for writing since.
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0 || now.st_size != status_.st_size || !same_time(now.st_mtim, status_.st_mtim)) {
    return sys_error(0, fmt::format("{} changed since it was read", shown()));
  }
  if (auto writer = writer_since()) {
    return sys_error(EBUSY, fmt::format("{} {} {}", shown(),
                                        leased_ ? "was opened for writing by" : "is open for writing by",
                                        leased_ ? *writer + " meanwhile" : *writer));
  }
  // The copy that stays must still be what the file was compared with.
  if (staying) return staying->changed_for(path_, true);
  return std::nullopt;
}

std::optional<FsError> LosingName::unlink_aside(const std::string& aside, std::string_view step) const {
  switch (remove_made_at(at_.dir_fd, aside, MadeFile::of(status_))) {
    case MadeRemoval::kRemoved:
      return std::nullopt;
    case MadeRemoval::kOther:
      return sys_error(ESTALE, fmt::format("{} is no longer the file that was read: {} now holds another file, which "
                                           "is left as it is",
                                           shown(), kit::utf8_lossy(kit::path_join(parent_dir(path_), aside))));
    case MadeRemoval::kGone:
      return sys_error(ENOENT, fmt::format("{} {}: {}", step, shown(), errno_text(ENOENT)));
    case MadeRemoval::kFailed:
      break;
  }
  const int err = errno;
  return sys_error(err, fmt::format("{} {}: {}", step, shown(), errno_text(err)));
}

std::expected<void, FsError> LosingName::gone(const StayingCopy* staying, std::string_view tag) const {
  // An open under way as the file went (it found the name before, and
  // reached the file after the look above) writes to a file without a
  // name: nothing can give it one again, so the failure says so.
  if (auto writer = writer_since()) {
    FsError late = sys_error(EBUSY, fmt::format("{} was opened for writing by {} as it lost its name: what that "
                                                "process writes to it is kept under no name",
                                                shown(), *writer));
    late.name_gone = true;
    return std::unexpected(std::move(late));
  }
  // The copy that stays is looked at once more: a writer that reached it
  // in the instant between its last look and the removal, or a new file
  // renamed over its name then, may have come first.
  if (auto moved = staying ? staying->changed_for(path_) : std::nullopt) {
    return std::unexpected(lost_anyway(std::move(*moved), tag));
  }
  return {};
}

FsError LosingName::lost_anyway(FsError why, std::string_view tag) const {
  why.name_gone = true;
  // A file of other names still holds what it held there (the names of one
  // file losing them one by one): a copy would only split them.
  if (struct stat now {}; ::fstat(fd_.get(), &now) == 0 && now.st_nlink > 0) {
    why.text += fmt::format(", and {} lost its name all the same; what it held stays under the {} other name{} of "
                            "its file",
                            shown(), now.st_nlink, now.st_nlink == 1 ? "" : "s");
    return why;
  }
  // What it held is in the descriptor held here alone (the copy that stays
  // no longer holds it): it is written back before anything is told.
  auto back = write_back(tag);
  if (!back) {
    why.text += fmt::format(", and {} lost its name all the same: what it held may be gone ({})", shown(), back.error());
    return why;
  }
  why.text += fmt::format(", and {} lost its name all the same; what it held is written back to {}", shown(),
                          kit::utf8_lossy(*back));
  why.back_in_place = *back == path_;
  why.written_back = std::move(*back);
  return why;
}

std::expected<std::string, std::string> LosingName::write_back(std::string_view tag) const {
  // Hashed first, through the descriptor, so that the copy is verified
  // against what was read as it is written.
  struct stat now {};
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0 || ::fstat(fd_.get(), &now) != 0) {
    return std::unexpected(fmt::format("read {}: {}", shown(), errno_text(errno)));
  }
  auto digest = kit::blake3_fd(fd_.get(), path_, now);
  if (!digest) return std::unexpected(DigestError{std::move(digest.error())}.text());
  const std::string held = kit::to_hex(*digest);
  // Under its name, else beside it, under the first of its restored names
  // that is free: nothing is ever replaced, and a name that is taken (a
  // file, a link, a FIFO) is left as it is. The descriptor held here keeps
  // the bytes until a copy of them lies under a name.
  constexpr int kBesideNames = 64;
  std::string why;
  for (int attempt = 0; attempt <= kBesideNames; ++attempt) {
    kit::BeneathSlot to = at_;
    std::string to_path = path_;
    if (attempt > 0) {
      to.name = restored_name_for(at_.name, attempt == 1 ? std::string(tag) : fmt::format("{}-{}", tag, attempt));
      to_path = kit::path_join(parent_dir(path_), to.name);
    }
    if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return std::unexpected(fmt::format("read {}: {}", shown(), errno_text(errno)));
    auto copied = copy_verified_at(fd_.get(), path_, to, to_path, tag, held);
    if (copied) return to_path;
    why = std::move(copied.error().text);
    if (copied.error().code != EEXIST) break;
  }
  return std::unexpected(std::move(why));
}

std::expected<void, FsError> LosingName::remove(std::string_view tag, const StayingCopy* staying) {
  if (auto no_room = staying ? room_to_write_back(*staying) : std::nullopt) return std::unexpected(std::move(*no_room));
  if (auto looked = last_look(staying); !looked) return looked;
  after_last_look_due(path_);
  // Renamed aside first, so that a writer that came meanwhile gets it back
  // under its name; the file that lands there must be this one.
  const kit::BeneathSlot aside{at_.hold, at_.dir_fd, temp_name_for(at_.name, tag), at_.dir};
  const std::string aside_path = temp_path_beside(path_, tag);
  const kit::LookedFile self = kit::LookedFile::identity(status_);
  if (auto moved = kit::take_free_name_at(at_, aside, &self); !moved) {
    const kit::RenameError& e = moved.error();
    if (e.fault == kit::RenameFault::kMovedOther) {
      // Another file took its name in the instant before: it is back under
      // that name (or, where it could not go back, named), and nothing of
      // it is removed.
      sync_dir_at(at_.dir_fd);
      FsError why = sys_error(ESTALE, fmt::format("{}; {}", kit::rename_text(e, shown(), kit::utf8_lossy(aside_path)),
                                                  where_read_lies(staying)));
      why.replaced = true;
      return std::unexpected(std::move(why));
    }
    if (e.code == EEXIST) {
      // Someone else's file took the name this one is set aside under: it
      // is not ours to replace, and this file keeps its name.
      return std::unexpected(sys_error(
          EEXIST, fmt::format("remove {}: the name it is set aside under, {}, holds another file, which is left as "
                              "it is; {} stays where it is (move that file away, then run again)",
                              shown(), kit::utf8_lossy(aside_path), shown())));
    }
    return std::unexpected(sys_error(e.code, fmt::format("remove {}: {}", shown(), errno_text(e.code))));
  }
  sync_dir_at(at_.dir_fd);
  const auto put_back = [&](FsError why) -> std::expected<void, FsError> {
    const auto there = entry_at(aside);
    if (!there || there->st_dev != status_.st_dev || there->st_ino != status_.st_ino) return std::unexpected(why);
    if (!kit::take_free_name_at(aside, at_, &self)) {
      why.text += fmt::format("; a new file took its name, and it stays at {}", kit::utf8_lossy(aside_path));
    }
    sync_dir_at(at_.dir_fd);
    return std::unexpected(std::move(why));
  };
  once_aside_due(path_);
  if (auto changed = changed_aside(staying)) return put_back(std::move(*changed));
  last_unlink_due(path_);
  if (auto why = unlink_aside(aside.name, "remove")) return put_back(std::move(*why));
  auto went = gone(staying, tag);
  sync_dir_at(at_.dir_fd);
  return went;
}

std::expected<void, FsError> LosingName::replace_by_link(const kit::BeneathSlot& primary,
                                                         const std::string& primary_path, std::string_view tag,
                                                         StayingCopy* staying) {
  // Already a name of the primary (another run got there first): nothing
  // loses anything.
  if (const auto kept = entry_at(primary); kept && kept->st_dev == status_.st_dev && kept->st_ino == status_.st_ino) {
    return {};
  }
  if (auto no_room = staying ? room_to_write_back(*staying) : std::nullopt) return std::unexpected(std::move(*no_room));
  if (staying) {
    if (auto moved = staying->changed_for(path_)) return std::unexpected(std::move(*moved));
  }
  const std::string temp = temp_name_for(at_.name, tag);
  if (::linkat(primary.dir_fd, primary.name.c_str(), at_.dir_fd, temp.c_str(), 0) != 0) {
    const int err = errno;
    return std::unexpected(
        sys_error(err, fmt::format("hard_link {} -> {}: {}", primary_path, shown(), errno_text(err))));
  }
  // The link made goes only while the temporary name is still that link:
  // anything given the name meanwhile stays.
  struct stat link_made {};
  const MadeFile link =
      ::fstatat(at_.dir_fd, temp.c_str(), &link_made, AT_SYMLINK_NOFOLLOW) == 0 ? MadeFile::of(link_made) : MadeFile{};
  const auto drop_link = [&] { (void)remove_made_at(at_.dir_fd, temp, link); };
  // The link moved the primary's change time: what is compared from here
  // on is the primary as it is now, its content unchanged.
  if (auto moved = staying ? staying->settle_after_rename(path_) : std::nullopt) {
    drop_link();
    return std::unexpected(std::move(*moved));
  }
  if (auto looked = last_look(staying); !looked) {
    drop_link();
    return looked;
  }
  after_last_look_due(path_);
  // The link takes the file's name and the file the link's, in one
  // exchange that shows what it took: only this file may come out.
  const kit::BeneathSlot aside{at_.hold, at_.dir_fd, temp, at_.dir};
  const std::string aside_path = temp_path_beside(path_, tag);
  const kit::LookedFile self = kit::LookedFile::identity(status_);
  const kit::LookedFile link_file{link.dev, link.ino, std::nullopt, std::nullopt};
  if (auto exchanged = kit::take_held_name_at(aside, at_, self, &link_file); !exchanged) {
    const kit::RenameError& e = exchanged.error();
    if (e.fault == kit::RenameFault::kSystem) {
      drop_link();
      return std::unexpected(sys_error(e.code, fmt::format("replace {}: {}", shown(), errno_text(e.code))));
    }
    if (e.fault == kit::RenameFault::kNoExchange) {
      // Nothing takes a name in use here but an exchange: the file keeps
      // its name, and the link goes again.
      drop_link();
      return std::unexpected(sys_error(
          e.code, fmt::format("{}; it is not replaced by a link", kit::rename_text(e, aside_path, shown()))));
    }
    // Another file took its name (or the link's) in the instant before:
    // it is back under that name, and the link, left at its temporary
    // name, goes while it is still the link.
    if (e.put_back) drop_link();
    sync_dir_at(at_.dir_fd);
    FsError why = sys_error(ESTALE, fmt::format("{}; {}", kit::rename_text(e, kit::utf8_lossy(aside_path), shown()),
                                                where_read_lies(staying)));
    why.replaced = true;
    return std::unexpected(std::move(why));
  }
  sync_dir_at(at_.dir_fd);
  const auto is_file = [&](const kit::BeneathSlot& slot) {
    const auto st = entry_at(slot);
    return st && st->st_dev == status_.st_dev && st->st_ino == status_.st_ino;
  };
  if (!is_file(aside)) {
    // Its name came free in the instant (another program removed or
    // renamed it) and the link took it: the link goes again, while it is
    // still the link, leaving the name as that program left it.
    const MadeRemoval undone = remove_made_at(at_.dir_fd, at_.name, link);
    sync_dir_at(at_.dir_fd);
    FsError why = sys_error(ESTALE, fmt::format("{} is no longer the file that was read: its name came free as it was "
                                                "to be replaced by a link",
                                                shown()));
    if (undone == MadeRemoval::kOther) {
      why.text += fmt::format(", and another file now at {} is left as it is", shown());
    }
    return std::unexpected(std::move(why));
  }
  once_aside_due(path_);
  const auto put_back = [&](FsError why) -> std::expected<void, FsError> {
    // The file takes its name back from the link, in one exchange again,
    // and the link goes.
    if (!is_file(aside)) return std::unexpected(std::move(why));
    if (auto back = kit::take_held_name_at(aside, at_, link_file, &self); !back) {
      why.text += fmt::format("; {}; the file read there stays at {}",
                              kit::rename_text(back.error(), kit::utf8_lossy(aside_path), shown()),
                              kit::utf8_lossy(aside_path));
      sync_dir_at(at_.dir_fd);
      return std::unexpected(std::move(why));
    }
    drop_link();
    sync_dir_at(at_.dir_fd);
    return std::unexpected(std::move(why));
  };
  // The primary took the file's name: its change time moved again.
  if (auto moved = staying ? staying->settle_after_rename(path_) : std::nullopt) return put_back(std::move(*moved));
  if (auto changed = changed_aside(staying)) return put_back(std::move(*changed));
  // Its last name goes (the temporary one; when it already was a link of
  // the primary, the exchange swapped two names of one file).
  last_unlink_due(path_);
  if (auto why = unlink_aside(temp, "replace")) return put_back(std::move(*why));
  return gone(staying, tag);
}

std::string LosingName::where_read_lies(const StayingCopy* staying) const {
  struct stat now {};
  const nlink_t names = ::fstat(fd_.get(), &now) == 0 ? now.st_nlink : 0;
  if (names > 0) {
    return fmt::format("the file read there before keeps its {} other name{}", names, names == 1 ? "" : "s");
  }
  if (staying) {
    return fmt::format("the file read there before has no name left, and what it held is in {}",
                       kit::utf8_lossy(staying->path()));
  }
  return "the file read there before has no name left";
}

bool unchanged_since(const struct stat& now, const struct stat& before) {
  return now.st_dev == before.st_dev && now.st_ino == before.st_ino && now.st_size == before.st_size &&
         same_time(now.st_mtim, before.st_mtim) && same_time(now.st_ctim, before.st_ctim);
}

bool as_hashed(const struct stat& now, const struct stat& hashed) {
  if (now.st_dev != hashed.st_dev || now.st_ino != hashed.st_ino || now.st_size != hashed.st_size ||
      !same_time(now.st_mtim, hashed.st_mtim)) {
    return false;
  }
  return now.st_nlink > 1 || hashed.st_nlink > 1 || same_time(now.st_ctim, hashed.st_ctim);
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::optional<struct stat> stat_follow(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool exists(const std::string& path) { return stat_follow(path).has_value(); }

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string parent_dir(const std::string& path) {
  auto parent = kit::path_parent(path);
  if (!parent) return path.empty() ? std::string(".") : path;
  return parent->empty() ? std::string(".") : *parent;
}

std::string temp_name_for(std::string_view name, std::string_view tag) { return fmt::format(".{}.{}.tmp", name, tag); }

std::string restored_name_for(std::string_view name, std::string_view tag) {
  const std::string suffix = fmt::format(".restored-{}", tag);
  // Its temporary name (temp_name_for) adds a dot before it and the tag and
  // ".tmp" after it.
  const std::size_t room = NAME_MAX > suffix.size() + tag.size() + 6 ? NAME_MAX - suffix.size() - tag.size() - 6 : 1;
  std::size_t keep = std::min(name.size(), room);
  // Not within a character of UTF-8: a continuation byte is never the first
  // one cut off.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}{}", name.substr(0, keep), suffix);
}

std::string temp_path_beside(const std::string& dest, std::string_view tag) {
  auto name = kit::path_file_name(dest);
  return kit::path_join(parent_dir(dest), temp_name_for(name ? *name : std::string_view("file"), tag));
}

std::expected<std::uint64_t, int> available_bytes(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(vfs.f_frsize) * static_cast<std::uint64_t>(vfs.f_bavail);
}

std::uint64_t allocated_size_on_disk(const std::string& path) {
  auto st = stat_follow(path);
  if (!st) return 0;
  return static_cast<std::uint64_t>(st->st_blocks) * 512u;
}

std::uint64_t bytes_freed_by_delete(const std::string& path) {
  auto st = stat_follow(path);
  return st ? bytes_freed_by_delete(*st) : 0;
}

std::uint64_t bytes_freed_by_delete(const struct stat& st) {
  return kit::bytes_freed_by_removal(st);
}

std::optional<struct stat> entry_at(const kit::BeneathSlot& at) {
  struct stat st {};
  if (::fstatat(at.dir_fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

namespace {

// The one open of a regular file for reading: `name` in the folder open as
// `dir_fd` (AT_FDCWD: a path), its last name never followed.
std::expected<kit::UniqueFd, FsError> open_regular_in(int dir_fd, const std::string& name, const std::string& path,
                                                      OpenRegular how) {
  const OpenWording w = how.wording;
  // The failure of the open (`step` "open") or of its fstat ("stat").
  const auto failed = [&](int err, std::string_view step) {
    if (w == OpenWording::kStep) return sys_error(err, fmt::format("{} {}: {}", step, path, errno_text(err)));
    if (w == OpenWording::kLeftAlone) {
      return sys_error(err, fmt::format("IO error reading {}: {}", kit::utf8_lossy(path), errno_text(err)));
    }
    return sys_error(err, fmt::format("{}: {}", path, errno_text(err)));
  };
  kit::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ELOOP && w == OpenWording::kAfterPath) {
      return std::unexpected(sys_error(err, fmt::format("{}: is a symbolic link", path)));
    }
    if (err == ELOOP && w == OpenWording::kLeftAlone) {
      return std::unexpected(
          sys_error(err, fmt::format("{} is a symbolic link; it is left alone", kit::utf8_lossy(path))));
    }
    return std::unexpected(failed(err, "open"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(failed(errno, "stat"));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(sys_error(EINVAL, w == OpenWording::kStep      ? fmt::format("{} is not a regular file", path)
                                             : w == OpenWording::kAfterPath ? fmt::format("{}: not a regular file", path)
                                                                            : fmt::format("{} is not a regular file; it "
                                                                                          "is left alone",
                                                                                          kit::utf8_lossy(path))));
  }
  if (how.status) *how.status = st;
  return fd;
}

}  // namespace

std::expected<kit::UniqueFd, FsError> open_regular_at(const kit::BeneathSlot& at, const std::string& path,
                                                      OpenRegular how) {
  return open_regular_in(at.dir_fd, at.name, path, how);
}

std::expected<kit::UniqueFd, FsError> open_regular(const std::string& path, OpenRegular how) {
  return open_regular_in(AT_FDCWD, path, path, how);
}

std::expected<kit::UniqueFd, FsError> open_beside_journal(const std::string& path, int flags, mode_t mode) {
  return open_beside_journal_at(AT_FDCWD, path, path, flags, mode);
}

namespace {

// A kept file's refusal in the words a file beside a journal is refused with.
FsError beside_journal_error(const kit::KeptFileError& e, const std::string& shown, std::string_view what) {
  using Kind = kit::KeptFileError::Kind;
  switch (e.kind) {
    case Kind::kLink:
      return sys_error(ELOOP, fmt::format("{} is a symbolic link; a file beside a journal is never reached through a "
                                          "link (remove the link)",
                                          shown));
    case Kind::kNotRegular:
      return sys_error(EINVAL, fmt::format("{}; a file beside a journal must be one",
                                           kit::kept_file_error_text(e, shown, what)));
    case Kind::kTooLarge:
      return sys_error(EFBIG, kit::kept_file_error_text(e, shown, what));
    case Kind::kOpen:
      return sys_error(e.error_number, fmt::format("open {}: {}", shown, errno_text(e.error_number)));
    case Kind::kRead:
      return sys_error(e.error_number, fmt::format("read {}: {}", shown, errno_text(e.error_number)));
  }
  return sys_error(EINVAL, shown);
}

}  // namespace

std::expected<kit::UniqueFd, FsError> open_beside_journal_at(int dir_fd, const std::string& name,
                                                             const std::string& path, int flags, mode_t mode,
                                                             struct stat* status) {
  struct stat st {};
  auto fd = kit::open_kept_file_at(dir_fd, name, flags, mode, std::nullopt, &st);
  if (!fd) return std::unexpected(beside_journal_error(fd.error(), kit::utf8_lossy(path), "such a file"));
  if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) {
    return std::unexpected(sys_error(
        EMLINK, fmt::format("{} has {} names; a file the program writes beside a journal has one, and none is "
                            "written through another name (it is left as it is; where it is this journal's own file "
                            "that a backup gave another name, copy it to a file of one name in its place, then run "
                            "again)",
                            kit::utf8_lossy(path), st.st_nlink)));
  }
  if (status) *status = st;
  return std::move(*fd);
}

MadeRemoval remove_made_at(int dir_fd, const std::string& name, const MadeFile& made) {
  return kit::remove_looked_at(dir_fd, name, kit::LookedFile{made.dev, made.ino, std::nullopt, std::nullopt});
}

std::expected<std::optional<std::string>, FsError> read_beside_journal(const std::string& path, std::uint64_t limit,
                                                                       std::string_view what) {
  return read_beside_journal_at(AT_FDCWD, path, path, limit, what);
}

std::expected<std::optional<std::string>, FsError> read_beside_journal_at(int dir_fd, const std::string& name,
                                                                          const std::string& path,
                                                                          std::uint64_t limit, std::string_view what,
                                                                          struct stat* status) {
  auto text = kit::read_kept_file_at(dir_fd, name, limit, status);
  if (!text) return std::unexpected(beside_journal_error(text.error(), kit::utf8_lossy(path), what));
  return std::move(*text);
}

namespace {

// Removes the temporary copy `made` at `temp_name` in the folder `dir_fd`
// (shown as `temp`) once the step `e` failed, only while its name is
// still the file written there: a file another program gave that name
// meanwhile stays, and the failure names it.
FsError temp_copy_dropped(FsError e, int dir_fd, const std::string& temp_name, const std::string& temp,
                          const MadeFile& made) {
  if (!made.known()) return e;
  switch (remove_made_at(dir_fd, temp_name, made)) {
    case MadeRemoval::kRemoved:
    case MadeRemoval::kGone:
      break;
    case MadeRemoval::kOther:
      e.text += fmt::format("; {} now holds another file than the copy written there, and it is left as it is", temp);
      break;
    case MadeRemoval::kFailed:
      e.text += fmt::format("; the temporary copy {} could not be removed ({}): remove it", temp, errno_text(errno));
      break;
  }
  return e;
}

// A verified copy under its temporary name, not yet placed.
struct TempCopy {
  std::string digest;
  MadeFile made;
};

// The copy of copy_verified_at up to its placement: written to
// temp_name_for(to.name, tag) beside `to`, flushed, verified, stamped, and
// found still at its temporary name. On a failure it is removed as
// copy_verified_at says.
std::expected<TempCopy, FsError> verified_temp_copy(int from, const std::string& from_path, const kit::BeneathSlot& to,
                                                    const std::string& to_path, std::string_view tag,
                                                    std::string_view expected, const CopyStamp* stamp,
                                                    AttributeRule attributes) {
  const std::string temp_name = temp_name_for(to.name, tag);
  const std::string temp = temp_path_beside(to_path, tag);
  MadeFile made;
  const auto fail = [&](FsError e) {
    return std::unexpected(temp_copy_dropped(std::move(e), to.dir_fd, temp_name, temp, made));
  };
  auto source_digest = write_temp_copy(from, from_path, to.dir_fd, temp_name, temp, to_path, attributes, made);
  if (!source_digest) {
    // EEXIST means the temporary name is someone else's file: leave it.
    if (source_digest.error().code == EEXIST) return std::unexpected(source_digest.error());
    return fail(source_digest.error());
  }
  auto copy_digest = file_digest_at(to.dir_fd, temp_name, temp);
  if (!copy_digest) return fail(FsError{EIO, copy_digest.error().text()});
  if (*source_digest != expected) {
    return fail(FsError{0, fmt::format("copy verification failed: {} was checked as {} but held {} when it was "
                                       "copied (it changed in between)",
                                       from_path, expected, *source_digest)});
  }
  if (*copy_digest != *source_digest) {
    return fail(FsError{0, fmt::format("copy verification failed: {} was read as {} but its copy {} holds {}",
                                       from_path, *source_digest, temp, *copy_digest)});
  }
  // After the read-back, which may have moved the access time.
  if (stamp) {
    if (auto stamped = stamp_temp_copy(to.dir_fd, temp_name, temp, *stamp, made); !stamped) return fail(stamped.error());
  }
  // What was read back must be what is placed: a temporary name given to
  // another file since stays as it is.
  const auto there = entry_at(kit::BeneathSlot{to.hold, to.dir_fd, temp_name, to.dir});
  if (!there || there->st_dev != made.dev || there->st_ino != made.ino) {
    return std::unexpected(sys_error(ESTALE, fmt::format("place {} -> {}: {} is no longer the copy written there; "
                                                         "what is at its name is left as it is",
                                                         temp, to_path, temp)));
  }
  return TempCopy{std::move(*copy_digest), made};
}

}  // namespace

std::expected<std::string, FsError> copy_verified_at(int from, const std::string& from_path, const kit::BeneathSlot& to,
                                                     const std::string& to_path, std::string_view tag,
                                                     std::string_view expected,
                                                     const CopyStamp* stamp, AttributeRule attributes,
                                                     MadeFile* placed) {
  auto copy = verified_temp_copy(from, from_path, to, to_path, tag, expected, stamp, attributes);
  if (!copy) return std::unexpected(std::move(copy.error()));
  const std::string temp_name = temp_name_for(to.name, tag);
  const std::string temp = temp_path_beside(to_path, tag);
  const kit::BeneathSlot temp_slot{to.hold, to.dir_fd, temp_name, to.dir};
  // A rename moves whatever has the name by then: the entry that lands is
  // looked at again, and another file given the temporary name in the
  // instant before goes back there, replacing nothing.
  const kit::LookedFile made{copy->made.dev, copy->made.ino, std::nullopt, std::nullopt};
  if (auto moved = kit::take_free_name_at(temp_slot, to, &made); !moved) {
    const kit::RenameError& e = moved.error();
    if (e.fault == kit::RenameFault::kSystem) {
      return std::unexpected(temp_copy_dropped(
          sys_error(e.code, fmt::format("place {} -> {}: {}", temp, to_path, errno_text(e.code))), to.dir_fd,
          temp_name, temp, copy->made));
    }
    FsError why = sys_error(ESTALE, kit::rename_text(e, temp, to_path));
    why.replaced = true;
    if (e.put_back) {
      why.text += ", and the copy is not placed";
    } else {
      why.name_gone = true;
    }
    sync_dir_at(to.dir_fd);
    return std::unexpected(std::move(why));
  }
  sync_dir_at(to.dir_fd);
  if (placed) *placed = copy->made;
  return std::move(copy->digest);
}

std::expected<void, FsError> LosingName::give_name_to_copy(std::string_view tag, std::string_view expected,
                                                           const CopyStamp* stamp) {
  // The copy is made of what is read under the lease, beside the name.
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(sys_error(errno, fmt::format("read {}: {}", shown(), errno_text(errno))));
  }
  auto made = verified_temp_copy(fd_.get(), path_, at_, path_, tag, expected, stamp, AttributeRule::kWarn);
  if (!made) return std::unexpected(std::move(made.error()));
  const kit::BeneathSlot aside{at_.hold, at_.dir_fd, temp_name_for(at_.name, tag), at_.dir};
  const std::string aside_path = temp_path_beside(path_, tag);
  const std::string aside_shown = kit::utf8_lossy(aside_path);
  const auto dropped = [&](FsError why) {
    FsError e = temp_copy_dropped(std::move(why), at_.dir_fd, aside.name, aside_shown, made->made);
    sync_dir_at(at_.dir_fd);
    return std::unexpected(std::move(e));
  };
  // The copy is held too: a process that opens it for writing once it has
  // the name is one the split cannot be undone under.
  auto copy = StayingCopy::begin(aside, aside_path);
  if (!copy) return dropped(std::move(copy.error()));
  if (copy->status().st_dev != made->made.dev || copy->status().st_ino != made->made.ino) {
    return std::unexpected(
        sys_error(ESTALE, fmt::format("{} is no longer the copy written there; it is left as it is", aside_shown)));
  }
  if (auto looked = last_look(nullptr); !looked) {
    FsError why = std::move(looked.error());
    if (why.code == ESTALE) {
      // Another program saved a file at its name, or removed it, since it
      // was read: that stays as it is.
      why.text += fmt::format("; {}; {}",
                              entry_at(at_) ? "another file is at its name now, and is left as it is"
                                            : "nothing is at its name now, and nothing is put there",
                              where_read_lies(nullptr));
    }
    return dropped(std::move(why));
  }
  after_last_look_due(path_);
  // The copy takes the name in one exchange that shows what it took: only
  // this file may come out, under the copy's temporary name.
  const kit::LookedFile self = kit::LookedFile::identity(status_);
  const kit::LookedFile copy_file{made->made.dev, made->made.ino, std::nullopt, std::nullopt};
  if (auto exchanged = kit::take_held_name_at(aside, at_, self, &copy_file); !exchanged) {
    const kit::RenameError& e = exchanged.error();
    if (e.fault == kit::RenameFault::kSystem) {
      return dropped(sys_error(e.code, fmt::format("replace {}: {}", shown(), errno_text(e.code))));
    }
    if (e.fault == kit::RenameFault::kNoExchange) {
      return dropped(sys_error(e.code, fmt::format("{}; it stays a name of its file, and its copy is removed",
                                                   kit::rename_text(e, aside_shown, shown()))));
    }
    // Another file took its name (or the copy's) in the instant before:
    // it is back under that name, and the copy goes while it is the copy.
    FsError why = sys_error(ESTALE, fmt::format("{}; {}", kit::rename_text(e, aside_shown, shown()),
                                                where_read_lies(nullptr)));
    why.replaced = true;
    return dropped(std::move(why));
  }
  // The folder is flushed once the split is whole (every way out below
  // flushes it): a machine stopped before leaves the copy or the old name
  // at the temporary name, either of which a rollback run again takes.
  // Its name came free in the instant (another program removed it): the
  // copy took a free name, and nothing came out.
  const auto there = entry_at(aside);
  if (!there || there->st_dev != status_.st_dev || there->st_ino != status_.st_ino) {
    sync_dir_at(at_.dir_fd);
    return {};
  }
  once_aside_due(path_);
  // Looked at once more: a process that opened it for writing by either of
  // its names since the lease was taken (one that opened this name before
  // the copy took it writes to it still) has it back under this name.
  if (auto why = changed_aside(nullptr)) {
    if (auto back = kit::take_held_name_at(aside, at_, copy_file, &self); !back) {
      why->text += fmt::format("; {}; the file read there stays at {}",
                               kit::rename_text(back.error(), aside_shown, shown()), aside_shown);
      sync_dir_at(at_.dir_fd);
      return std::unexpected(std::move(*why));
    }
    // The copy goes only while it is the copy as made and nobody opened
    // it for writing.
    if (auto writer = copy->writer_since()) {
      why->text += fmt::format("; it is a name of its file again, and its copy, which {} opened for writing "
                               "meanwhile, stays at {}",
                               *writer, aside_shown);
    } else {
      switch (kit::remove_looked_at(at_.dir_fd, aside.name, kit::LookedFile::of(copy->status()))) {
        case kit::Removal::kRemoved:
        case kit::Removal::kGone:
          why->text += "; it is a name of its file again, and its copy is removed";
          break;
        case kit::Removal::kOther:
          why->text += fmt::format("; it is a name of its file again, and {} holds another file than its copy (or "
                                   "its copy written to since), which is left as it is",
                                   aside_shown);
          break;
        case kit::Removal::kFailed:
          why->text += fmt::format("; it is a name of its file again, and its copy could not be removed ({}) and "
                                   "stays at {}",
                                   errno_text(errno), aside_shown);
          break;
      }
    }
    sync_dir_at(at_.dir_fd);
    return std::unexpected(std::move(*why));
  }
  // Split: the name it was given aside goes, while it is still this file
  // (a rollback cut short here finds it there, and removes it).
  (void)unlink_aside(aside.name, "split");
  sync_dir_at(at_.dir_fd);
  return {};
}

namespace {

// Why a move across file systems left its source in place (`failure`, its
// removal's), once the verified copy made at `to` (the file `copy`) is
// taken away again so that the failure leaves things as they were. Only
// the copy goes: another file given its name meanwhile stays, and the text
// says so. Where the source's name no longer names the file copied, or it
// went all the same, the copy stays: it may be all that is left of what
// was read.
FsError source_kept(FsError failure, const std::string& from_path, const kit::BeneathSlot& to,
                    const std::string& to_path, const MadeFile& copy) {
  if (failure.name_gone) return failure;
  if (failure.replaced) {
    // Another file took the source's name as it was to be set aside: it is
    // back under that name, and the copy holds what was read.
    FsError why = sys_error(0, fmt::format("{}; its verified copy stays at {}", failure.text, to_path));
    why.replaced = true;
    return why;
  }
  if (failure.code == ESTALE) {
    return sys_error(0, fmt::format("remove source {}: it is no longer the file that was copied; the verified copy "
                                    "stays at {}",
                                    from_path, to_path));
  }
  std::string copy_left;
  switch (remove_made_at(to.dir_fd, to.name, copy)) {
    case MadeRemoval::kRemoved:
    case MadeRemoval::kGone:
      break;
    case MadeRemoval::kOther:
      copy_left = fmt::format("its copy is not removed: {} now holds another file than the copy, which is left as it "
                              "is",
                              to_path);
      break;
    case MadeRemoval::kFailed:
      copy_left = fmt::format("its copy could not be removed ({}) and stays at {}", errno_text(errno), to_path);
      break;
  }
  sync_dir_at(to.dir_fd);
  const std::string left = copy_left.empty() ? std::string("it is left in place and its copy removed")
                                             : fmt::format("it is left in place, and {}", copy_left);
  if (failure.code == 0) return sys_error(0, fmt::format("{} changed while it was being copied; {}", from_path, left));
  // A writer, or a name it could not be set aside under, says which.
  if (failure.code == EBUSY || failure.code == EEXIST) {
    return sys_error(failure.code, fmt::format("{}; {}", failure.text, left));
  }
  std::string text = fmt::format("remove source {}: {}", from_path, errno_text(failure.code));
  if (!copy_left.empty()) text += fmt::format("; {}", copy_left);
  return sys_error(failure.code, std::move(text));
}

}  // namespace

std::expected<std::string, FsError> move_across_devices_at(const kit::BeneathSlot& from, const std::string& from_path,
                                                           const kit::BeneathSlot& to, const std::string& to_path,
                                                           std::string_view tag, std::string_view expected,
                                                           const struct stat* hashed) {
  move_due(from_path);
  // Nobody may hold it open for writing from before it is read until it is
  // gone: what a writer wrote after the copy would go to a file without a
  // name.
  auto source = LosingName::begin(from, from_path);
  if (!source) {
    if (source.error().code != EBUSY) return std::unexpected(std::move(source.error()));
    return std::unexpected(sys_error(EBUSY, fmt::format("{}; it is left in place and nothing was copied",
                                                        source.error().text)));
  }
  // Written to since it was hashed: a copy would take a file its writer
  // is not done with.
  if (hashed && !as_hashed(source->status(), *hashed)) {
    return std::unexpected(sys_error(
        0, changed_since_hashed(from_path, *hashed, source->status(), "it is left in place and nothing was copied")));
  }
  MadeFile copy;
  auto digest = copy_verified_at(source->fd(), from_path, to, to_path, tag, expected, nullptr,
                                 AttributeRule::kAllKept, &copy);
  if (!digest) return digest;
  auto removed = source->remove(tag);
  if (removed) return digest;
  return std::unexpected(source_kept(std::move(removed.error()), from_path, to, to_path, copy));
}

int link_same_file_at(const kit::BeneathSlot& from, const struct stat& file, const kit::BeneathSlot& to) {
  const auto now = entry_at(from);
  if (!now || now->st_dev != file.st_dev || now->st_ino != file.st_ino) return ESTALE;
  if (::linkat(from.dir_fd, from.name.c_str(), to.dir_fd, to.name.c_str(), 0) != 0) return errno;
  // `from` may have been swapped between the look and the link: the new
  // name is ours and is taken back when it names anything else.
  const auto made = entry_at(to);
  if (!made || made->st_dev != file.st_dev || made->st_ino != file.st_ino) {
    if (made) (void)remove_made_at(to.dir_fd, to.name, MadeFile::of(*made));
    return ESTALE;
  }
  return 0;
}

std::expected<std::optional<std::string>, FsError> move_by_link_at(const kit::BeneathSlot& from,
                                                                   const std::string& from_path,
                                                                   const struct stat& source_id,
                                                                   const kit::BeneathSlot& copy, struct stat& copy_st,
                                                                   const kit::BeneathSlot& to,
                                                                   const std::string& to_path,
                                                                   std::string_view expected, std::string_view tag) {
  const std::optional<std::string> copy_instead;
  auto in = LosingName::begin(from, from_path);
  if (!in) {
    if (in.error().code != EBUSY) return copy_instead;  // the copy says why
    return std::unexpected(
        sys_error(EBUSY, fmt::format("{}; it is left in place and nothing was copied", in.error().text)));
  }
  auto held = open_regular_at(copy, to_path);
  if (!held) return copy_instead;
  const struct stat& source = in->status();
  struct stat now_copy {};
  if (::fstat(held->get(), &now_copy) != 0) return copy_instead;
  // The copy must be the very file made, unwritten since, and hold what
  // the source holds besides its bytes: its bits, owner and attributes.
  if (source.st_dev != source_id.st_dev || source.st_ino != source_id.st_ino || !unchanged_since(now_copy, copy_st) ||
      (source.st_mode & 07777) != (now_copy.st_mode & 07777) || source.st_uid != now_copy.st_uid ||
      source.st_gid != now_copy.st_gid) {
    return copy_instead;
  }
  auto source_attrs = kit::read_xattrs(in->fd());
  auto copy_attrs = kit::read_xattrs(held->get());
  if (!source_attrs || !copy_attrs || kit::xattr_missing(*source_attrs, *copy_attrs)) return copy_instead;
  // And its bytes: read again now, as a copy would read them.
  auto digest = kit::blake3_fd(in->fd(), from_path, source);
  if (!digest || kit::to_hex(*digest) != expected) return copy_instead;
  const auto settle_copy = [&] {
    if (struct stat after {}; ::fstat(held->get(), &after) == 0) copy_st = after;
  };
  if (const int linked = link_same_file_at(copy, copy_st, to); linked != 0) {
    if (linked != EEXIST) return copy_instead;
    return std::unexpected(sys_error(linked, fmt::format("link {}: {}", to_path, errno_text(linked))));
  }
  sync_dir_at(to.dir_fd);
  settle_copy();
  auto removed = in->remove(tag);
  settle_copy();
  if (removed) return std::optional<std::string>(std::string(expected));
  // The name made at `to` is a name of the copy, the file link_same_file_at
  // found there once it was made.
  FsError kept = source_kept(std::move(removed.error()), from_path, to, to_path, MadeFile::of(copy_st));
  settle_copy();
  return std::unexpected(std::move(kept));
}

std::expected<void, FsError> replace_with_link_at(const kit::BeneathSlot& primary, const std::string& primary_path,
                                                  const kit::BeneathSlot& secondary, const std::string& secondary_path,
                                                  std::string_view tag, const struct stat* replaced,
                                                  std::string_view expected, const struct stat* kept) {
  const auto changed = [&] {
    return std::unexpected(
        sys_error(0, fmt::format("{} changed after its content was compared", kit::utf8_lossy(secondary_path))));
  };
  // The kept file stays, and what it holds takes the secondary's place: it
  // is held from here until the secondary's name is gone.
  const auto kept_refused = [&](FsError why) {
    why.text += fmt::format("; {} is not replaced by a link", kit::utf8_lossy(secondary_path));
    why.staying = true;
    return std::unexpected(std::move(why));
  };
  auto staying = StayingCopy::begin(primary, primary_path);
  if (!staying) return kept_refused(std::move(staying.error()));
  if (kept && !unchanged_since(staying->status(), *kept)) {
    return kept_refused(sys_error(0, fmt::format("{} changed after its content was compared",
                                                 kit::utf8_lossy(primary_path))));
  }
  // Unwritten since its digest was taken: it holds `expected`.
  if (kept && !expected.empty()) staying->compared_as(std::string(expected));
  // Nobody may hold the secondary open for writing from before its content
  // is compared until it is replaced: what a writer wrote to it after would
  // go to a file without a name.
  auto held = LosingName::begin(secondary, secondary_path);
  if (!held) {
    const int code = held.error().code;
    if (code == ENOENT || code == ELOOP || code == EINVAL) return changed();
    if (code == EBUSY) {
      return std::unexpected(sys_error(EBUSY, fmt::format("{}; it is not replaced by a link", held.error().text)));
    }
    return std::unexpected(std::move(held.error()));
  }
  if (replaced && !unchanged_since(held->status(), *replaced)) return changed();
  if (!expected.empty()) {
    auto found = kit::blake3_fd(held->fd(), secondary_path, held->status());
    if (!found) return std::unexpected(sys_error(found.error().error_number, DigestError{std::move(found.error())}.text()));
    if (const std::string hex = kit::to_hex(*found); hex != expected) {
      return std::unexpected(sys_error(
          0, fmt::format("content mismatch: {} holds {}, not {}", kit::utf8_lossy(secondary_path), hex, expected)));
    }
  }
  auto linked = held->replace_by_link(primary, primary_path, tag, &*staying);
  if (linked) return {};
  FsError& failure = linked.error();
  if (failure.name_gone || failure.replaced) return std::unexpected(std::move(failure));
  if (failure.staying) return kept_refused(std::move(failure));
  if (failure.code == 0 || failure.code == ESTALE) return changed();
  if (failure.code == EBUSY) {
    return std::unexpected(sys_error(EBUSY, fmt::format("{}; it is not replaced by a link", failure.text)));
  }
  return std::unexpected(std::move(failure));
}

std::optional<std::string> OpenWriters::of(dev_t dev, ino_t ino) {
  if (!read_) {
    read_ = true;
    writers_.clear();
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        const std::string_view pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const std::string fds_path = fmt::format("/proc/{}/fd", pid);
        const int fds_fd = ::open(fds_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fds_fd < 0) continue;
        DIR* fds = ::fdopendir(fds_fd);
        if (fds == nullptr) {
          ::close(fds_fd);
          continue;
        }
        while (const dirent* fd_entry = ::readdir(fds)) {
          if (fd_entry->d_name[0] == '.') continue;
          // The link's own mode tells how the descriptor was opened: the
          // owner's write bit for one open for writing.
          struct stat link {};
          struct stat file {};
          if (::fstatat(fds_fd, fd_entry->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0 || (link.st_mode & S_IWUSR) == 0 ||
              ::fstatat(fds_fd, fd_entry->d_name, &file, 0) != 0 || !S_ISREG(file.st_mode)) {
            continue;
          }
          writers_.try_emplace({file.st_dev, file.st_ino}, std::string(pid));
        }
        ::closedir(fds);
      }
      ::closedir(proc);
    }
  }
  const auto found = writers_.find({dev, ino});
  if (found == writers_.end()) return std::nullopt;
  std::string name;
  if (auto comm = kit::read_file(fmt::format("/proc/{}/comm", found->second))) {
    name = std::string(kit::trim_unicode_whitespace(*comm));
  }
  return name.empty() ? fmt::format("process {}", found->second)
                      : fmt::format("process {} ({})", found->second, kit::utf8_lossy(name));
}

std::expected<void, FsError> rename_unheld_at(const kit::BeneathSlot& from, const std::string& from_path,
                                              const kit::BeneathSlot& to, const std::string& to_path,
                                              OpenWriters& writers, const struct stat* hashed) {
  const std::string shown = kit::utf8_lossy(from_path);
  // The entry last looked at (by its descriptor where it was opened).
  std::optional<struct stat> looked;
  // A rename moves whatever has the name by then: the entry that landed is
  // looked at again, and one that is not the entry looked at last (its name
  // was given to another file in between: a link to another copy, a file
  // put there by hand) goes back where it was, replacing nothing, and the
  // move fails naming both.
  const auto renamed = [&]() -> std::expected<void, FsError> {
    rename_due(from_path);
    std::optional<kit::LookedFile> moving;
    if (looked) moving = kit::LookedFile::identity(*looked);
    auto moved = kit::take_free_name_at(from, to, moving ? &*moving : nullptr);
    if (moved) return {};
    const kit::RenameError& e = moved.error();
    if (e.fault == kit::RenameFault::kSystem) return std::unexpected(FsError{e.code, {}});
    FsError why = sys_error(ESTALE, kit::rename_text(e, shown, kit::utf8_lossy(to_path)));
    why.replaced = true;
    if (e.put_back) {
      why.text += ", and the file looked at is left as it is";
    } else {
      why.name_gone = true;
    }
    return std::unexpected(std::move(why));
  };
  if (hashed) move_due(from_path);
  // Anything but a regular file (a link is not followed) moves as a name,
  // and is not opened (a device's open may do something); a regular file
  // that was hashed must still be that file.
  const auto there = entry_at(from);
  looked = there;
  const auto not_hashed = [&] {
    return std::unexpected(
        sys_error(ESTALE, fmt::format("{} is no longer the file that was hashed; it is left in place", shown)));
  };
  if (hashed && there && (there->st_dev != hashed->st_dev || there->st_ino != hashed->st_ino)) return not_hashed();
  if (!there || !S_ISREG(there->st_mode)) return renamed();
  struct stat st = *there;
  kit::UniqueFd fd(::openat(from.dir_fd, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int unopened = fd ? 0 : errno;
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    if (hashed) return not_hashed();
    return renamed();
  }
  looked = st;
  const auto held_by = [&](const std::string& writer) {
    return std::unexpected(sys_error(EBUSY, fmt::format("{} is open for writing by {}; it is left in place", shown, writer)));
  };
  // Looked at once no writer can come unseen (under the lease, where there
  // is one): a file written to since it was hashed stays where its writer
  // opens it next.
  const auto changed = [&]() -> std::optional<FsError> {
    if (!hashed) return std::nullopt;
    struct stat now = st;
    if (fd && ::fstat(fd.get(), &now) != 0) return sys_error(errno, {});
    if (as_hashed(now, *hashed)) return std::nullopt;
    return sys_error(0, changed_since_hashed(from_path, *hashed, now, "it is left in place"));
  };
  const int code = fd ? take_read_lease(fd.get()) : unopened;
  if (code == EAGAIN && fd) return held_by(writer_of(st.st_dev, st.st_ino).value_or("another process"));
  if (code != 0) {
    // No lease here (nor, for a file that cannot be opened, any): what /proc
    // shows stands in for it.
    if (auto writer = writers.of(st.st_dev, st.st_ino)) return held_by(*writer);
    if (auto moved_on = changed()) return std::unexpected(std::move(*moved_on));
    return renamed();
  }
  if (auto moved_on = changed()) {
    ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return std::unexpected(std::move(*moved_on));
  }
  auto moved = renamed();
  if (!moved) {
    ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return moved;
  }
  if (lease_unbroken(fd.get())) {
    ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return {};
  }
  // A process opened it for writing as it moved: it goes back to its place.
  const std::string writer = writer_after_break(st.st_dev, st.st_ino);
  FsError why = sys_error(EBUSY, fmt::format("{} was opened for writing by {} as it moved; it is left in place", shown,
                                             writer));
  const kit::LookedFile self = kit::LookedFile::identity(st);
  const auto now = entry_at(to);
  if (!now || now->st_dev != st.st_dev || now->st_ino != st.st_ino || !kit::take_free_name_at(to, from, &self)) {
    why.text += fmt::format("; a new file took its name, and it stays at {}", kit::utf8_lossy(to_path));
    why.name_gone = true;
  }
  return std::unexpected(std::move(why));
}

bool remove_leftover_temp_at(int dir_fd, const std::string& name, const kit::PlacedFile& judged) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !kit::is_placed_file(judged, st)) return false;
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

bool same_mount(int dir_fd_a, int dir_fd_b) {
#ifdef STATX_MNT_ID
  struct statx a {};
  struct statx b {};
  if (::statx(dir_fd_a, "", AT_EMPTY_PATH, STATX_MNT_ID, &a) != 0 ||
      ::statx(dir_fd_b, "", AT_EMPTY_PATH, STATX_MNT_ID, &b) != 0) {
    return false;
  }
  return (a.stx_mask & STATX_MNT_ID) != 0 && (b.stx_mask & STATX_MNT_ID) != 0 && a.stx_mnt_id == b.stx_mnt_id;
#else
  (void)dir_fd_a;
  (void)dir_fd_b;
  return false;
#endif
}

std::expected<kit::Beneath, FsError> open_root_as_written(const std::string& root, bool climb,
                                                          const kit::RootOpen& how) {
  std::string at = root;
  auto opened = kit::Beneath::open(at, how);
  while (climb && !opened && opened.error().code == ENOENT && !opened.error().unresolved && at != "/") {
    at = kit::path_parent(at).value_or("/");
    if (at.empty()) at = "/";
    opened = kit::Beneath::open(at, how);
  }
  if (!opened && opened.error().code == ELOOP && !opened.error().unresolved) {
    const std::string leads = kit::resolved_place(at).value_or(at);
    return std::unexpected(sys_error(ELOOP, fmt::format("root {} passes through a symbolic link (it leads to {}); a "
                                                        "plan's roots are taken as written, never through a link",
                                                        kit::utf8_lossy(at), kit::utf8_lossy(leads))));
  }
  if (!opened) return std::unexpected(sys_error(opened.error().code, opened.error().text));
  return std::move(*opened);
}

int sync_file_system_at(int dir_fd) {
  // syncfs needs a descriptor that is more than a path.
  Fd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return errno;
  return ::syncfs(folder.fd) == 0 ? 0 : errno;
}

std::expected<void, FsError> remove_if_unchanged_at(const kit::BeneathSlot& at, const struct stat& checked,
                                                    const std::string& path) {
  const auto changed = [&] {
    return std::unexpected(sys_error(0, fmt::format("{} is no longer the file that was checked", kit::utf8_lossy(path))));
  };
  auto held = LosingName::begin(at, path);
  if (!held) {
    const int code = held.error().code;
    if (code == ENOENT || code == ELOOP || code == EINVAL) return changed();
    if (code == EBUSY) return std::unexpected(sys_error(EBUSY, fmt::format("{}; it is not removed", held.error().text)));
    return std::unexpected(std::move(held.error()));
  }
  if (!unchanged_since(held->status(), checked)) return changed();
  auto removed = held->remove(kit::new_uuid_v4());
  if (removed) return {};
  FsError& failure = removed.error();
  if (failure.name_gone || failure.replaced) return std::unexpected(std::move(failure));
  if (failure.code == 0 || failure.code == ESTALE) return changed();
  if (failure.code == EBUSY) return std::unexpected(sys_error(EBUSY, fmt::format("{}; it is not removed", failure.text)));
  return std::unexpected(std::move(failure));
}

int lock_now(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace exec::fsops
