// Speed of the B-tree over the real page store on a file: inserts in random
// and ascending key order inside one write transaction, point lookups and a
// full walk through a reader's view of the committed tree, and first-entry
// pops.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vorn/db.h"
#include "vorn/tree_store/btree.h"
#include "vorn/tree_store/transactional_pages.h"

namespace {

using namespace vorn::tree_store;
namespace fs = std::filesystem;

// Number of records in each tree; the item rates below are scaled by it.
constexpr int kEntries = 100000;

// A tree on its own temporary file with one write transaction already begun. Inserts go straight
// to tree, and commit() ends the transaction.
struct BenchTree {
  BenchTree() {
    path = fs::temp_directory_path() / ("vorn_btree_bench_" + std::to_string(::getpid()));
    // A file left behind under the same process id would otherwise be opened with its old
    // contents.
    fs::remove(path);
    auto backend = vorn::open_database_file(path);
    mem = *page_store::TransactionalMemory::make(std::move(*backend), true, 4096, std::nullopt,
                                                 1 << 28, 1 << 26, false);
    (void)mem->begin_writable();
    pages = std::make_shared<TransactionalPages>(mem, std::make_shared<AllocatedPages>());
    tree.emplace(std::nullopt, pages, std::make_shared<FreedPages>(),
                 std::make_shared<WriteFailure>(), TreeTypes::of(vorn::kStrType,
                                                                 vorn::kBytesType.as_value()));
  }
  // Released from user to used: the tree holds the pages and the pages hold mem, so mem lets go of
  // the file before it is removed.
  ~BenchTree() {
    tree.reset();
    pages.reset();
    mem.reset();
    fs::remove(path);
  }
  // The checksums come first because finalizing them yields the root that the commit records.
  void commit() {
    auto root = *tree->finalize_dirty_checksums();
    (void)mem->commit(root, std::nullopt, std::nullopt, 2, false, false);
  }

  fs::path path;
  std::shared_ptr<page_store::TransactionalMemory> mem;
  std::shared_ptr<PageStore> pages;
  std::optional<BtreeMut> tree;
};

// Every number has seven digits, node/1000000 to node/1099999, so text order equals numeric order
// and the unshuffled list is ascending. The fixed seed 7 repeats the same shuffle on each run.
std::vector<std::string> keys(bool random) {
  std::vector<std::string> out;
  for (int i = 0; i < kEntries; ++i) out.push_back("node/" + std::to_string(1000000 + i));
  if (random) std::shuffle(out.begin(), out.end(), std::mt19937(7));
  return out;
}

const std::string kValue(100, 'v');

void BM_BtreeInsert(benchmark::State& state) {
  auto order = keys(state.range(0) == 1);
  std::unique_ptr<BenchTree> db;
  for (auto _ : state) {
    state.PauseTiming();
    // The old tree must go before the new one is made, since both use the same path: assigning
    // directly would build the new file first and then let the old destructor remove it.
    db.reset();
    db = std::make_unique<BenchTree>();
    state.ResumeTiming();
    for (auto& key : order) (void)db->tree->insert(vorn::as_bytes(key), vorn::as_bytes(kValue));
    // The commit is inside the timed part, so the rate covers inserts plus one commit.
    db->commit();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kEntries);
}
BENCHMARK(BM_BtreeInsert)->Arg(0)->Arg(1)->ArgName("random")->Unit(benchmark::kMillisecond);

// Argument 0 times single lookups, 1 times whole walks. The tree is filled and committed once, and
// both cases only read it.
void BM_BtreeGetAndWalk(benchmark::State& state) {
  BenchTree db;
  auto order = keys(true);
  for (auto& key : order) (void)db.tree->insert(vorn::as_bytes(key), vorn::as_bytes(kValue));
  db.commit();
  auto reader = *Btree::make(db.tree->get_root(), db.pages, TreeTypes::of(vorn::kStrType,
                                                                           vorn::kBytesType.as_value()));
  size_t i = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      // Cycles through the shuffled keys: lookup 100,001 starts again at order[0].
      benchmark::DoNotOptimize(reader.get(vorn::as_bytes(order[i++ % order.size()])));
    } else {
      auto iter = *reader.range(KeyRange::all());
      while (auto item = iter.next()) benchmark::DoNotOptimize(item);
    }
  }
  // A lookup handles one entry and a walk 100,000, so both cases report a rate per entry.
  state.SetItemsProcessed(int64_t(state.iterations()) * (state.range(0) == 0 ? 1 : kEntries));
}
BENCHMARK(BM_BtreeGetAndWalk)->Arg(0)->Arg(1)->ArgName("walk");

// Each iteration empties the tree, so it is rebuilt with the clock stopped. The pops are timed
// without a commit after them.
void BM_BtreePopFirst(benchmark::State& state) {
  auto order = keys(false);
  std::unique_ptr<BenchTree> db;
  for (auto _ : state) {
    state.PauseTiming();
    db.reset();
    db = std::make_unique<BenchTree>();
    for (auto& key : order) (void)db->tree->insert(vorn::as_bytes(key), vorn::as_bytes(kValue));
    db->commit();
    state.ResumeTiming();
    while (auto first = *db->tree->pop_first()) benchmark::DoNotOptimize(first);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kEntries);
}
BENCHMARK(BM_BtreePopFirst)->Unit(benchmark::kMillisecond);

}  // namespace
