// The graph database's sidecar lock file and the polite wait of a process
// that finds the database held by another; the same lock and wait serve any
// other lock file a command takes on behalf of a database.
//
// The lock file sits beside the database ("{database}.dorrik.lock"),
// reached by its name in the database's folder as the command holds it
// (FileAt). It is opened read-write, created when absent (0666 before the umask), never
// through a symbolic link at its name (ELOOP), and never truncated, read or
// written; the process holding an exclusive advisory lock
// on it owns the database. The store never removes it; a scan removes those
// of the staged databases it built (or a killed scan left) once closed.
//
// BusyWaiter counts the waits of one open: each wait reports itself (a log
// event and the caller's waiter), sleeps the current back-off (50 ms,
// doubling, capped at 1 s) or less when the deadline is nearer, and fails
// with Busy once the deadline has passed.
//
// Thread rules: a LockFile or BusyWaiter belongs to the thread that opens the
// store. Locks belong to open file descriptions, so a second open in the same
// process contends like another process.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "graph/store_error.h"
#include "kit/unique_fd.h"

namespace graph {

// What the waiter hears before each wait.
struct BusyWait {
  std::filesystem::path path;          // the database path given to the open
  std::chrono::nanoseconds waited{};   // time since the open began
  std::chrono::nanoseconds retry_in{}; // the current back-off
};

// Called on the opening thread before each wait; never kept after the open.
using OpenWaiter = std::function<void(BusyWait)>;

// "{database path}.dorrik.lock", in the same directory.
std::filesystem::path lock_file_path(const std::filesystem::path& db_path);

// A file reached by its name in a folder the command holds open (`folder`,
// not owned: the holder keeps it open while this is used), never by its
// path again, so that a folder swapped for a link once it was opened
// changes nothing; with AT_FDCWD, `name` is a path (a test, a tool). `path`
// is the file as the command named it, for its texts.
struct FileAt {
  int folder = AT_FDCWD;
  std::filesystem::path name;
  std::filesystem::path path;

  // The file named `other` (one name) in the same folder.
  FileAt beside(const std::filesystem::path& other) const;
};

// The file at `path`, reached by that path (AT_FDCWD).
FileAt file_at_path(const std::filesystem::path& path);

// The store lock beside the database `db` (lock_file_path).
FileAt lock_file_of(const FileAt& db);

// An open lock file; closing it releases the lock.
class LockFile {
 public:
  enum class Attempt { Locked, Contended, Failed };

  // Opens (creating when absent) the lock file of the database at `db_path`.
  // Fails with LockFile "{lock path}: {system error}".
  static std::expected<LockFile, StoreError> open(const std::filesystem::path& db_path);
  // The same for the lock file at `lock_path` itself.
  static std::expected<LockFile, StoreError> open_at(const std::filesystem::path& lock_path);
  // The same for the lock file `lock` in its folder.
  static std::expected<LockFile, StoreError> open_in(const FileAt& lock);

  // Holds no file.
  LockFile() = default;

  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept = default;

  // One exclusive, non-blocking lock attempt. Would-block, interrupted and
  // timed-out count as contention; on Failed, `error_text` holds the system
  // error's text.
  Attempt try_lock(std::string& error_text);

  // Whether the file open here is still the one at `lock_path` (a lock file
  // that its holder removes may be gone, or made anew, since it was opened).
  bool is_at(const std::filesystem::path& lock_path) const;
  bool is_at(const FileAt& lock) const;

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  kit::UniqueFd fd_;
};

// A lock file that is there only while it is held: its holder removes it
// before letting go, so a lock that no process holds leaves no file (a
// process that ends without letting go leaves it, and the next holder
// removes it). Whoever takes such a lock checks, once it holds it, that the
// file is still the one at its path (LockFile::is_at), and else takes the
// one there now. Move-only; dropping it removes the file, then releases the
// lock.
class RemovableLock {
 public:
  RemovableLock() = default;
  // Holds `held`, the lock file `file`; the folder it is in is kept open
  // here (a descriptor of its own) until the file is removed.
  RemovableLock(LockFile held, const FileAt& file);
  RemovableLock(RemovableLock&& other) noexcept;
  RemovableLock& operator=(RemovableLock&& other) noexcept;
  ~RemovableLock();

 private:
  void let_go();

  LockFile lock_;
  kit::UniqueFd folder_;        // none: `name_` is a path
  std::filesystem::path name_;  // empty once let go or moved from
};

// The back-off after `current`: doubled, at most one second.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current);

class BusyWaiter {
 public:
  static constexpr std::chrono::milliseconds kFirstBackoff{50};

  // The deadline is `start` + `timeout`, or in effect none when that sum
  // cannot be represented.
  BusyWaiter(std::filesystem::path db_path, std::chrono::steady_clock::time_point start,
             std::chrono::nanoseconds timeout, OpenWaiter& waiter);

  // Starts a new phase: the back-off goes back to 50 ms; start and deadline
  // stay.
  void restart_backoff() { backoff_ = kFirstBackoff; }

  // One wait after a contended attempt; `message` is the log event's text.
  // Fails with Busy when the deadline has passed before, or during, the wait.
  std::expected<void, StoreError> wait(std::string_view message);

  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  bool past_deadline() const;

  std::filesystem::path db_path_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
  OpenWaiter& waiter_;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
};

// Takes `lock`, waiting with `busy` after each contended attempt (the log
// event's text is `message`) until it is held. Before each wait `stop`, when
// set, is asked: true ends the wait with Cancelled. Fails with LockFile
// "{database path}: {system error}" when an attempt fails, with Busy past
// the deadline.
std::expected<void, StoreError> hold_lock(LockFile& lock, BusyWaiter& busy, std::string_view message,
                                          const std::function<bool()>& stop = {});

}  // namespace graph
