#include "exec/plan_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "exec/fs_ops.h"
#include "kit/blake3.h"
#include "kit/path_text.h"
#include "kit/text.h"
#include "kit/try.h"

namespace exec::executor {

namespace {

// Makes the folder when missing and accepts it only as a private folder of
// this user: anyone else's folder (or a link planted there) could hand the
// lock to another process.
std::expected<std::string, std::string> private_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("create lock folder {}: {}", kit::utf8_lossy(dir), fsops::errno_text(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("lock folder {}: {}", kit::utf8_lossy(dir), fsops::errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(
        fmt::format("lock folder {} is not a private folder of this user", kit::utf8_lossy(dir)));
  }
  return dir;
}

}  // namespace

std::expected<std::string, std::string> PlanLock::lock_path_for(const std::string& plan_id,
                                                                const std::string& checksum) {
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = kit::path_join(runtime, "vantrel-dorrik");
  } else {
    dir = fmt::format("/tmp/vantrel-dorrik-{}", ::geteuid());
  }
  VD_TRY_ASSIGN(auto folder, private_folder(dir));
  return kit::path_join(folder, fmt::format("plan-{}.lock", kit::blake3_hex(plan_id + "\n" + checksum)));
}

std::expected<PlanLock, std::string> PlanLock::acquire(const std::string& plan_id, const std::string& checksum) {
  auto lock_path = lock_path_for(plan_id, checksum);
  if (!lock_path) return std::unexpected(fmt::format("lock plan {}: {}", kit::utf8_lossy(plan_id), lock_path.error()));
  auto fail = [&](int err) {
    return std::unexpected(fmt::format("lock plan {}: {}", kit::utf8_lossy(plan_id), fsops::errno_text(err)));
  };
  // Each turn ends with the lock held on the file at the name, or starts
  // over because the file locked was removed by the run that held it just
  // before (see plan_lock.h); a run that ends in between each time is all
  // that can make a turn start over.
  for (int turn = 0; turn < 1000; ++turn) {
    kit::UniqueFd fd(::open(lock_path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(errno);
    const int err = fsops::lock_now(fd.get());
    if (err == EWOULDBLOCK) {
      return std::unexpected(
          fmt::format("plan {} is being executed by another process (lock {} is held); wait for it to finish",
                      kit::utf8_lossy(plan_id), kit::utf8_lossy(*lock_path)));
    }
    if (err != 0) return fail(err);
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return fail(errno);
    if (::lstat(lock_path->c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      return PlanLock(std::move(fd), std::move(*lock_path));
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
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    ::unlink(path_.c_str());
  }
  // fd_ closes after this body: the lock goes only once the name is gone.
}

}  // namespace exec::executor
