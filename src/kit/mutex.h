// Locks the thread-safety analysis can see: Mutex and SharedMutex wrap the
// standard ones and are marked as capabilities, so that members declared
// VD_GUARDED_BY(a Mutex) are checked by clang's -Wthread-safety. The lock
// sites stay the standard ones: std::lock_guard, std::unique_lock and
// std::shared_lock are specialised below for these two types and marked as
// scoped locks, so `std::lock_guard lock(mutex_);` is checked as written.
// CondVar waits on a std::unique_lock<Mutex> as std::condition_variable
// waits on a std::unique_lock<std::mutex>. Costs nothing over the standard
// types: every call is the standard one, inline.
//
// Thread rules: those of std::mutex, std::shared_mutex and
// std::condition_variable.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "kit/thread_annotations.h"

namespace kit {

class VD_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VD_ACQUIRE() { mutex_.lock(); }
  void unlock() VD_RELEASE() { mutex_.unlock(); }
  bool try_lock() VD_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // The standard mutex, for std::unique_lock<Mutex> and CondVar.
  std::mutex& native() VD_RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

class VD_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VD_ACQUIRE() { mutex_.lock(); }
  void unlock() VD_RELEASE() { mutex_.unlock(); }
  void lock_shared() VD_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() VD_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  std::shared_mutex mutex_;
};

}  // namespace kit

// The standard scoped locks over these types, marked as scoped locks.
// Only what the engine uses is provided.
template <>
class VD_SCOPED_CAPABILITY std::lock_guard<kit::Mutex> {
 public:
  explicit lock_guard(kit::Mutex& mutex) VD_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~lock_guard() VD_RELEASE() { mutex_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  kit::Mutex& mutex_;
};

template <>
class VD_SCOPED_CAPABILITY std::unique_lock<kit::Mutex> {
 public:
  explicit unique_lock(kit::Mutex& mutex) VD_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~unique_lock() VD_RELEASE() {}
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;

  void lock() VD_ACQUIRE() { lock_.lock(); }
  void unlock() VD_RELEASE() { lock_.unlock(); }
  bool owns_lock() const { return lock_.owns_lock(); }

  // The standard lock over the standard mutex, for CondVar.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

template <>
class VD_SCOPED_CAPABILITY std::lock_guard<kit::SharedMutex> {
 public:
  explicit lock_guard(kit::SharedMutex& mutex) VD_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~lock_guard() VD_RELEASE() { mutex_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  kit::SharedMutex& mutex_;
};

template <>
class VD_SCOPED_CAPABILITY std::unique_lock<kit::SharedMutex> {
 public:
  explicit unique_lock(kit::SharedMutex& mutex) VD_ACQUIRE(mutex) : mutex_(&mutex) { mutex_->lock(); }
  ~unique_lock() VD_RELEASE() {
    if (owns_) mutex_->unlock();
  }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;

  void lock() VD_ACQUIRE() {
    mutex_->lock();
    owns_ = true;
  }
  void unlock() VD_RELEASE() {
    mutex_->unlock();
    owns_ = false;
  }
  bool owns_lock() const { return owns_; }

 private:
  kit::SharedMutex* mutex_;
  bool owns_ = true;
};

template <>
class VD_SCOPED_CAPABILITY std::shared_lock<kit::SharedMutex> {
 public:
  explicit shared_lock(kit::SharedMutex& mutex) VD_ACQUIRE_SHARED(mutex) : mutex_(&mutex) { mutex_->lock_shared(); }
  ~shared_lock() VD_RELEASE_GENERIC() {
    if (owns_) mutex_->unlock_shared();
  }
  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;

  void lock() VD_ACQUIRE_SHARED() {
    mutex_->lock_shared();
    owns_ = true;
  }
  void unlock() VD_RELEASE_SHARED() {
    mutex_->unlock_shared();
    owns_ = false;
  }
  bool owns_lock() const { return owns_; }

 private:
  kit::SharedMutex* mutex_;
  bool owns_ = true;
};

namespace kit {

// A condition variable for std::unique_lock<Mutex>.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }
  void wait(std::unique_lock<Mutex>& lock) { cv_.wait(lock.native()); }
  // A predicate that reads guarded members says so: `[this]()
  // VD_REQUIRES(mutex_) { ... }`; it runs with the lock held.
  template <class Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    cv_.wait(lock.native(), std::move(ready));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace kit
