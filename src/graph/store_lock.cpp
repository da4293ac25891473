/*
 * Gives a database one owning process at a time through an exclusive flock on a file beside it. A
 * caller opens a LockFile and passes it with a BusyWaiter to hold_lock, which alternates
 * non-blocking attempts with sleeps until the lock is held, an attempt fails, the deadline passes
 * or the stop callback answers true. For a lock file that its holders delete, is_at has to be
 * asked after the lock is held, and a RemovableLock then unlinks the name before it closes the
 * descriptor.
 */
#include "graph/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace graph {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

// The logger of the store's events, made once with the default logger's
// sinks so that the process's level filter applies to it.
spdlog::logger& store_logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    constexpr const char* kTarget = "dorrik_core::store";
    // Registering a second logger under the same name makes spdlog throw, so one already in the
    // registry is reused.
    if (auto existing = spdlog::get(kTarget)) return existing;
    auto made = std::make_shared<spdlog::logger>(kTarget, spdlog::default_logger()->sinks().begin(),
                                                 spdlog::default_logger()->sinks().end());
    spdlog::initialize_logger(made);
    return made;
  }();
  return *logger;
}

std::uint64_t whole_ms(Clock::duration span) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::filesystem::path lock_file_path(const std::filesystem::path& db_path) {
  std::filesystem::path lock = db_path;
  // Appended as text, not as a path component: /data/g.db becomes /data/g.db.dorrik.lock.
  lock += ".dorrik.lock";
  return lock;
}

FileAt FileAt::beside(const std::filesystem::path& other) const {
  return FileAt{folder, name.parent_path() / other, path.parent_path() / other};
}

FileAt file_at_path(const std::filesystem::path& path) { return FileAt{AT_FDCWD, path, path}; }

// Only the last component is passed on, since beside() adds the directory itself: for the name
// sub/g.db the full path would give sub/sub/g.db.dorrik.lock.
FileAt lock_file_of(const FileAt& db) { return db.beside(lock_file_path(db.name).filename()); }

std::expected<LockFile, StoreError> LockFile::open(const std::filesystem::path& db_path) {
  return open_at(lock_file_path(db_path));
}

std::expected<LockFile, StoreError> LockFile::open_at(const std::filesystem::path& path) {
  return open_in(file_at_path(path));
}

std::expected<LockFile, StoreError> LockFile::open_in(const FileAt& lock) {
  // A link at the lock's name is never followed: one put there would have
  // the lock made wherever it leads.
  int fd = ::openat(lock.folder, lock.name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return std::unexpected(
        StoreError::lock_file(fmt::format("{}: {}", display_path(lock.path), os_error_text(errno))));
  }
  return LockFile(fd);
}

LockFile::Attempt LockFile::try_lock(std::string& error_text) {
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return Attempt::Locked;
  int code = errno;
  if (code == EWOULDBLOCK || code == EAGAIN || code == EINTR || code == ETIMEDOUT) {
    return Attempt::Contended;
  }
  error_text = os_error_text(code);
  return Attempt::Failed;
}

bool LockFile::is_at(const std::filesystem::path& lock_path) const { return is_at(file_at_path(lock_path)); }

bool LockFile::is_at(const FileAt& lock) const {
  struct ::stat open_here {};
  struct ::stat there {};
  if (::fstat(fd_.get(), &open_here) != 0 ||
      ::fstatat(lock.folder, lock.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  // An inode number is unique only within its device, so both must match; a missing name has
  // already answered false above.
  return open_here.st_dev == there.st_dev && open_here.st_ino == there.st_ino;
}

RemovableLock::RemovableLock(LockFile held, const FileAt& file) : lock_(std::move(held)), name_(file.name) {
  if (file.folder == AT_FDCWD) return;
  folder_ = kit::UniqueFd(::fcntl(file.folder, F_DUPFD_CLOEXEC, 0));
  // No descriptor left to keep the folder with: the file stays when the
  // lock goes, and the next holder removes it.
  if (!folder_) name_.clear();
}

// A moved-from path has unspecified content, so exchange empties it explicitly; otherwise the
// destructor of other could unlink the file of the lock now held here.
RemovableLock::RemovableLock(RemovableLock&& other) noexcept
    : lock_(std::move(other.lock_)), folder_(std::move(other.folder_)), name_(std::exchange(other.name_, {})) {}

RemovableLock& RemovableLock::operator=(RemovableLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go first: overwriting lock_ would release it and leave its file
    // behind.
    let_go();
    lock_ = std::move(other.lock_);
    folder_ = std::move(other.folder_);
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

RemovableLock::~RemovableLock() { let_go(); }

void RemovableLock::let_go() {
  // Removed while still held: a process waiting on this file finds, once it
  // holds it, that it is no longer at the path, and takes the one there.
  if (!name_.empty()) ::unlinkat(folder_ ? folder_.get() : AT_FDCWD, name_.c_str(), 0);
  // With the name empty, a later call unlinks nothing, so a file another holder has made there
  // since stays.
  name_.clear();
  folder_ = kit::UniqueFd();
  lock_ = LockFile();
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) {
  constexpr std::chrono::milliseconds kCap{1000};
  // Tested against half the cap so that doubling cannot pass it: 50, 100, 200, 400, 800, then
  // 1000.
  if (current >= kCap / 2) return kCap;
  return current * 2;
}

BusyWaiter::BusyWaiter(std::filesystem::path db_path, Clock::time_point start,
                       std::chrono::nanoseconds timeout, OpenWaiter& waiter)
    : db_path_(std::move(db_path)), start_(start), waiter_(waiter) {
  // Comparing the timeout with the room left on the clock avoids an addition that could overflow.
  auto room = Clock::time_point::max() - start;
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  deadline_ = timeout >= room ? Clock::time_point::max()
                              : start + std::chrono::duration_cast<Clock::duration>(timeout);
}

bool BusyWaiter::past_deadline() const { return Clock::now() >= deadline_; }

std::expected<void, StoreError> BusyWaiter::wait(std::string_view message) {
  if (past_deadline()) return std::unexpected(store::busy_error(db_path_, start_));
  auto waited = Clock::now() - start_;
  store_logger().info("{} path={} waited_ms={} retry_ms={}", message, display_path(db_path_),
                      whole_ms(waited), backoff_.count());
  if (waiter_) waiter_(BusyWait{db_path_, waited, backoff_});
  // The waiter may have taken a while, so the clock is read again before the sleep is measured.
  auto now = Clock::now();
  if (now >= deadline_) return std::unexpected(store::busy_error(db_path_, start_));
  // With a back-off of 800 ms and 300 ms left, this sleeps 300 ms, and the check after it then
  // reports Busy without another attempt.
  std::this_thread::sleep_for(std::min<Clock::duration>(backoff_, deadline_ - now));
  if (past_deadline()) return std::unexpected(store::busy_error(db_path_, start_));
  backoff_ = next_backoff(backoff_);
  return {};
}

std::expected<void, StoreError> hold_lock(LockFile& lock, BusyWaiter& busy, std::string_view message,
                                          const std::function<bool()>& stop) {
  std::string os_error;
  for (;;) {
    // The attempt comes before any look at the deadline or stop, so a free lock is taken even with
    // a timeout of zero.
    auto attempt = lock.try_lock(os_error);
    if (attempt == LockFile::Attempt::Locked) return {};
    if (attempt == LockFile::Attempt::Failed) {
      return std::unexpected(StoreError::lock_file(fmt::format("{}: {}", display_path(busy.db_path()), os_error)));
    }
    if (stop && stop()) return std::unexpected(StoreError::cancelled());
    if (auto waited = busy.wait(message); !waited) return std::unexpected(std::move(waited.error()));
  }
}

}  // namespace graph
