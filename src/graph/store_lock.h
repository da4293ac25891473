// The graph database's sidecar lock file and the polite wait of a process
// that finds the database held by another.
//
// The lock file sits beside the database: its path is the database path with
// ".dorrik.lock" appended to the last component. It is opened read-write,
// created when absent (mode 0666 before the umask), never truncated, never
// read, written or deleted; the process that holds an exclusive advisory
// lock on it owns the database.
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

// An open lock file; closing it releases the lock.
class LockFile {
 public:
  enum class Attempt { Locked, Contended, Failed };

  // Opens (creating when absent) the lock file of the database at `db_path`.
  // Fails with LockFile "{lock path}: {system error}".
  static std::expected<LockFile, StoreError> open(const std::filesystem::path& db_path);

  // Holds no file.
  LockFile() = default;

  LockFile(LockFile&& other) noexcept = default;
  LockFile& operator=(LockFile&& other) noexcept = default;

  // One exclusive, non-blocking lock attempt. Would-block, interrupted and
  // timed-out count as contention; on Failed, `error_text` holds the system
  // error's text.
  Attempt try_lock(std::string& error_text);

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  kit::UniqueFd fd_;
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

 private:
  bool past_deadline() const;

  std::filesystem::path db_path_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
  OpenWaiter& waiter_;
  std::chrono::milliseconds backoff_ = kFirstBackoff;
};

}  // namespace graph
