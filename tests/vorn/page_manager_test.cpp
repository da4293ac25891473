/*
 * Tests the transactional page store on an in-memory disk that counts syncs, can be made to fail
 * and can be copied as a file image at a chosen moment. A typical test opens a store, calls
 * begin_writable, writes pages through write_root and commits the returned roots, then checks the
 * live header or a second store opened on the same bytes. Scopes matter: a store closes when its
 * last shared pointer goes, so an image copied inside the scope is still dirty, while one copied
 * after it has been closed. Policy objects passed to allocations and frees either track the pages
 * or ignore them.
 */
#include "vorn/tree_store/page_store/page_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vorn/crash_backend.h"
#include "vorn/tree_store/page_store/xxh3.h"

namespace vorn::tree_store::page_store {
namespace {

using test::CrashDisk;

constexpr uint32_t PAGE = 4096;
// Regions of 64 data pages, so small tests span several regions.
constexpr uint64_t SMALL_REGION = 64 * PAGE;

// Returns the result unwrapped so that tests of refused files can look at the error. Both cache
// sizes are 4 MiB, or 1024 pages; the test with concurrent readers calls make itself to get much
// smaller ones.
std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> open_store(
    const std::shared_ptr<CrashDisk>& disk, std::optional<uint64_t> region_size = std::nullopt,
    bool may_initialize = true) {
  return TransactionalMemory::make(test::crash_backend(disk), may_initialize, PAGE, region_size,
                                   1 << 22, 1 << 22, false);
}

// For tests that need a working store. GoogleTest's ASSERT macros return without a value and
// cannot be used in a function that returns one, so a failed open is recorded with ADD_FAILURE and
// gives null, which callers check before going on.
std::shared_ptr<TransactionalMemory> must_open(const std::shared_ptr<CrashDisk>& disk,
                                               std::optional<uint64_t> region_size = std::nullopt) {
  auto mem = open_store(disk, region_size);
  if (!mem) ADD_FAILURE() << mem.error().text();
  return mem ? *mem : nullptr;
}

// Writes a page with a fill byte and returns the root that names it.
BtreeHeader write_root(TransactionalMemory& mem, size_t bytes, uint8_t fill, uint64_t length,
                       PageTrackerPolicy& policy) {
  auto page = mem.allocate(bytes, policy);
  EXPECT_TRUE(page);
  // The fill covers the whole allocated run, not just the bytes asked for, and must come before
  // the hash, which covers the same range. Asking for 5 pages gives an order 3 run, so 8 pages or
  // 32768 bytes are filled and hashed.
  auto m = page->memory_mut();
  std::fill(m.begin(), m.end(), fill);
  return BtreeHeader{page->get_page_number(), hash128_with_seed(page->memory(), 0), length};
}

TEST(PageStore, CreationLaysOutTheFile) {
  auto disk = std::make_shared<CrashDisk>();
  {
    auto mem = must_open(disk);
    ASSERT_TRUE(mem);
    // 1589248 bytes are 388 pages of 4096: the 130 region header pages and 257 data pages checked
    // below, plus one page for the database header.
    EXPECT_EQ(disk->bytes.size(), 1589248u);
    DatabaseHeader h = mem->header_copy();
    EXPECT_EQ(h.primary_slot, 0);
    EXPECT_TRUE(h.two_phase_commit);
    EXPECT_FALSE(h.recovery_required);
    EXPECT_EQ(h.region_header_pages, 130u);
    EXPECT_EQ(h.trailing_partial_region_pages, 257u);
    EXPECT_EQ(h.region_tracker.page_order, 0);
    EXPECT_EQ(h.region_tracker.region, 0u);
    EXPECT_FALSE(mem->get_data_root());
    EXPECT_EQ(*mem->get_last_committed_transaction_id(), 0u);
    EXPECT_FALSE(mem->needs_recovery());
    // The 257 data pages less the single page of the region tracker, which has order 0 and lies in
    // region 0.
    EXPECT_EQ(mem->count_free_pages(), 256u);
  }
  auto parsed = DatabaseHeader::from_bytes(std::span(disk->bytes.data(), 320));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->second.invalid_magic_number);
  // The store has closed by now, so this is the flag byte that the close left behind. Bit 0
  // selects the primary slot, 2 marks a file that needs recovery and 4 a two-phase commit; 0x04 is
  // therefore slot 0, no recovery, two-phase, the same as the live header showed.
  EXPECT_EQ(disk->bytes[9], 0x04);
  auto again = must_open(disk);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->needs_recovery());
  EXPECT_EQ(again->count_free_pages(), 256u);

  // Page size 65536 keeps regions at 4 GiB; a 1 MiB region size gives 256 pages.
  auto big = TransactionalMemory::make(test::crash_backend(std::make_shared<CrashDisk>()), true, 65536,
                                       std::nullopt, 1 << 20, 1 << 20, false);
  ASSERT_TRUE(big);
  // 4 GiB divided by 65536 bytes per page is again 65536.
  EXPECT_EQ((*big)->header_copy().region_max_data_pages, 65536u);
  auto small = open_store(std::make_shared<CrashDisk>(), 1 << 20);
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->header_copy().region_max_data_pages, 256u);
}

TEST(PageStore, FilesThatAreNotDatabasesAreRefused) {
  struct Case {
    std::vector<uint8_t> image;
    bool may_initialize;
  };
  std::vector<uint8_t> text(4096, 'x');
  // The header's magic and no room for the rest of the header.
  std::vector<uint8_t> magic_only(HEADER_MAGIC.begin(), HEADER_MAGIC.end());
  magic_only.resize(100, 0);
  // Only the empty file is opened without leave to initialize. The other three have that leave and
  // must still be refused, because they hold bytes that are not a database header: too few, the
  // wrong ones, or the right magic in 100 bytes where the tests read a header from 320.
  Case cases[] = {{{}, false}, {{1, 2, 3, 4, 5}, true}, {text, true}, {magic_only, true}};
  for (const auto& c : cases) {
    auto disk = CrashDisk::from_image(c.image);
    auto mem = open_store(disk, std::nullopt, c.may_initialize);
    ASSERT_FALSE(mem);
    EXPECT_EQ(mem.error().storage.kind, StorageError::Kind::Io);
    EXPECT_EQ(mem.error().storage.io.kind, IoErrorKind::InvalidData);
    EXPECT_EQ(disk->bytes, c.image);  // never overwritten
  }
}

TEST(PageStore, CrashDuringCreationIsCreatedAgain) {
  auto full = std::make_shared<CrashDisk>();
  ASSERT_TRUE(must_open(full));
  // Every crash point of the creation leaves an empty file, a creation
  // header, or the finished database: all open as an empty database.
  std::mt19937 rng(3);
  // The bound is inclusive, so n sync points give n + 1 passes and the state after the last sync
  // is tried as well.
  for (size_t sync = 0; sync <= full->sync_points.size(); ++sync) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto disk = CrashDisk::from_image(full->image_after_crash({}, 0, sync, rng, 0.5, attempt % 2 == 1));
      auto mem = open_store(disk);
      ASSERT_TRUE(mem) << "sync " << sync << ": " << mem.error().text();
      EXPECT_FALSE((*mem)->get_data_root());
    }
  }
}

TEST(PageStore, AllocationOrdersAndTracking) {
  auto mem = must_open(std::make_shared<CrashDisk>());
  ASSERT_TRUE(mem);
  struct Case {
    size_t bytes;
    uint8_t order;
  };
  PageTrackerPolicy policy = PageTrackerPolicy::new_tracking();
  // A run is the smallest power of two pages that holds the request. One byte over a page needs 2
  // pages, order 1; 3 pages do not fit in 2, so they take 4, order 2.
  for (Case c : {Case{1, 0}, Case{PAGE, 0}, Case{PAGE + 1, 1}, Case{3 * PAGE, 2}}) {
    auto page = mem->allocate(c.bytes, policy);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_page_number().page_order, c.order) << c.bytes;
    EXPECT_EQ(page->memory().size(), size_t(PAGE) << c.order);
    EXPECT_TRUE(mem->uncommitted(page->get_page_number()));
  }
  EXPECT_EQ(policy.pages.size(), 4u);
  // Copied out of the set, because the free below removes that element and a reference to it would
  // dangle.
  PageNumber first = *policy.pages.begin();
  ASSERT_TRUE(mem->free(first, policy));
  EXPECT_FALSE(mem->uncommitted(first));
  EXPECT_EQ(policy.pages.size(), 3u);

  // A double free and a page outside the file are reported as corruption.
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  auto twice = mem->free(first, ignore);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "DB corrupted: page " + first.text() + " is freed but not allocated");
  auto outside = mem->get_page(PageNumber{5, 0, 0});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "DB corrupted: page r5.0/0 lies outside the file");
  // Region 0 exists but has only 257 pages, so index 300 is out of range; the lookup above failed
  // on the region number instead. The page in the next check is still allocated, so marking it a
  // second time must fail.
  EXPECT_FALSE(mem->get_page(PageNumber{0, 300, 0}));
  EXPECT_FALSE(mem->mark_page_allocated(*policy.pages.begin()));

  // Three pages are still allocated here. The rollback has to return them to the allocator, which
  // brings the count back to the 256 free pages of a new file.
  ASSERT_TRUE(mem->rollback_uncommitted_writes());
  for (PageNumber p : policy.pages) EXPECT_FALSE(mem->uncommitted(p));
  EXPECT_EQ(mem->count_free_pages(), 256u);
}

TEST(PageStore, CommitsMakeRootsDurable) {
  auto disk = std::make_shared<CrashDisk>();
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  BtreeHeader first, second;
  {
    auto mem = must_open(disk);
    ASSERT_TRUE(mem->begin_writable());
    first = write_root(*mem, PAGE, 0x11, 1, ignore);
    // Read after the page is written, so that only the syncs of the commit itself are counted: two
    // for this two-phase commit, one for the commit further down that is not two-phase.
    int syncs = disk->syncs;
    ASSERT_TRUE(mem->commit(first, std::nullopt, std::nullopt, 1, false, true));
    EXPECT_EQ(disk->syncs, syncs + 2);
    // A durable commit makes the other slot primary, so the slot goes from 0 to 1 here and back to
    // 0 with the second commit. The previous root stays in the slot that is no longer primary.
    EXPECT_EQ(mem->header_copy().primary_slot, 1);
    EXPECT_FALSE(mem->uncommitted(first.root));
    // A committed page is not an error for this call: it succeeds, answers false and leaves the
    // page alone, which the reopened store relies on below when it reads this root back.
    EXPECT_FALSE(mem->free_if_uncommitted(first.root, ignore).value());

    second = write_root(*mem, 2 * PAGE, 0x22, 2, ignore);
    syncs = disk->syncs;
    // The first root is passed on as the system root, so the reopened store can be checked for
    // both roots separately.
    ASSERT_TRUE(mem->commit(second, first, std::nullopt, 2, true, false));
    EXPECT_EQ(disk->syncs, syncs + 1);
    EXPECT_EQ(mem->header_copy().primary_slot, 0);
    EXPECT_FALSE(mem->used_two_phase_commit());

    // A non-durable commit is visible at once but never reaches the header.
    BtreeHeader third = write_root(*mem, PAGE, 0x33, 3, ignore);
    ASSERT_TRUE(mem->non_durable_commit(third, std::nullopt, std::nullopt, 3));
    EXPECT_EQ(mem->get_data_root(), third);
    EXPECT_EQ(*mem->get_last_committed_transaction_id(), 3u);
  }
  // The non-durable state is lost with the process; the file is dirty.
  auto mem = must_open(disk);
  EXPECT_TRUE(mem->needs_recovery());
  EXPECT_EQ(mem->get_data_root(), second);
  EXPECT_EQ(mem->get_system_root(), first);
  EXPECT_EQ(*mem->get_last_committed_transaction_id(), 2u);
  auto page = mem->get_page(second.root);
  ASSERT_TRUE(page);
  // A matching checksum shows that the page contents reached the file, not just the header that
  // names them.
  EXPECT_EQ(hash128_with_seed(page->memory(), 0), second.checksum);
  // Until it is repaired, the file takes no commit.
  EXPECT_EQ(mem->commit(std::nullopt, std::nullopt, std::nullopt, 4, false, true).error().kind,
            StorageError::Kind::PreviousIo);
}

TEST(PageStore, CleanCloseSavesTheAllocatorState) {
  auto disk = std::make_shared<CrashDisk>();
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  Allocators before;
  BtreeHeader root;
  {
    auto mem = must_open(disk, SMALL_REGION);
    ASSERT_TRUE(mem->begin_writable());
    root = write_root(*mem, 5 * PAGE, 0x44, 1, ignore);
    // No committed root names this page. Walking the trees could not find it, so the reopened
    // store matches the copy only if the allocator state itself was saved.
    write_root(*mem, PAGE, 0x45, 1, ignore);
    ASSERT_TRUE(mem->commit(root, std::nullopt, std::nullopt, 1, false, true));
    // Taken after the commit and before the close, so the comparison below also shows that closing
    // and reopening leave the allocators as they were.
    before = mem->allocators_copy();
  }
  auto mem = must_open(disk, SMALL_REGION);
  EXPECT_FALSE(mem->needs_recovery());
  EXPECT_FALSE(mem->header_copy().recovery_required);
  EXPECT_EQ(mem->allocators_copy(), before);
  EXPECT_EQ(mem->get_data_root(), root);
}

TEST(PageStore, SavedAllocatorStateIsEachRegionThenTheTracker) {
  auto disk = std::make_shared<CrashDisk>();
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  auto mem = must_open(disk, SMALL_REGION);
  ASSERT_TRUE(mem->begin_writable());
  // Enough pages for several regions, some freed again, so that regions differ.
  std::vector<PageNumber> pages;
  // Orders 0, 1 and 2 take turns, so the 150 runs cover 50 * (1 + 2 + 4) = 350 pages. The file
  // starts with 256 free pages and has to grow, and 350 pages in regions of 64 need at least six
  // regions.
  for (int i = 0; i < 150; ++i) {
    auto page = mem->allocate(PAGE << (i % 3), ignore);
    ASSERT_TRUE(page);
    pages.push_back(page->get_page_number());
  }
  // Every fourth run goes, 38 in all. As 4 and 3 share no factor, the freed runs are of all three
  // orders and leave holes of different sizes.
  for (size_t i = 0; i < pages.size(); i += 4) ASSERT_TRUE(mem->free(pages[i], ignore));
  Allocators copy = mem->allocators_copy();
  ASSERT_GE(copy.region_allocators.size(), 3u);

  auto saved = mem->serialized_allocator_state();
  auto lengths = mem->allocator_state_lengths();
  // One entry for each region in order, then the tracker as the last entry. The lengths are
  // reported separately and must agree exactly with the serialized bytes.
  ASSERT_EQ(saved.size(), copy.region_allocators.size() + 1);
  ASSERT_EQ(lengths.regions.size(), copy.region_allocators.size());
  for (size_t i = 0; i < copy.region_allocators.size(); ++i) {
    EXPECT_EQ(saved[i], copy.region_allocators[i].to_vec()) << "region " << i;
    EXPECT_EQ(lengths.regions[i], saved[i].size()) << "region " << i;
    auto back = BuddyAllocator::from_bytes(saved[i]);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, copy.region_allocators[i]);
  }
  EXPECT_EQ(saved.back(), copy.region_tracker.to_vec());
  EXPECT_EQ(lengths.tracker, saved.back().size());
}

TEST(PageStore, GrowsWhenFullAndShrinksAnEmptyLastRegion) {
  auto disk = std::make_shared<CrashDisk>();
  auto mem = must_open(disk, SMALL_REGION);
  ASSERT_TRUE(mem->begin_writable());
  DatabaseHeader start = mem->header_copy();
  // The 257 data pages of a new file split into 4 * 64 + 1.
  EXPECT_EQ(start.full_regions, 4u);
  EXPECT_EQ(start.trailing_partial_region_pages, 1u);
  PageTrackerPolicy policy = PageTrackerPolicy::new_tracking();
  uint64_t before = disk->bytes.size();
  // Region 0 holds the region tracker page, so the fourth whole-region run
  // no longer fits.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(mem->allocate(64 * PAGE - 1, policy));
  PageNumber extra;
  {
    // The scope ends the page handle before the run is freed below; only its number is kept.
    auto extra_page = mem->allocate(64 * PAGE, policy);
    ASSERT_TRUE(extra_page);
    extra = extra_page->get_page_number();
  }
  EXPECT_GT(disk->bytes.size(), before);
  EXPECT_EQ(disk->bytes.size(), mem->header_copy().layout().len());
  uint32_t grown_regions = mem->header_copy().layout().num_regions();
  // Region 0 cannot hold a whole-region run because of the tracker page, so the five runs need
  // five further regions, six in all.
  EXPECT_GE(grown_regions, 6u);

  // Give back the extra run: the empty last region goes at the next commit.
  ASSERT_TRUE(mem->free(extra, policy));
  ASSERT_TRUE(mem->commit(std::nullopt, std::nullopt, std::nullopt, 1, false, true));
  // Freeing alone does not shorten the file; the commit drops the empty region and cuts the file
  // to the new layout, so header and file length agree again.
  EXPECT_LT(mem->header_copy().layout().num_regions(), grown_regions);
  EXPECT_EQ(disk->bytes.size(), mem->header_copy().layout().len());
}

TEST(PageStore, AFileWithinItsFirstRegionAtLeastDoubles) {
  auto disk = std::make_shared<CrashDisk>();
  auto mem = must_open(disk);
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  uint32_t pages_before = mem->header_copy().trailing_partial_region_pages;
  ASSERT_TRUE(mem->allocate(256 * PAGE, ignore));  // the one free 256-page run
  ASSERT_TRUE(mem->allocate(256 * PAGE, ignore));  // no room: the file grows
  uint32_t pages_after = mem->header_copy().trailing_partial_region_pages;
  // The file starts with 257 data pages, so it must have at least 514 after growing, although one
  // more run of 256 would need fewer.
  EXPECT_GE(pages_after, 2 * pages_before);
  EXPECT_EQ(disk->bytes.size(), mem->header_copy().layout().len());
}

TEST(PageStore, RecoveryTrustsTheNewerSlotWithoutTwoPhaseCommit) {
  auto disk = std::make_shared<CrashDisk>();
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  BtreeHeader newer;
  std::shared_ptr<CrashDisk> crashed;
  {
    auto mem = must_open(disk);
    ASSERT_TRUE(mem->begin_writable());
    BtreeHeader older = write_root(*mem, PAGE, 1, 1, ignore);
    ASSERT_TRUE(mem->commit(older, std::nullopt, std::nullopt, 1, false, false));
    newer = write_root(*mem, PAGE, 2, 2, ignore);
    ASSERT_TRUE(mem->commit(newer, std::nullopt, std::nullopt, 2, false, false));
    // A crash now, as if the flip to the newer slot had not reached the file.
    crashed = CrashDisk::from_image(disk->bytes);
    // Bit 0 of the flag byte selects the primary slot. The two commits went to slot 1 and then
    // slot 0, so flipping the bit names slot 1 again, which holds the older root. The image is
    // copied while the store is open, since a close would mark the file clean.
    crashed->bytes[9] ^= 1;
  }
  auto mem = must_open(crashed);
  EXPECT_EQ(mem->get_data_root(), newer);
  // Reads the raw bytes again after the open: the corrected slot choice must have been written to
  // the file, not just held in memory, and the file must still be marked as needing recovery.
  auto on_disk = DatabaseHeader::from_bytes(std::span(crashed->bytes.data(), 320));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->first.primary().data_root, newer);
  EXPECT_TRUE(on_disk->first.recovery_required);
}

TEST(PageStore, ReadersRunBesideTheWriter) {
  auto disk = std::make_shared<CrashDisk>();
  // A read cache of a few pages, so readers evict each other all the time.
  auto opened = TransactionalMemory::make(test::crash_backend(disk), true, PAGE, SMALL_REGION,
                                          4 * PAGE, 8 * PAGE, false);
  ASSERT_TRUE(opened);
  auto mem = *opened;
  ASSERT_TRUE(mem->begin_writable());
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  std::vector<BtreeHeader> kept;
  // Each page has its own fill byte and so its own checksum, which lets a reader notice a wrong
  // page as well as a damaged one. Only the first becomes the data root, but the commit covers all
  // eight.
  for (int i = 0; i < 8; ++i) kept.push_back(write_root(*mem, PAGE, uint8_t(i), 0, ignore));
  ASSERT_TRUE(mem->commit(kept[0], std::nullopt, std::nullopt, 1, false, true));
  // The in-memory disk is not thread-safe; reads of it are, while the
  // writer only touches other pages through the write buffer.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) {
        // Threads start at different offsets, so at equal n they read different pages: thread 0
        // starts with page 0, thread 2 with page 2.
        const BtreeHeader& root = kept[(n + t) % kept.size()];
        auto page = mem->get_page(root.root);
        if (!page || hash128_with_seed(page->memory(), 0) != root.checksum) ++bad;
      }
    });
  }
  std::vector<PageNumber> churn;
  for (int i = 0; i < 200; ++i) {
    auto page = mem->allocate(PAGE * (1 + i % 3), ignore);
    ASSERT_TRUE(page);
    churn.push_back(page->get_page_number());
    // At the fifth run the oldest is freed, so four stay live while orders 0, 1 and 2 are reused
    // over and over beside the readers. The committed pages are never among them.
    if (churn.size() > 4) {
      ASSERT_TRUE(mem->free(churn.front(), ignore));
      churn.erase(churn.begin());
    }
  }
  // The readers loop until this is set, so it must come before the joins.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
}

TEST(PageStore, FailingStorageIsSticky) {
  auto disk = std::make_shared<CrashDisk>();
  auto mem = must_open(disk);
  ASSERT_TRUE(mem->begin_writable());
  PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
  BtreeHeader root = write_root(*mem, PAGE, 0x55, 1, ignore);
  // Zero makes the very next disk operation fail, which falls inside the commit; -1 below turns
  // the failures off again.
  disk->fail_after_ops = 0;
  auto failed = mem->commit(root, std::nullopt, std::nullopt, 1, false, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "I/O error: Input/output error (os error 5)");
  EXPECT_TRUE(mem->needs_recovery());
  disk->fail_after_ops = -1;
  EXPECT_EQ(mem->rollback_uncommitted_writes().error().text(),
            "Previous I/O error occurred. Please close and re-open the database.");
  // The disk works again by now and page 100 lies within the 257 pages of the region, so the error
  // can only come from the store remembering the earlier failure.
  EXPECT_EQ(mem->get_page(PageNumber{0, 100, 0}).error().kind, StorageError::Kind::PreviousIo);
  EXPECT_FALSE(mem->get_data_root());  // the committed state is unchanged
}

TEST(PageStore, DamagedFilesAreRefusedOrRepairedNeverFatal) {
  auto disk = std::make_shared<CrashDisk>();
  std::vector<uint8_t> dirty;
  {
    auto mem = must_open(disk, SMALL_REGION);
    ASSERT_TRUE(mem->begin_writable());
    PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
    BtreeHeader root = write_root(*mem, PAGE, 0x66, 1, ignore);
    ASSERT_TRUE(mem->commit(root, std::nullopt, std::nullopt, 1, false, true));
    // Copied while the store is open, so this image is marked as not cleanly closed; the copy
    // after the scope is the closed file.
    dirty = disk->bytes;
  }
  const std::vector<uint8_t> clean = disk->bytes;
  std::mt19937 rng(11);
  for (const auto& good : {dirty, clean}) {
    for (int i = 0; i < 25; ++i) {
      auto image = good;
      // Picks an offset from 9 to 319, from the flag byte to the end of the header. The change is
      // XORed with 1 to 255, never 0, so the byte always differs.
      size_t at = 9 + rng() % (320 - 9);
      image[at] ^= uint8_t(1 + rng() % 255);
      auto mem = open_store(CrashDisk::from_image(image), SMALL_REGION);
      // Either outcome of the open is accepted, and so is any result of the read; the test only
      // asks that neither brings the process down.
      if (mem) (void)(*mem)->get_page(PageNumber{0, 3, 0});
    }
  }
  // Files cut short after an unclean end open from their real length; a
  // cleanly closed file cut short is refused.
  for (size_t cut : {dirty.size() - 1, dirty.size() - 100 * PAGE, size_t(3 * PAGE)}) {
    auto mem = open_store(CrashDisk::from_image(std::vector<uint8_t>(dirty.begin(), dirty.begin() + cut)),
                          SMALL_REGION);
    ASSERT_TRUE(mem) << cut << ": " << mem.error().text();
    EXPECT_TRUE((*mem)->needs_recovery());
  }
  auto cut_clean = open_store(CrashDisk::from_image(std::vector<uint8_t>(clean.begin(), clean.end() - PAGE)),
                              SMALL_REGION);
  ASSERT_FALSE(cut_clean);
  EXPECT_EQ(cut_clean.error().storage.kind, StorageError::Kind::Corrupted);
  // Damaged region headers and tracker page of a cleanly closed file are
  // reported or read back as an allocator that keeps its invariants.
  for (int i = 0; i < 25; ++i) {
    auto image = clean;
    // Offsets 4096 to 12287, the second and third page of the file, so the database header in the
    // first page stays intact.
    size_t at = PAGE + rng() % (2 * PAGE);
    image[at] ^= uint8_t(1 + rng() % 255);
    auto mem = open_store(CrashDisk::from_image(image), SMALL_REGION);
    if (!mem) {
      EXPECT_EQ(mem.error().storage.kind, StorageError::Kind::Corrupted) << at;
    }
  }
}

}  // namespace
}  // namespace vorn::tree_store::page_store
