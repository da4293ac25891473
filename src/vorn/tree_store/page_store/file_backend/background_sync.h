// BackgroundSync: one helper thread that makes a file's written bytes
// durable ahead of time, so that the sync a durable commit waits for finds
// little left to do (on a journalling file system most of that wait is the
// journal commit of the blocks allocated since the last sync, which grows
// with everything written since).
//
// A hint asks for one run of the sync function; hints that arrive while it
// runs ask for one more. The owner's own sync goes through begin_sync and
// end_sync: begin_sync waits for a run in progress, holds new runs back
// until end_sync, and returns the failure of any earlier run. A background
// run can take a write-back failure that the system then reports to no
// later sync of the same open file, so that failure is kept and reported
// by every begin_sync from then on: no failure is ever lost.
//
// Threads: hint, begin_sync and end_sync may be called from any thread; the
// helper starts at the first hint and is stopped and joined by the
// destructor, which waits for a run in progress.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "kit/mutex.h"

namespace vorn::tree_store::page_store::file_backend {

class BackgroundSync {
 public:
  // `sync` makes the file's written bytes durable: 0, or the errno of the
  // failure.
  explicit BackgroundSync(std::function<int()> sync) : sync_(std::move(sync)) {}
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  void hint();
  // 0, or the errno of a failed background run.
  int begin_sync();
  void end_sync();
  // Runs finished so far (for tests).
  unsigned runs() const;
  // For tests: the begin_sync calls that found a run under way and waited
  // for it, and the times the helper found a hint it held back because the
  // owner's sync was under way.
  unsigned owner_waits() const;
  unsigned held_back() const;

 private:
  void loop();

  std::function<int()> sync_;
  mutable kit::Mutex mutex_;
  kit::CondVar wake_;
  bool pending_ VD_GUARDED_BY(mutex_) = false;
  bool running_ VD_GUARDED_BY(mutex_) = false;
  bool held_ VD_GUARDED_BY(mutex_) = false;  // the owner's own sync is under way
  bool stop_ VD_GUARDED_BY(mutex_) = false;
  int failure_ VD_GUARDED_BY(mutex_) = 0;
  unsigned runs_ VD_GUARDED_BY(mutex_) = 0;
  unsigned owner_waits_ VD_GUARDED_BY(mutex_) = 0;
  unsigned held_back_ VD_GUARDED_BY(mutex_) = 0;
  std::thread thread_;
};

}  // namespace vorn::tree_store::page_store::file_backend
