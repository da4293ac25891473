// Speed of the page store's hot paths: the page checksum, allocation and
// freeing, read-cache hits, and durable commits on a real file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "vorn/db.h"
#include "vorn/tree_store/page_store/buddy_allocator.h"
#include "vorn/tree_store/page_store/xxh3.h"

namespace {

using namespace vorn::tree_store::page_store;
namespace fs = std::filesystem;

// Owns a database file for one benchmark run. The path depends only on the process id, so two
// instances must not be alive at once in a process.
struct TempDatabase {
  TempDatabase() {
    path = fs::temp_directory_path() / ("vorn_bench_" + std::to_string(::getpid()));
    fs::remove(path);
    auto backend = vorn::open_database_file(path);
    mem = *TransactionalMemory::make(std::move(*backend), true, 4096, std::nullopt, 1 << 28, 1 << 26,
                                     false);
    (void)mem->begin_writable();
  }
  ~TempDatabase() {
    // Members are destroyed after this body, so without the reset the file would be removed while
    // mem still held it.
    mem.reset();
    fs::remove(path);
  }
  fs::path path;
  std::shared_ptr<TransactionalMemory> mem;
};

void BM_Hash128Page(benchmark::State& state) {
  std::vector<uint8_t> page(state.range(0), 0x5A);
  // DoNotOptimize keeps the compiler from dropping the unused hash.
  for (auto _ : state) benchmark::DoNotOptimize(hash128_with_seed(page, 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash128Page)->Arg(4096)->Arg(65536);

void BM_BuddyAllocFree(benchmark::State& state) {
  BuddyAllocator a = BuddyAllocator::make(1 << 20, 1 << 20);
  std::vector<uint32_t> held;
  // These 1,000 blocks stay held, so the loop measures a partly filled allocator. Each pass frees
  // what it took, leaving the same state for the next.
  for (int i = 0; i < 1000; ++i) held.push_back(*a.alloc(0));
  for (auto _ : state) {
    uint32_t p = *a.alloc(uint8_t(state.range(0)));
    a.free(p, uint8_t(state.range(0)));
  }
}
BENCHMARK(BM_BuddyAllocFree)->Arg(0)->Arg(3);

void BM_AllocateAndFreePage(benchmark::State& state) {
  TempDatabase db;
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  for (auto _ : state) {
    PageNumber p;
    {
      // The page handle ends with this block and only its number leaves, so the page is no longer
      // held when it is freed.
      auto page = db.mem->allocate(4096, ignore);
      p = page->get_page_number();
    }
    (void)db.mem->free(p, ignore);
  }
}
BENCHMARK(BM_AllocateAndFreePage);

void BM_GetPageCached(benchmark::State& state) {
  TempDatabase db;
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  std::vector<PageNumber> pages;
  for (int i = 0; i < 200; ++i) pages.push_back(db.mem->allocate(4096, ignore)->get_page_number());
  (void)db.mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, true);
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the 200 pages in order: pass 200 is back at index 0.
    auto page = db.mem->get_page(pages[i++ % pages.size()]);
    benchmark::DoNotOptimize(page->memory().data());
  }
}
BENCHMARK(BM_GetPageCached);

void BM_DurableCommit(benchmark::State& state) {
  TempDatabase db;
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  uint64_t id = 1;
  bool two_phase = state.range(0) != 0;
  std::optional<PageNumber> previous;
  for (auto _ : state) {
    BtreeHeader root;
    {
      auto page = db.mem->allocate(4096, ignore);
      // Changes the page before it is hashed, since the root's checksum must cover the final
      // bytes. The cast keeps the low eight bits, so id 257 writes 1 again.
      page->memory_mut()[0] = uint8_t(id);
      root = BtreeHeader{page->get_page_number(), hash128_with_seed(page->memory(), 0), id};
    }
    (void)db.mem->commit(root, std::nullopt, std::nullopt, id++, false, two_phase);
    // The old root is freed only after the commit that replaces it, because until then the last
    // commit still refers to it. The first pass has none to free.
    if (previous) (void)db.mem->free(*previous, ignore);
    previous = root.root;
  }
}
BENCHMARK(BM_DurableCommit)->Arg(0)->Arg(1);

}  // namespace
