// The process's worker pool: the threads the thread library (oneTBB) runs
// parallel work on, and the one task arena all of that work runs in.
//
// The library starts a worker from a thread of its own and ends the process
// when the system refuses it one (a limit on the processes of the user, a
// control group's limit on tasks, the memory for a stack). So the workers
// are all started when the pool is made, early, while the process is small,
// and the library's global limit (tbb::global_control's
// max_allowed_parallelism) is set, always, to the threads the pool then
// holds. That limit alone does not hold the library to those threads:
// arenas that ask for workers side by side (another arena, or the arena of
// its own a thread gets when it runs a parallel algorithm outside any)
// let it start more than the limit, one at a time, and keep them. So every
// parallel algorithm and task group of the program runs in the pool's arena,
// through the functions below, and no other arena is made.
//
// The workers are ended and waited for at the end of the process
// (end_worker_pool, the last thing main does), so that none is left running
// through the process's end, when the leak check of a sanitized build looks
// at what each thread holds.
//
// Thread rules: worker_arena, worker_pool_width and start_worker_pool may be
// called from any thread (the pool is made once); end_worker_pool by main
// alone, once no other thread of the program's own uses the pool.
// in_worker_pool, on_worker_pool and the algorithms run their work on the
// calling thread (which joins the arena for the call) and on the pool's
// workers, and return once it is done; the work's parallel bodies must
// share nothing unguarded. A WorkerTaskGroup is run and waited for by one
// thread at a time.
#pragma once

#include <cstddef>
#include <utility>

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace kit {

// The number of processors this process may run on.
unsigned usable_cpu_count();

// The pool's arena: a slot for each of the pool's workers, as many as the
// processors this process may run on (less the calling thread's), no more
// than the threads the system let it start when it was made (under a limit
// on the processes of its user, on its memory or in its control group),
// and slots kept for threads of the program's own besides, so that a
// thread joining it never has to hand its call to a worker.
tbb::task_arena& worker_arena();

// The threads the pool runs its work on, the calling thread's included: 1
// when it has no worker.
unsigned worker_pool_width();

// Makes the pool and starts all its threads, as its first use would. A
// process calls it early, before it grows. A failure to make it is left to
// its first use, where it is that command's.
void start_worker_pool();

// Ends the pool, once the program is done with it: its arena is let go and
// the library's workers are ended, the call returning once they all are.
// True when no worker is left (or the pool was never made); false, ending
// none, when a thread of the program's own still works in the library (or
// the calling process is not the one that made the pool, a child forked
// since): its workers are then left to the end of the process. Never waits
// for a thread of the program's own, never throws. The pool is not used
// after it (a use would start the library's workers again).
bool end_worker_pool();

namespace worker_pool_detail {
// How many calls of in_worker_pool or on_worker_pool the calling thread is
// inside.
inline thread_local int depth = 0;
// Whether the calling thread works in the pool's arena now: one of its
// workers, or a thread of the program's own that joined it.
bool working_in_the_pool();
// Counts the calling thread in the pool for its life.
struct InPool {
  InPool() { ++depth; }
  ~InPool() { --depth; }
  InPool(const InPool&) = delete;
  InPool& operator=(const InPool&) = delete;
};
}  // namespace worker_pool_detail

// Runs `work` in the pool's arena: where the calling thread is, when it
// works there already; else the calling thread joins the arena for the
// call. While it waits there it helps with whatever the arena holds.
// Returns what `work` returns; what it throws comes out.
template <typename Work>
decltype(auto) in_worker_pool(Work&& work) {
  if (worker_pool_detail::working_in_the_pool()) return std::forward<Work>(work)();
  return worker_arena().execute([&]() -> decltype(auto) {
    const worker_pool_detail::InPool inside;
    return std::forward<Work>(work)();
  });
}

// The same, but a thread that joins the arena for the call is isolated
// there: while it waits, it runs only the work it brought (and what that
// work starts), never another thread's, however long. Every task group run
// within `work` must be waited for within it.
template <typename Work>
decltype(auto) on_worker_pool(Work&& work) {
  if (worker_pool_detail::working_in_the_pool()) return std::forward<Work>(work)();
  return worker_arena().execute([&]() -> decltype(auto) {
    const worker_pool_detail::InPool inside;
    return tbb::this_task_arena::isolate(std::forward<Work>(work));
  });
}

// The library's parallel algorithms, run on the pool as on_worker_pool runs
// work; they take what tbb::parallel_for, tbb::parallel_sort and
// tbb::parallel_reduce take.
template <typename... Args>
void parallel_for(Args&&... args) {
  on_worker_pool([&] { tbb::parallel_for(std::forward<Args>(args)...); });
}
template <typename... Args>
void parallel_sort(Args&&... args) {
  on_worker_pool([&] { tbb::parallel_sort(std::forward<Args>(args)...); });
}
template <typename... Args>
auto parallel_reduce(Args&&... args) {
  return on_worker_pool([&] { return tbb::parallel_reduce(std::forward<Args>(args)...); });
}

// Tasks run on the pool beside the thread that runs them, waited for
// however that thread leaves (the destructor waits). Each call joins the
// pool's arena as in_worker_pool does: a task the pool's workers have not
// taken up by the time it is waited for runs on the waiting thread.
class WorkerTaskGroup {
 public:
  WorkerTaskGroup() = default;
  WorkerTaskGroup(const WorkerTaskGroup&) = delete;
  WorkerTaskGroup& operator=(const WorkerTaskGroup&) = delete;
  ~WorkerTaskGroup() { wait(); }

  template <typename Task>
  void run(Task&& task) {
    in_worker_pool([&] { tasks_.run(std::forward<Task>(task)); });
  }
  void wait() {
    in_worker_pool([&] { tasks_.wait(); });
  }

 private:
  tbb::task_group tasks_;
};

}  // namespace kit
