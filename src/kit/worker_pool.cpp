#include "kit/worker_pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

namespace kit {

namespace {

// Has every worker of the pool take a task at once, so that the thread
// library starts them all now: each of `width` tasks waits (a second at
// most) until as many threads hold one, the calling thread among them.
// Returns how many
// threads held one, the calling thread's included: the workers that did
// are started and kept for the life of the process; a worker the library
// had not started by then is left unstarted. A failure to start one from
// this thread comes out here, where it is let go: the work then runs on the
// threads there are.
unsigned start_every_pool_worker(tbb::task_arena& arena, unsigned width) {
  if (width <= 1) return 1;
  std::atomic<unsigned> holding{0};
  std::mutex held_mutex;
  std::vector<std::thread::id> held;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  try {
    held.reserve(width);
    arena.execute([&] {
      tbb::parallel_for(
          0u, width, 1u,
          [&](unsigned) {
            {
              const std::lock_guard lock(held_mutex);
              if (std::find(held.begin(), held.end(), std::this_thread::get_id()) == held.end()) {
                held.push_back(std::this_thread::get_id());
              }
            }
            holding.fetch_add(1, std::memory_order_relaxed);
            while (holding.load(std::memory_order_relaxed) < width && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::yield();
            }
          },
          tbb::simple_partitioner());
    });
  } catch (const std::exception&) {
  }
  const std::lock_guard lock(held_mutex);
  return std::max(1u, static_cast<unsigned>(held.size()));
}

// The threads of this process the system counts now (its tasks).
std::size_t pool_task_count() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The address space this process takes now, in bytes (0 when unknown).
std::size_t pool_address_space_used() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:"))
      return static_cast<std::size_t>(std::strtoull(line.c_str() + 7, nullptr, 10)) << 10;
  }
  return 0;
}

// The workers a limit on the address space leaves room for, up to
// `wanted`. A worker takes about 40 MB of it (its stack and its room in
// the memory allocators: 33 MB measured), and the workers take at most a
// quarter of what is left: what runs short is then the work's own memory,
// which fails a step, not a worker's start, which ends the process.
std::size_t workers_the_address_space_allows(std::size_t wanted) {
  struct rlimit space {};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t limit = static_cast<std::size_t>(space.rlim_cur);
  const std::size_t used = pool_address_space_used();
  if (used >= limit) return 0;
  constexpr std::size_t kPerWorker = std::size_t{40} << 20;
  return std::min(wanted, (limit - used) / 4 / kPerWorker);
}

// Whether the system may refuse this process a thread before it has as
// many as processors: a limit on the processes (and threads) of its user,
// which binds any user but root, or a limit on its address space (each
// thread takes a stack).
bool pool_threads_may_be_refused() {
  struct rlimit processes {
  }, space{};
  const bool nproc = ::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY;
  const bool as = ::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
  return (nproc && ::getuid() != 0) || as;
}

// How many threads besides this one the process can have at once, up to
// `wanted`: they are started, each waiting until the last is, then ended,
// and the call returns once the system no longer counts them (it lets go
// of a thread against the limit a little after the thread has ended). Each
// takes what a worker takes: a stack and the memory allocator's room of a
// thread (both kept for the threads that come after).
std::size_t startable_pool_threads(std::size_t wanted) {
  if (wanted == 0 || !pool_threads_may_be_refused()) return wanted;
  const std::size_t before = pool_task_count();
  std::atomic<bool> release{false};
  std::size_t started = 0;
  {
    std::vector<std::thread> probes;
    try {
      probes.reserve(wanted);
      for (; started < wanted; ++started) {
        probes.emplace_back([&release] {
          void* volatile block = std::malloc(64);
          std::free(block);
          while (!release.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
      }
    } catch (const std::exception&) {
    }
    release.store(true, std::memory_order_release);
    for (std::thread& probe : probes) probe.join();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (pool_task_count() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return started;
}

// The slots of the pool's arena kept for threads of the program's own: a
// thread that finds none free hands its call to a worker and waits, and
// when the pool has no worker the library would start one for it.
constexpr int kOwnThreadSlots = 16;

struct WorkerPool {
  tbb::task_arena* arena = nullptr;
  unsigned width = 1;
  // The library's scheduler, kept from before the arena is first used:
  // what end_worker_pool ends the workers by.
  tbb::task_scheduler_handle* scheduler = nullptr;
  // The process that made the pool: a child forked since has none of its
  // workers.
  pid_t maker = 0;
};

// The pool once made, for end_worker_pool (which never makes it).
std::atomic<const WorkerPool*> g_made{nullptr};

// An arena with a slot for each of `width - 1` workers and the slots kept
// for the program's own threads.
void lay_out_pool_arena(tbb::task_arena& arena, unsigned width) {
  arena.initialize(static_cast<int>(width - 1) + kOwnThreadSlots, kOwnThreadSlots);
}

WorkerPool make_pool() {
  // The pool is made no wider than the threads the system gives now,
  // before any other is started, and than the memory leaves room for.
  const unsigned processors = usable_cpu_count();
  const auto wanted =
      static_cast<unsigned>(1 + startable_pool_threads(workers_the_address_space_allows(processors - 1)));
  // The library's global limit is set before the arena asks for a worker
  // and never lifted (its going at the end of the process would let the
  // library start the workers it held back, there and then).
  [[maybe_unused]] static tbb::global_control* const limit =
      new tbb::global_control(tbb::global_control::max_allowed_parallelism, wanted);
  static tbb::task_scheduler_handle scheduler{tbb::attach{}};
  static tbb::task_arena made;
  lay_out_pool_arena(made, wanted);
  const unsigned width = start_every_pool_worker(made, wanted);
  if (width < wanted) {
    // Some workers were not started in time: the limit comes down to the
    // threads there are (the lower of two limits holds), so that the
    // library never starts the others later, when the room for them may
    // be gone, and the arena asks for no more.
    [[maybe_unused]] static tbb::global_control* const lower =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, width);
    made.terminate();
    lay_out_pool_arena(made, width);
  }
  return {&made, width, &scheduler, ::getpid()};
}

const WorkerPool& the_pool() {
  static const WorkerPool pool = make_pool();
  [[maybe_unused]] static const bool published = (g_made.store(&pool, std::memory_order_release), true);
  return pool;
}

}  // namespace

unsigned usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

tbb::task_arena& worker_arena() { return *the_pool().arena; }

unsigned worker_pool_width() { return the_pool().width; }

void start_worker_pool() {
  try {
    (void)the_pool();
  } catch (const std::exception&) {
  }
}

bool end_worker_pool() {
  const WorkerPool* pool = g_made.load(std::memory_order_acquire);
  if (pool == nullptr) return true;
  if (pool->maker != ::getpid() || !*pool->scheduler) return false;
  // The arena goes first: while it is there the library keeps its workers.
  // The library then ends them and waits for each, unless a thread of the
  // program's own still works in it, which it reports at once instead.
  pool->arena->terminate();
  return tbb::finalize(*pool->scheduler, std::nothrow);
}

namespace worker_pool_detail {

bool working_in_the_pool() {
  // The pool's arena is the only one with workers, which never take its
  // first slot (kept for threads of the program's own, as the first slot
  // of the arena a thread of the program's own has outside any is); such a
  // thread in that first slot of the pool's arena joins it again, which
  // costs nothing.
  return depth > 0 || tbb::this_task_arena::current_thread_index() > 0;
}

}  // namespace worker_pool_detail

}  // namespace kit
