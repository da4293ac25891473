// Drives the page store through scripted commits on the crash-simulating
// storage and checks that after a crash at any point the file opens and
// holds the last successful commit, or the one in flight.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "vorn/crash_backend.h"
#include "vorn/tree_store/page_store/page_manager.h"
#include "vorn/tree_store/page_store/xxh3.h"

namespace vorn::tree_store::page_store {
namespace {

using test::CrashDisk;

constexpr uint32_t PAGE = 4096;
constexpr uint64_t SMALL_REGION = 64 * PAGE;

std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> open_store(
    const std::shared_ptr<CrashDisk>& disk) {
  return TransactionalMemory::make(test::crash_backend(disk), true, PAGE, SMALL_REGION, 1 << 22,
                                   1 << 22, false);
}

// One committed state: a root page listing child pages and their
// checksums; every page is new in its commit.
struct State {
  BtreeHeader root;
  std::vector<PageNumber> pages;
  size_t syncs_done = 0;  // syncs completed when the commit returned
};

void fill(PageMut& page, uint64_t seed) {
  auto m = page.memory_mut();
  for (size_t i = 0; i < m.size(); ++i) m[i] = uint8_t((seed * 131 + i * 7) >> 3);
}

State write_state(TransactionalMemory& mem, uint64_t id, std::mt19937& rng) {
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  State s;
  std::vector<std::pair<PageNumber, Checksum>> children;
  int count = 1 + rng() % 4;
  for (int c = 0; c < count; ++c) {
    // Now and then a run of a whole region, so the file grows.
    size_t bytes = rng() % 6 == 0 ? 40 * PAGE : (1 + rng() % 8) * PAGE;
    auto page = mem.allocate(bytes, ignore);
    EXPECT_TRUE(page);
    fill(*page, id * 100 + c);
    children.emplace_back(page->get_page_number(), hash128_with_seed(page->memory(), 0));
    s.pages.push_back(page->get_page_number());
  }
  auto root = mem.allocate(PAGE, ignore);
  EXPECT_TRUE(root);
  auto m = root->memory_mut();
  std::fill(m.begin(), m.end(), 0);
  store_u32_le(m.data(), uint32_t(children.size()));
  for (size_t c = 0; c < children.size(); ++c) {
    children[c].first.to_le_bytes(m.data() + 8 + 24 * c);
    store_u128_le(m.data() + 16 + 24 * c, children[c].second);
  }
  s.pages.push_back(root->get_page_number());
  s.root = BtreeHeader{root->get_page_number(), hash128_with_seed(root->memory(), 0), id};
  return s;
}

// Whether the tree named by root reads back intact, as recovery would check.
bool tree_intact(const TransactionalMemory& mem, const BtreeHeader& root) {
  auto page = mem.get_page(root.root);
  if (!page || hash128_with_seed(page->memory(), 0) != root.checksum) return false;
  auto m = page->memory();
  uint32_t count = load_u32_le(m.data());
  for (uint32_t c = 0; c < count; ++c) {
    auto child = mem.get_page(PageNumber::from_le_bytes(m.data() + 8 + 24 * c));
    if (!child || hash128_with_seed(child->memory(), 0) != load_u128_le(m.data() + 16 + 24 * c)) {
      return false;
    }
  }
  return true;
}

// Repairs the store by marking the pages of the state it holds, then
// commits on top of it and checks the result survives a clean reopen.
void repair_and_continue(std::shared_ptr<TransactionalMemory> mem, const State& held,
                         bool use_secondary, size_t sync) {
  ASSERT_TRUE(mem->needs_repair());
  mem->begin_repair();
  if (use_secondary) mem->repair_primary_corrupted();
  for (PageNumber p : held.pages) ASSERT_TRUE(mem->mark_page_allocated(p)) << "sync " << sync;
  ASSERT_TRUE(mem->end_repair());
  ASSERT_FALSE(mem->needs_recovery());
  ASSERT_TRUE(mem->begin_writable());
  std::mt19937 rng{uint32_t(sync)};
  State next = write_state(*mem, 500, rng);
  ASSERT_TRUE(mem->commit(next.root, std::nullopt, std::nullopt, 500, false, true));
  // Every page of both states is distinct: nothing was handed out twice.
  std::set<PageNumber> all(held.pages.begin(), held.pages.end());
  all.insert(next.pages.begin(), next.pages.end());
  ASSERT_EQ(all.size(), held.pages.size() + next.pages.size());
  if (!held.pages.empty()) {
    ASSERT_TRUE(tree_intact(*mem, held.root));
  }
  ASSERT_TRUE(tree_intact(*mem, next.root));
}

TEST(CrashRecovery, EveryCrashPointKeepsTheLastCommitOrTheOneInFlight) {
  auto disk = std::make_shared<CrashDisk>();
  // VORN_CRASH_SEED picks another script and other crashes (tools/vorn-crash-soak).
  const char* seed_text = std::getenv("VORN_CRASH_SEED");
  uint32_t seed = seed_text ? uint32_t(std::strtoul(seed_text, nullptr, 10)) : 2024;
  std::mt19937 rng(seed);
  std::map<uint64_t, State> states;  // by transaction id; 0 = empty
  size_t base_sync;
  {
    auto mem = open_store(disk);
    ASSERT_TRUE(mem);
    ASSERT_TRUE((*mem)->begin_writable());
    base_sync = disk->sync_points.size();
    states[0].syncs_done = base_sync;
    for (uint64_t id = 1; id <= 14; ++id) {
      // Pages of the state before the last one are no longer reachable.
      if (id >= 3) {
        PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
        for (PageNumber p : states[id - 2].pages) ASSERT_TRUE((*mem)->free(p, ignore));
      }
      State s = write_state(**mem, id, rng);
      bool two_phase = id % 3 != 0;
      ASSERT_TRUE((*mem)->commit(s.root, std::nullopt, std::nullopt, id, id % 2 == 0, two_phase));
      s.syncs_done = disk->sync_points.size();
      states[id] = s;
    }
  }
  // The script both shrank and grew the file.
  std::set<uint64_t> lengths;
  for (size_t i = disk->pending_range(base_sync).first; i < disk->log.size(); ++i) {
    if (!disk->log[i].is_write) lengths.insert(disk->log[i].offset);
  }
  ASSERT_GE(lengths.size(), 3u);

  const std::vector<uint8_t> base = disk->image_at_sync(base_sync);
  std::mt19937 crash_rng(seed + 1);
  int checked = 0;
  for (size_t sync = base_sync; sync <= disk->sync_points.size(); ++sync) {
    uint64_t last = 0;
    for (const auto& [id, s] : states) {
      if (s.syncs_done <= sync) last = id;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      double keep = attempt == 0 ? 1.0 : 0.5;
      auto image = disk->image_after_crash(base, base_sync, sync, crash_rng, keep, attempt == 2);
      auto mem = open_store(CrashDisk::from_image(std::move(image)));
      ASSERT_TRUE(mem) << "sync " << sync << ": " << mem.error().text();
      // Only the orderly close at the end of the script marks the file clean.
      if (sync < states.rbegin()->second.syncs_done) {
        ASSERT_TRUE((*mem)->needs_recovery()) << "sync " << sync;
      }
      // Recovery keeps the chosen slot when its tree is intact; a one-phase
      // commit may have left a slot whose pages never arrived, and then
      // the other slot is used.
      DatabaseHeader h = (*mem)->header_copy();
      std::optional<BtreeHeader> root = h.primary().data_root;
      uint64_t id = h.primary().transaction_id;
      bool use_secondary = false;
      if (root && !tree_intact(**mem, *root)) {
        ASSERT_FALSE(h.two_phase_commit) << "sync " << sync;
        use_secondary = true;
        root = h.secondary().data_root;
        id = h.secondary().transaction_id;
        ASSERT_TRUE(!root || tree_intact(**mem, *root)) << "sync " << sync;
      }
      ASSERT_TRUE(id == last || id == last + 1) << "sync " << sync << " found " << id << " last " << last;
      ASSERT_TRUE(states.contains(id));
      if (id == 0) {
        EXPECT_FALSE(root);
      } else {
        ASSERT_TRUE(root);
        EXPECT_EQ(*root, states[id].root);
      }
      ++checked;
      if (attempt == 1 && (*mem)->needs_recovery()) {
        ASSERT_NO_FATAL_FAILURE(repair_and_continue(*mem, states[id], use_secondary, sync));
      }
    }
  }
  EXPECT_GT(checked, 40);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
