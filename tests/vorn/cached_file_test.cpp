#include "vorn/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "vorn/tree_store/page_store/lru_cache.h"
#include "vorn/crash_backend.h"

namespace vorn::tree_store::page_store {
namespace {

using test::CrashDisk;

constexpr uint64_t PAGE = 512;

std::shared_ptr<CrashDisk> disk_of_pages(int pages) {
  std::vector<uint8_t> image(PAGE * pages);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i / PAGE + 1);
  return CrashDisk::from_image(std::move(image));
}

TEST(LRUCache, SecondChanceEviction) {
  LRUCache<int> cache;
  cache.insert(1, 10);
  cache.insert(2, 20);
  cache.insert(3, 30);
  ASSERT_NE(cache.get(1), nullptr);
  auto evicted = cache.pop_lowest_priority();
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->first, 2u);
  // Key 1 went behind key 3 with its flag cleared.
  EXPECT_EQ(cache.pop_lowest_priority()->first, 3u);
  EXPECT_EQ(cache.pop_lowest_priority()->first, 1u);
  EXPECT_FALSE(cache.pop_lowest_priority());
  EXPECT_EQ(cache.insert(5, 1), std::nullopt);
  EXPECT_EQ(cache.insert(5, 2), 1);
  EXPECT_EQ(cache.remove(5), 2);
}

// Removals shift later entries of a probe run back; every key must stay
// reachable through any mix of inserts, removals, evictions and growth.
TEST(LRUCache, AgreesWithAMapThroughRandomChanges) {
  LRUCache<int> cache;
  std::map<uint64_t, int> model;
  std::mt19937_64 random(7);
  for (int step = 0; step < 20000; ++step) {
    uint64_t key = (random() % 300) * 4096;
    switch (random() % 4) {
      case 0:
      case 1: {
        int value = int(random() % 1000);
        auto replaced = cache.insert(key, value);
        auto it = model.find(key);
        EXPECT_EQ(replaced, it == model.end() ? std::nullopt : std::optional<int>(it->second));
        model[key] = value;
        break;
      }
      case 2: {
        auto removed = cache.remove(key);
        auto it = model.find(key);
        EXPECT_EQ(removed, it == model.end() ? std::nullopt : std::optional<int>(it->second));
        if (it != model.end()) model.erase(it);
        break;
      }
      case 3:
        if (auto popped = cache.pop_lowest_priority()) {
          ASSERT_EQ(model.at(popped->first), popped->second);
          model.erase(popped->first);
        } else {
          ASSERT_TRUE(model.empty());
        }
        break;
    }
    ASSERT_EQ(cache.size(), model.size());
  }
  for (auto& [key, value] : model) ASSERT_EQ(*cache.get(key), value);
  size_t visited = 0;
  cache.for_each([&](uint64_t key, int& value) {
    EXPECT_EQ(model.at(key), value);
    ++visited;
  });
  EXPECT_EQ(visited, model.size());
}

// A cleared cache keeps its table while the fills stay large and gives it
// back after a run of small ones; either way nothing of an earlier fill
// may be found again and new entries must be reachable.
TEST(LRUCache, ClearedThroughLargeAndSmallFills) {
  LRUCache<int> cache;
  for (int round = 0; round < 30; ++round) {
    const uint64_t count = round < 3 ? 5000 : 3;
    for (uint64_t k = 0; k < count; ++k) cache.insert((k + round) * 4096, int(k + round));
    ASSERT_EQ(cache.size(), count);
    for (uint64_t k = 0; k < count; ++k) ASSERT_EQ(*cache.get((k + round) * 4096), int(k + round));
    ASSERT_TRUE(cache.remove(round * 4096));
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cache.get((round + 1) * 4096), nullptr);
    EXPECT_FALSE(cache.pop_lowest_priority());
    int visited = 0;
    cache.for_each([&](uint64_t, int&) { ++visited; });
    EXPECT_EQ(visited, 0);
  }
}

TEST(PagedCachedFile, ReadsAreCachedAndBudgeted) {
  auto disk = disk_of_pages(4);
  PagedCachedFile file(test::crash_backend(disk), PAGE, 1 << 20, 1 << 20);
  auto first = file.read(PAGE, PAGE, false);
  auto second = file.read(PAGE, PAGE, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(disk->reads, 1);
  EXPECT_EQ((**first)[0], 2);
  EXPECT_EQ(file.read_cache_used(), PAGE);
  file.invalidate_cache_all();
  EXPECT_EQ(file.read_cache_used(), 0u);

  PagedCachedFile no_cache(test::crash_backend(disk), PAGE, 0, 1 << 20);
  ASSERT_TRUE(no_cache.read(0, PAGE, false));
  ASSERT_TRUE(no_cache.read(0, PAGE, false));
  EXPECT_EQ(no_cache.read_cache_used(), 0u);
  EXPECT_EQ(disk->reads, 3);
}

// A walk over the whole file reads each page once: a miss is not kept (so
// the walk evicts nothing readers use), a cached page is still shared.
TEST(PagedCachedFile, ReadOnceUsesButDoesNotFillTheReadCache) {
  auto disk = disk_of_pages(4);
  PagedCachedFile file(test::crash_backend(disk), PAGE, 1 << 20, 1 << 20);
  auto missed = file.read_once(2 * PAGE, PAGE);
  ASSERT_TRUE(missed);
  EXPECT_EQ((**missed)[0], 3);
  EXPECT_EQ(file.read_cache_used(), 0u);
  auto cached = file.read(PAGE, PAGE, false);
  auto hit = file.read_once(PAGE, PAGE);
  ASSERT_TRUE(cached && hit);
  EXPECT_EQ(cached->get(), hit->get());
  EXPECT_EQ(disk->reads, 2);
}

TEST(PagedCachedFile, WritesGoThroughTheWriteBuffer) {
  auto disk = disk_of_pages(4);
  PagedCachedFile file(test::crash_backend(disk), PAGE, 1 << 20, 1 << 20);
  ASSERT_TRUE(file.read(0, PAGE, false));
  int reads = disk->reads;
  {
    auto page = file.write(0, PAGE, false);  // cached: no file read
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mem()[0], 1);
    page->mem_mut()[0] = 0xAA;
  }
  EXPECT_EQ(disk->reads, reads);
  EXPECT_EQ(file.read_cache_used(), 0u);
  {
    auto fresh = file.write(2 * PAGE, PAGE, true);  // overwrite: zeros, no read
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->mem()[0], 0);
    fresh->mem_mut()[1] = 0xBB;
  }
  EXPECT_EQ(disk->reads, reads);
  EXPECT_EQ((*file.read(0, PAGE, false))->at(0), 0xAA);
  EXPECT_EQ(disk->bytes[0], 1);  // not yet written
  {
    auto cancelled = file.write(3 * PAGE, PAGE, true);
    ASSERT_TRUE(cancelled);
    cancelled->mem_mut()[0] = 0xCC;
  }
  file.cancel_pending_write(3 * PAGE);
  file.cancel_pending_write(PAGE);  // not buffered: nothing happens
  ASSERT_TRUE(file.flush_write_buffer());
  EXPECT_EQ(disk->bytes[0], 0xAA);
  EXPECT_EQ(disk->bytes[2 * PAGE + 1], 0xBB);
  EXPECT_EQ(disk->bytes[3 * PAGE], 4);
  EXPECT_EQ(file.write_buffer_used(), 0u);
  reads = disk->reads;
  EXPECT_EQ((*file.read(0, PAGE, false))->at(0), 0xAA);  // now a read-cache hit
  EXPECT_EQ(disk->reads, reads);
}

// The write-out hint after a commit that is not synchronised is given once
// enough bytes went to the file since the last hint or sync, counting the
// pages a full write buffer spilled early.
TEST(PagedCachedFile, WriteOutHintFollowsTheBytesWrittenSinceTheLastHintOrSync) {
  constexpr uint64_t BIG = 1 << 20;
  static_assert(WRITEBACK_HINT_BYTES == 4 * BIG);
  auto disk = CrashDisk::from_image({});
  PagedCachedFile file(test::crash_backend(disk), BIG, 0, 2 * BIG);
  auto write_pages = [&](uint64_t first, int count) {
    for (int i = 0; i < count; ++i) {
      auto page = file.write((first + i) * BIG, BIG, true);
      ASSERT_TRUE(page);
      page->mem_mut()[0] = uint8_t(i);
    }
  };
  write_pages(0, 3);  // one page spilled by the 2-page budget, two at the flush
  ASSERT_TRUE(file.flush_write_buffer());
  file.start_writeback();
  EXPECT_EQ(disk->writeback_hints, 0);
  write_pages(3, 1);
  ASSERT_TRUE(file.flush_write_buffer());
  file.start_writeback();
  EXPECT_EQ(disk->writeback_hints, 1);
  file.start_writeback();  // nothing written since
  EXPECT_EQ(disk->writeback_hints, 1);
  write_pages(4, 4);
  ASSERT_TRUE(file.flush(false));
  file.start_writeback();  // the sync wrote it all
  EXPECT_EQ(disk->writeback_hints, 1);
  EXPECT_EQ(disk->syncs, 1);
}

// Settled pages (here: a first byte of 1) go to the file before the flush
// once enough are buffered, each once: the flush skips them unless they
// were taken for writing again. The super-header, unsettled pages and the
// most recent ones wait for the flush; reads find the pages written ahead
// in the buffer.
TEST(PagedCachedFile, SettledPagesAreWrittenAheadOnce) {
  auto disk = disk_of_pages(16);
  // A batch of one page, two kept back.
  PagedCachedFile file(test::crash_backend(disk), PAGE, 1 << 20, EARLY_WRITE_BATCH_SHARE * PAGE);
  file.set_settled_filter([](std::span<const uint8_t> page) { return page[0] == 1; });
  auto pages_written = [&] {
    std::map<uint64_t, int> count;
    for (const CrashDisk::Op& op : disk->log) {
      for (uint64_t at = 0; op.is_write && at < op.data.size(); at += PAGE) ++count[(op.offset + at) / PAGE];
    }
    return count;
  };
  constexpr int kPages = 12;
  for (int i = 0; i < kPages; ++i) {
    auto page = file.write(i * PAGE, PAGE, true);
    ASSERT_TRUE(page);
    page->mem_mut()[0] = i % 4 == 3 ? 2 : 1;  // every fourth unsettled
    page->mem_mut()[1] = uint8_t(0xA0 + i);
  }
  auto early = pages_written();
  EXPECT_GE(early.size(), 6u);
  EXPECT_EQ(early.count(0), 0u) << "the super-header went early";
  for (auto [index, times] : early) {
    EXPECT_EQ(times, 1) << index;
    EXPECT_NE(index % 4, 3u) << "an unsettled page went early";
    EXPECT_LT(index, uint64_t(kPages - 2)) << "a recent page went early";
  }
  EXPECT_GT(disk->writeback_hints, 0);
  int reads = disk->reads;
  for (auto [index, times] : early) EXPECT_EQ((*file.read(index * PAGE, PAGE, false))->at(1), 0xA0 + index);
  EXPECT_EQ(disk->reads, reads);

  uint64_t again = early.begin()->first;
  {
    auto page = file.write(again * PAGE, PAGE, false);
    ASSERT_TRUE(page);
    page->mem_mut()[1] = 0xEE;
  }
  ASSERT_TRUE(file.flush_write_buffer());
  auto all = pages_written();
  for (int i = 0; i < kPages; ++i) EXPECT_EQ(all[i], uint64_t(i) == again ? 2 : 1) << i;
  EXPECT_EQ(disk->bytes[again * PAGE + 1], 0xEE);
  EXPECT_EQ(disk->log.back().offset, 0u) << "the super-header goes last";
  EXPECT_EQ(file.write_buffer_used(), 0u);
}

// A transaction that keeps changing the pages it wrote ahead (a large load
// in random order) stops writing ahead until the next flush: every page it
// took back is written again.
TEST(PagedCachedFile, WritingAheadStopsWhenThePagesWrittenKeepChanging) {
  auto disk = disk_of_pages(64);
  PagedCachedFile file(test::crash_backend(disk), PAGE, 1 << 20, EARLY_WRITE_BATCH_SHARE * PAGE);
  file.set_settled_filter([](std::span<const uint8_t>) { return true; });
  auto touch = [&](uint64_t index, bool fresh) {
    auto page = file.write(index * PAGE, PAGE, fresh);
    ASSERT_TRUE(page);
    page->mem_mut()[0] = uint8_t(index);
  };
  auto writes_so_far = [&] { return disk->log.size(); };
  for (uint64_t i = 1; i <= 8; ++i) touch(i, true);
  size_t early = writes_so_far();
  ASSERT_GT(early, 0u);
  // Every page written so far, changed again: more than a quarter wasted.
  for (uint64_t i = 1; i <= 8; ++i) touch(i, false);
  size_t stopped = writes_so_far();
  for (uint64_t i = 9; i <= 24; ++i) touch(i, true);
  EXPECT_EQ(writes_so_far(), stopped) << "still writing ahead";
  ASSERT_TRUE(file.flush_write_buffer());
  // The next transaction writes ahead again.
  size_t flushed = writes_so_far();
  for (uint64_t i = 30; i <= 40; ++i) touch(i, true);
  EXPECT_GT(writes_so_far(), flushed);
}

// A copy of a page read from the file while the page was out for writing
// must not outlive the write: when the flushed page finds no room in the
// read cache, the older copy goes, and the next read sees the new bytes.
TEST(PagedCachedFile, AFlushThatCannotKeepAPageDropsItsOlderCopy) {
  auto disk = disk_of_pages(4);
  PagedCachedFile file(test::crash_backend(disk), PAGE, PAGE, 1 << 20);
  {
    auto page = file.write(PAGE, PAGE, false);
    ASSERT_TRUE(page);
    page->mem_mut()[0] = 0xAA;
  }
  auto stale = file.read(PAGE, PAGE, true);  // the file's copy, into the read cache
  ASSERT_TRUE(stale);
  EXPECT_EQ((**stale)[0], 2);
  stale->reset();
  {
    auto page = file.write(PAGE, PAGE, false);  // straight from the write buffer
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mem()[0], 0xAA);
    page->mem_mut()[1] = 0xBB;
  }
  ASSERT_TRUE(file.flush_write_buffer());
  EXPECT_EQ(disk->bytes[PAGE + 1], 0xBB);
  auto now = file.read(PAGE, PAGE, false);
  ASSERT_TRUE(now);
  EXPECT_EQ((**now)[0], 0xAA);
  EXPECT_EQ((**now)[1], 0xBB);
}

TEST(PagedCachedFile, SmallWriteBudgetSpillsOnePageAtATime) {
  auto disk = disk_of_pages(8);
  // No read cache to grow into: the write buffer's own budget is all.
  PagedCachedFile file(test::crash_backend(disk), PAGE, 0, PAGE / 2);
  for (int i = 0; i < 4; ++i) {
    auto page = file.write(i * PAGE, PAGE, true);
    ASSERT_TRUE(page);
    page->mem_mut()[0] = uint8_t(0xE0 + i);
  }
  // Each new page pushed the one before it to the file.
  EXPECT_EQ(disk->writes, 3);
  EXPECT_EQ(file.write_buffer_used(), PAGE);
  EXPECT_EQ(disk->bytes[2 * PAGE], 0xE2);
  EXPECT_EQ(disk->bytes[3 * PAGE], 4);
}

// A large transaction changes its pages again and again before it commits:
// its modified pages may take the read cache's room (clean pages go first),
// so each reaches the file once, at the flush.
TEST(PagedCachedFile, ModifiedPagesGrowIntoTheReadCacheBeforeAnyIsWrittenTwice) {
  auto disk = disk_of_pages(8);
  PagedCachedFile file(test::crash_backend(disk), PAGE, 3 * PAGE, PAGE);
  for (int i = 4; i < 7; ++i) ASSERT_TRUE(file.read(i * PAGE, PAGE, true));  // clean pages
  EXPECT_EQ(file.read_cache_used(), 3 * PAGE);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      auto page = file.write(i * PAGE, PAGE, round > 0 ? false : true);
      ASSERT_TRUE(page);
      page->mem_mut()[0] = uint8_t(0xE0 + i + round);
    }
  }
  EXPECT_EQ(disk->writes, 0);  // nothing spilled: the clean pages made room
  EXPECT_EQ(file.write_buffer_used(), 4 * PAGE);
  EXPECT_LE(file.read_cache_used() + file.write_buffer_used(), 4 * PAGE);
  ASSERT_TRUE(file.flush_write_buffer());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(disk->bytes[i * PAGE], 0xE0 + i + 2);
  // A fifth modified page is beyond both budgets: the coldest is written out.
  for (int i = 0; i < 5; ++i) {
    auto page = file.write(i * PAGE, PAGE, false);
    ASSERT_TRUE(page);
  }
  EXPECT_LE(file.write_buffer_used(), 4 * PAGE);
}

TEST(PagedCachedFile, FirstFailureIsStickyButCachesStillServe) {
  auto disk = disk_of_pages(4);
  PagedCachedFile file(test::crash_backend(disk), PAGE, 1 << 20, 1 << 20);
  ASSERT_TRUE(file.read(0, PAGE, false));
  disk->fail_after_ops = 0;
  auto failed = file.read(PAGE, PAGE, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "I/O error: Input/output error (os error 5)");
  disk->fail_after_ops = -1;  // the storage works again, the file does not
  int reads = disk->reads;
  auto refused = file.read(2 * PAGE, PAGE, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Previous I/O error occurred. Please close and re-open the database.");
  EXPECT_EQ(disk->reads, reads);
  EXPECT_TRUE(file.read(0, PAGE, false));  // cached
  EXPECT_EQ(file.flush(false).error().kind, StorageError::Kind::PreviousIo);
  EXPECT_EQ(file.raw_file_len().error().kind, StorageError::Kind::PreviousIo);
}

TEST(PagedCachedFile, BuffersOfAnotherLengthAreNeverHandedOut) {
  // A damaged page number may name an offset with the wrong order.
  auto disk = disk_of_pages(4);
  PagedCachedFile file(test::crash_backend(disk), PAGE, 1 << 20, 1 << 20);
  ASSERT_EQ((*file.read(0, 2 * PAGE, false))->size(), 2 * PAGE);
  EXPECT_EQ((*file.read(0, PAGE, false))->size(), PAGE);
  ASSERT_TRUE(file.read(PAGE * 2, 2 * PAGE, false));
  {
    auto page = file.write(PAGE * 2, PAGE, false);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mem().size(), PAGE);
    EXPECT_EQ(page->mem()[0], 3);
    // Out for writing: a stray read is served from the file.
    EXPECT_EQ((*file.read(PAGE * 2, PAGE, false))->at(0), 3);
  }
  file.invalidate_cache(0, 3 * PAGE);
  file.invalidate_cache_all();
  EXPECT_EQ(file.read_cache_used(), 0u);
}

TEST(PagedCachedFile, AReaderKeepsTheBytesItHolds) {
  auto disk = disk_of_pages(2);
  PagedCachedFile file(test::crash_backend(disk), PAGE, 1 << 20, 1 << 20);
  auto held = file.read(0, PAGE, false);
  ASSERT_TRUE(held);
  {
    auto page = file.write(0, PAGE, false);
    ASSERT_TRUE(page);
    page->mem_mut()[0] = 0x77;
  }
  EXPECT_EQ((*held)->at(0), 1);
  EXPECT_EQ((*file.read(0, PAGE, false))->at(0), 0x77);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
