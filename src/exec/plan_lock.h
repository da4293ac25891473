// The advisory lock that keeps two executions of one plan apart, whatever
// journals they name: an exclusive flock on "plan-{digest}.lock" in the
// user's lock folder ("$XDG_RUNTIME_DIR/vantrel-dorrik" when that variable
// names an absolute folder, else "/tmp/vantrel-dorrik-{uid}"), where
// {digest} is the hex BLAKE3 digest of the plan's id and checksum (a plan
// is the same plan only with the same actions). The folder is opened as
// every folder the program writes into is (policy::open_written_folder:
// the links above it followed once, then walked from "/" without following
// any, itself never a link, judged as an output's folder), made private
// (0700) when missing, and accepted as opened only as a private folder of
// this user in a folder others cannot take it from (one others may write
// to must be sticky, as /tmp is); the lock file is made and opened in the
// folder opened, by its name, without following a link. A folder swapped
// for a link at any moment is refused or never followed. The lock goes
// away with the process, so a killed run never leaves its plan locked; a
// second execution is refused at once.
//
// The run that holds the lock removes its file when it ends, while it still
// holds the lock, and only then lets the lock go; a run that takes the lock
// keeps it only when the lock's name still names the very file it locked
// (else it opens the name again). So a second run that opened the file just
// before the first removed it, and locks it just after the first let go,
// holds a file nobody can reach any more: it sees that and starts over on
// the name, where at most one run can hold the file there. The name is
// removed only by the run holding its file, so while one run holds the file
// at the name no other can take the name from it.
// Move-only; one thread.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "kit/unique_fd.h"

namespace exec::executor {

class PlanLock {
 public:
  // Error: "plan {id} is being executed by another process (lock {} is
  // held); wait for it to finish" or "lock plan {id}: {reason}".
  static std::expected<PlanLock, std::string> acquire(const std::string& plan_id, const std::string& checksum);

  PlanLock(PlanLock&& other) noexcept
      : fd_(std::move(other.fd_)),
        folder_(std::move(other.folder_)),
        name_(std::move(other.name_)),
        path_(std::move(other.path_)) {
    other.path_.clear();
  }
  PlanLock& operator=(PlanLock&&) = delete;
  PlanLock(const PlanLock&) = delete;
  // Removes the lock file, then lets the lock go.
  ~PlanLock();

  // The lock file's path (its folder opened and made as acquire does), or
  // the reason the lock folder is unusable: "lock folder {folder}: {why}",
  // "lock folder {folder} is not a private folder of this user", "lock
  // folder {folder} lies in {parent}, which others may write to and which
  // is not sticky".
  static std::expected<std::string, std::string> lock_path_for(const std::string& plan_id, const std::string& checksum);

 private:
  PlanLock(kit::UniqueFd fd, kit::UniqueFd folder, std::string name, std::string path)
      : fd_(std::move(fd)), folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)) {}
  kit::UniqueFd fd_;
  kit::UniqueFd folder_;  // the lock folder as opened
  std::string name_;      // the lock file's name in it
  std::string path_;      // "" once moved from
};

}  // namespace exec::executor
