#include "exec/plan_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "kit/beneath.h"
#include "kit/blake3.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"
#include "policy/protected_paths.h"

namespace exec::executor {

namespace {

// The lock folder as written, and opened.
struct LockFolder {
  std::string dir;
  kit::Beneath opened;
};

// Opens the lock folder (making it, private, when missing) and accepts it
// only as a private folder of this user that nobody else can take away:
// anyone else's folder, or one another user may rename, could hand the
// lock to another process.
std::expected<LockFolder, std::string> open_lock_folder() {
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = kit::path_join(runtime, "vantrel-dorrik");
  } else {
    dir = fmt::format("/tmp/vantrel-dorrik-{}", ::geteuid());
  }
  const std::string shown = kit::utf8_lossy(dir);
  // The links above the folder are followed once, as the system would;
  // the folder itself is never one.
  const auto parent = kit::resolved_place(kit::path_parent(dir).value_or("/"));
  if (!parent) return std::unexpected(fmt::format("lock folder {}: {}", shown, parent.error().text));
  const std::string place = kit::path_join(*parent, *kit::path_file_name(dir));
  policy::ProtectedPaths protection = policy::base_protected_paths();
  kit::RootOpen how;
  how.links = kit::LinksAbove::kRefused;
  how.create = true;
  how.access = kit::FolderAccess::kPrivate;
  auto opened = policy::open_written_folder(protection, place, policy::WrittenFolder::kOutput, how);
  if (!opened) return std::unexpected(fmt::format("lock folder {}: {}", shown, opened.error()));
  struct stat st {};
  if (::fstat(opened->fd(), &st) != 0) {
    return std::unexpected(fmt::format("lock folder {}: {}", shown, fsops::errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(fmt::format("lock folder {} is not a private folder of this user", shown));
  }
  struct stat above_st {};
  if (::fstatat(opened->fd(), "..", &above_st, 0) != 0) {
    return std::unexpected(fmt::format("lock folder {}: its folder: {}", shown, fsops::errno_text(errno)));
  }
  if ((above_st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (above_st.st_mode & S_ISVTX) == 0) {
    return std::unexpected(fmt::format("lock folder {} lies in {}, which others may write to and which is not sticky",
                                       shown, kit::utf8_lossy(*parent)));
  }
  return LockFolder{std::move(dir), std::move(*opened)};
}

std::string lock_file_name(const std::string& plan_id, const std::string& checksum) {
  return fmt::format("plan-{}.lock", kit::blake3_hex(plan_id + "\n" + checksum));
}

}  // namespace

std::expected<std::string, std::string> PlanLock::lock_path_for(const std::string& plan_id,
                                                                const std::string& checksum) {
  VD_TRY_ASSIGN(auto folder, open_lock_folder());
  return kit::path_join(folder.dir, lock_file_name(plan_id, checksum));
}

std::expected<PlanLock, std::string> PlanLock::acquire(const std::string& plan_id, const std::string& checksum) {
  auto folder = open_lock_folder();
  if (!folder) return std::unexpected(fmt::format("lock plan {}: {}", kit::utf8_lossy(plan_id), folder.error()));
  const std::string name = lock_file_name(plan_id, checksum);
  const std::string lock_path = kit::path_join(folder->dir, name);
  const int dir_fd = folder->opened.fd();
  auto fail = [&](int err) {
    return std::unexpected(fmt::format("lock plan {}: {}", kit::utf8_lossy(plan_id), fsops::errno_text(err)));
  };
  // Each turn ends with the lock held on the file at the name, or starts
  // over because the file locked was removed by the run that held it just
  // before (see plan_lock.h); a run that ends in between each time is all
  // that can make a turn start over.
  for (int turn = 0; turn < 1000; ++turn) {
    kit::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(errno);
    const int err = fsops::lock_now(fd.get());
    if (err == EWOULDBLOCK) {
      return std::unexpected(
          fmt::format("plan {} is being executed by another process (lock {} is held); wait for it to finish",
                      kit::utf8_lossy(plan_id), kit::utf8_lossy(lock_path)));
    }
    if (err != 0) return fail(err);
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return fail(errno);
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      kit::UniqueFd kept(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
      if (!kept) return fail(errno);
      return PlanLock(std::move(fd), std::move(kept), name, lock_path);
    }
  }
  return fail(EAGAIN);
}

PlanLock::~PlanLock() {
  if (path_.empty() || !fd_) return;
  // Only the file this run holds is removed: nothing else can be at the
  // name while it is held.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) == 0 && ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    ::unlinkat(folder_.get(), name_.c_str(), 0);
  }
  // fd_ closes after this body: the lock goes only once the name is gone.
}

}  // namespace exec::executor
