// The advisory lock that keeps two executions of one plan apart, whatever
// journals they name: an exclusive flock on "plan-{digest}.lock" in the
// user's lock folder ("$XDG_RUNTIME_DIR/vantrel-dorrik" when that variable
// names an absolute folder, else "/tmp/vantrel-dorrik-{uid}"), where
// {digest} is the hex BLAKE3 digest of the plan's id and checksum (a plan
// is the same plan only with the same actions). The folder is made
// private (0700) and must be a folder of this user; the lock file is opened
// without following links. The lock goes away with the process, so a killed
// run never leaves its plan locked; a second execution is refused at once.
// Move-only; one thread.
#pragma once

#include <expected>
#include <string>

namespace exec::executor {

class PlanLock {
 public:
  // Error: "plan {id} is being executed by another process (lock {} is
  // held); wait for it to finish" or "lock plan {id}: {reason}".
  static std::expected<PlanLock, std::string> acquire(const std::string& plan_id, const std::string& checksum);

  PlanLock(PlanLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PlanLock& operator=(PlanLock&&) = delete;
  PlanLock(const PlanLock&) = delete;
  ~PlanLock();

  // The lock file's path, or the reason the lock folder is unusable.
  static std::expected<std::string, std::string> lock_path_for(const std::string& plan_id,
                                                              const std::string& checksum);

 private:
  explicit PlanLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace exec::executor
