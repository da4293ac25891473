#include "vorn/tree_store/page_store/region.h"

#include <gtest/gtest.h>

#include "vorn/crash_backend.h"

namespace vorn::tree_store::page_store {
namespace {

TEST(RegionTracker, ByteFormAndTrailingBytes) {
  EXPECT_EQ(RegionHeader::header_pages_expensive(4096, 1 << 20), 130u);
  RegionTracker t = RegionTracker::make(1000, 21);
  t.mark_free(3, 7);
  t.mark_full(2, 7);
  EXPECT_EQ(t.find_free(1), 7u);
  EXPECT_FALSE(t.find_free(2));
  auto bytes = t.to_vec();
  EXPECT_EQ(bytes.size(), 3284u);
  std::vector<uint8_t> page(4096, 0xEE);
  std::copy(bytes.begin(), bytes.end(), page.begin());
  auto back = RegionTracker::from_page(page);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  page[0] = 200;  // more orders than the page holds
  EXPECT_FALSE(RegionTracker::from_page(page));
}

DatabaseLayout small_layout(uint32_t full, uint32_t trailing) {
  // 64 data pages of 4096 bytes per region; one header page.
  DatabaseLayout l{RegionLayout{64, 1, 4096}, full, std::nullopt};
  if (trailing > 0) l.trailing_region = RegionLayout{trailing, 1, 4096};
  return l;
}

TEST(Allocators, NewAndResize) {
  Allocators a = Allocators::make(small_layout(0, 20));
  EXPECT_EQ(a.region_tracker.order_trackers.size(), 21u);
  EXPECT_EQ(a.region_tracker.capacity(), 1000u);
  uint8_t top = a.region_allocators[0].max_order;
  EXPECT_EQ(top, 6);
  for (uint8_t k = 0; k < 21; ++k) {
    EXPECT_EQ(a.region_tracker.find_free(k), k <= top ? std::optional<uint32_t>(0) : std::nullopt) << int(k);
  }
  Allocators same = a;
  a.resize_to(small_layout(0, 20));
  EXPECT_EQ(a, same);

  a.resize_to(small_layout(2, 5));
  ASSERT_EQ(a.region_allocators.size(), 3u);
  EXPECT_EQ(a.region_allocators[0].len(), 64u);
  EXPECT_EQ(a.region_allocators[2].len(), 5u);
  a.region_tracker.mark_full(0, 1);
  a.resize_to(small_layout(2, 0));
  EXPECT_EQ(a.region_allocators.size(), 2u);
  for (const auto& tracker : a.region_tracker.order_trackers) EXPECT_TRUE(tracker.get(2));

  // Region 1000 does not fit the tracker: it doubles and keeps its bits.
  Allocators many = Allocators::make(small_layout(1000, 0));
  many.resize_to(small_layout(1000, 3));
  EXPECT_EQ(many.region_tracker.capacity(), 2048u);
  EXPECT_EQ(many.region_tracker.find_free(0), 0u);
  EXPECT_FALSE(many.region_tracker.order_trackers[0].get(1000));
}

TEST(Allocators, FlushAndLoadRoundTrip) {
  DatabaseLayout layout = small_layout(2, 10);
  auto disk = test::CrashDisk::from_image(std::vector<uint8_t>(layout.len(), 0));
  PagedCachedFile file(test::crash_backend(disk), 4096, 1 << 20, 1 << 20);
  Allocators a = Allocators::make(layout);
  auto tracker = a.region_allocators[0].alloc(0);
  a.region_allocators[1].alloc(3);
  a.region_allocators[2].alloc_lowest(1);
  PageNumber tracker_page{0, *tracker, 0};
  ASSERT_TRUE(a.flush_to(tracker_page, layout, file));
  ASSERT_TRUE(file.flush(false));

  DatabaseHeader header;
  header.page_size = 4096;
  header.region_header_pages = 1;
  header.region_max_data_pages = 64;
  header.set_layout(layout);
  header.region_tracker = tracker_page;
  auto loaded = Allocators::from_bytes(header, file);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, a);

  // A damaged region header is reported, never followed out of bounds.
  uint64_t region1 = layout.region_base_address(1);
  auto damaged = disk->bytes;
  damaged[region1 + 4] = 0xFF;  // allocator length
  damaged[region1 + 5] = 0xFF;
  PagedCachedFile bad(test::crash_backend(test::CrashDisk::from_image(damaged)), 4096, 0, 0);
  auto refused = Allocators::from_bytes(header, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::Corrupted);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
