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
  int fd = ::open(lock_path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("lock plan {}: {}", kit::utf8_lossy(plan_id), fsops::errno_text(errno)));
  }
  const int err = fsops::lock_now(fd);
  if (err == 0) return PlanLock(fd);
  ::close(fd);
  if (err == EWOULDBLOCK) {
    return std::unexpected(
        fmt::format("plan {} is being executed by another process (lock {} is held); wait for it to finish",
                    kit::utf8_lossy(plan_id), kit::utf8_lossy(*lock_path)));
  }
  return std::unexpected(fmt::format("lock plan {}: {}", kit::utf8_lossy(plan_id), fsops::errno_text(err)));
}

PlanLock::~PlanLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace exec::executor
