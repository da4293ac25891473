/*
 * Checks the on-disk forms at the start of a database file and the arithmetic that places regions
 * and pages in it. Checksums and page numbers are packed into fixed little-endian bytes.
 * Transaction slots are built from these and sit inside the database header, from which a
 * DatabaseLayout is derived and into which it is stored back. Parsing keeps two outcomes apart: an
 * unsupported version or too few bytes is an error, while a failed checksum or wrong magic number
 * is only flagged beside the parsed value. Repair then uses those flags to choose a slot.
 */
#include "vorn/tree_store/page_store/header.h"

#include <gtest/gtest.h>

#include "vorn/tree_store/page_store/layout.h"
#include "vorn/tree_store/page_store/xxh3.h"

namespace vorn::tree_store::page_store {
namespace {

TEST(Checksum, StoredLowHalfFirst) {
  // XXH3-128 of the empty input with seed 0 is 99aa06d3014798d8_6001c324468d497f
  // (high half, low half); stored little-endian, the low half comes first.
  Checksum h = hash128_with_seed({}, 0);
  uint8_t stored[16];
  store_u128_le(stored, h);
  // The low half 6001c324468d497f reversed byte by byte fills the first row, the high half the
  // second.
  const uint8_t expected[16] = {0x7f, 0x49, 0x8d, 0x46, 0x24, 0xc3, 0x01, 0x60,
                                0xd8, 0x98, 0x47, 0x01, 0xd3, 0x06, 0xaa, 0x99};
  EXPECT_EQ(0, std::memcmp(stored, expected, 16));
  EXPECT_EQ(load_u128_le(stored), h);
  // Every length class gives a distinct value and the seed matters.
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  Checksum previous = h;
  // Each hash is compared with the one before it, starting from the hash of the empty input.
  for (size_t len : {1, 3, 8, 16, 128, 240, 241, 300}) {
    Checksum c = hash128_with_seed(std::span(data.data(), len), 0);
    EXPECT_NE(c, previous) << len;
    previous = c;
  }
  EXPECT_NE(hash128_with_seed(data, 0), hash128_with_seed(data, 1));
}

TEST(PageNumber, PackedFormAndText) {
  // The order sits from bit 59 up, the region from bit 20 and the page index from bit 0, so this
  // is region 1, index 5, order 3. The text form puts them as region, index, order.
  uint64_t raw = (uint64_t(3) << 59) | (uint64_t(1) << 20) | 5;
  uint8_t bytes[8];
  store_u64_le(bytes, raw);
  PageNumber p = PageNumber::from_le_bytes(bytes);
  EXPECT_EQ(p, (PageNumber{1, 5, 3}));
  EXPECT_EQ(p.text(), "r1.5/3");
  EXPECT_EQ((PageNumber{0, 12, 0}).text(), "r0.12/0");
  // At order 3 only 17 index bits count.
  EXPECT_EQ(PageNumber::from_u64((uint64_t(3) << 59) | 0xFFFFF).page_index, 0x1FFFFu);
  // Region and index at their 20-bit maximum: neither may spill into the other's bits.
  PageNumber big{0xFFFFF, 0xFFFFF, 0};
  EXPECT_EQ(PageNumber::from_u64(big.to_u64()), big);
  // An order beyond 20 in damaged data decodes without index bits.
  EXPECT_EQ(PageNumber::from_u64(uint64_t(31) << 59).page_index, 0u);

  // The arguments are the page size, the size of a whole region including its header, and the size
  // of that region header. An order 1 page spans two base pages, so the offset is 1 + 20 + 2 + 6 =
  // 29 pages of 4096 bytes, or 118784.
  auto [offset, len] = PageNumber{2, 3, 1}.address_range(4096, 10 * 4096, 2 * 4096);
  EXPECT_EQ(offset, 4096u + 2 * 10 * 4096 + 2 * 4096 + 3 * 8192);
  EXPECT_EQ(len, 8192u);
}

TransactionHeader sample_slot() {
  TransactionHeader h;
  h.version = FILE_FORMAT_VERSION2;
  // The shift by 70 puts the set bits in the upper 64 of the checksum, so losing the high half
  // would show in the round trip.
  h.data_root = BtreeHeader{PageNumber{0, 7, 0}, Checksum(0x1234) << 70, 42};
  h.freed_root = BtreeHeader{PageNumber{1, 2, 3}, 99, 1};
  h.transaction_id = 17;
  return h;
}

TEST(TransactionHeader, RoundTripAndEveryByteIsCovered) {
  TransactionHeader h = sample_slot();
  auto bytes = h.to_bytes();
  auto back = TransactionHeader::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, h);
  EXPECT_FALSE(back->second);
  // Starts at 1 because byte 0 is the version: changing it is refused outright instead of being
  // flagged as corruption.
  for (size_t i = 1; i < 112; ++i) {
    auto damaged = bytes;
    // Exclusive or flips one bit, so the byte differs whatever it held before.
    damaged[i] ^= 0x10;
    auto parsed = TransactionHeader::from_bytes(damaged);
    ASSERT_TRUE(parsed) << i;
    EXPECT_TRUE(parsed->second) << i;
    // A damaged slot is written back as read, never signed anew.
    EXPECT_EQ(parsed->first.to_bytes(), damaged) << i;
  }
  auto present_two = bytes;
  present_two[2] = 2;  // system root present byte other than 1
  auto parsed = TransactionHeader::from_bytes(present_two);
  ASSERT_TRUE(parsed);
  // A present byte of 2 still counts as present. The slot was not signed again, but a checksum
  // mismatch alone does not make parsing fail.
  EXPECT_TRUE(parsed->first.system_root.has_value());
}

// Version 1 asks for an upgrade, while 7 is beyond the known range and reads as corruption. The
// changed slots are not signed again, so the version error must not depend on a matching checksum.
TEST(TransactionHeader, VersionsOtherThanTwoOrThreeAreRefused) {
  auto bytes = sample_slot().to_bytes();
  bytes[0] = 1;
  EXPECT_EQ(TransactionHeader::from_bytes(bytes).error().text(),
            "Manual upgrade required. Expected file format version 2, but file is version 1");
  bytes[0] = 7;
  EXPECT_EQ(TransactionHeader::from_bytes(bytes).error().text(),
            "DB corrupted: Expected file format version <= 3, found 7");
  bytes[0] = 3;
  EXPECT_TRUE(TransactionHeader::from_bytes(bytes));
}

// The geometry of a newly created default file: 130 region header pages and a single trailing
// region of 257 data pages.
DatabaseHeader fresh_header() {
  DatabaseHeader h;
  h.page_size = 4096;
  h.region_header_pages = 130;
  h.region_max_data_pages = 1 << 20;
  h.trailing_partial_region_pages = 257;
  h.two_phase_commit = true;
  h.region_tracker = PageNumber{0, 0, 0};
  return h;
}

TEST(DatabaseHeader, FreshHeaderBytesAndRoundTrip) {
  DatabaseHeader h = fresh_header();
  auto bytes = h.to_bytes(true);
  // Byte 9 holds the flags; with slot 0 primary and two-phase commit set it is 0x04.
  EXPECT_EQ(bytes[9], 0x04);
  EXPECT_EQ(0, std::memcmp(bytes.data(), HEADER_MAGIC.data(), 9));
  EXPECT_EQ(load_u32_le(bytes.data() + 12), 4096u);
  auto parsed = DatabaseHeader::from_bytes(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first, h);
  EXPECT_FALSE(parsed->second.invalid_magic_number);
  EXPECT_FALSE(parsed->second.primary_corrupted);

  h.primary_slot = 1;
  h.recovery_required = true;
  h.two_phase_commit = false;
  h.slots[1] = sample_slot();
  // Written without the magic number, the header still parses in full and only the flag tells of
  // it.
  auto other = DatabaseHeader::from_bytes(h.to_bytes(false));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->first, h);
  EXPECT_TRUE(other->second.invalid_magic_number);
}

TEST(DatabaseHeader, DamageIsReportedNotFatal) {
  auto bytes = fresh_header().to_bytes(true);
  auto bad_secondary = bytes;
  // Slot 0 starts at byte 64 and slot 1 at 64 + 128 = 192. A bad version fails the whole header
  // even in the slot not in use.
  bad_secondary[192] = 7;  // slot 1 version, though slot 0 is primary and sound
  EXPECT_EQ(DatabaseHeader::from_bytes(bad_secondary).error().text(),
            "DB corrupted: Expected file format version <= 3, found 7");
  auto torn = bytes;
  torn[64 + 104] ^= 1;  // slot 0 transaction id
  auto parsed = DatabaseHeader::from_bytes(torn);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->second.primary_corrupted);
  EXPECT_FALSE(parsed->second.secondary_corrupted);
  EXPECT_FALSE(DatabaseHeader::from_bytes(std::span(bytes.data(), 100)));
}

// After a two-phase commit the primary must be sound and is kept even if the other slot has a
// higher id. Otherwise a corrupted slot loses to a sound one, and between two sound slots the
// higher transaction id wins, with a tie keeping the primary.
TEST(DatabaseHeader, PickPrimaryForRepair) {
  struct Case {
    bool two_phase, primary_bad, secondary_bad;
    uint64_t primary_id, secondary_id;
    std::string want;  // "kept", "switched" or the error text
  };
  Case cases[] = {
      {true, true, false, 1, 2, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {true, false, false, 1, 2, "kept"},
      {false, true, true, 1, 2, "DB corrupted: Both commit slots are corrupted"},
      {false, true, false, 1, 2, "switched"},
      {false, false, true, 1, 2, "kept"},
      {false, false, false, 6, 6, "kept"},
      {false, false, false, 5, 6, "switched"},
  };
  for (const auto& c : cases) {
    DatabaseHeader h = fresh_header();
    h.two_phase_commit = c.two_phase;
    h.slots[0].transaction_id = c.primary_id;
    h.slots[1].transaction_id = c.secondary_id;
    auto result = h.pick_primary_for_repair({false, c.primary_bad, c.secondary_bad});
    // Three outcomes in one string: an error, true for the primary kept, false for a switch to the
    // other slot.
    std::string got = !result ? result.error().text() : (*result ? "kept" : "switched");
    EXPECT_EQ(got, c.want);
    // An error leaves the primary slot unchanged at 0.
    EXPECT_EQ(h.primary_slot, c.want == "switched" ? 1 : 0);
  }
}

TEST(DatabaseLayout, LengthsAndRecalculation) {
  // A fresh file: one trailing region of 257 pages after 130 header pages.
  DatabaseLayout fresh = DatabaseLayout::calculate((1 << 20) + 4096, 1 << 20, 4096);
  EXPECT_EQ(fresh.num_full_regions, 0u);
  ASSERT_TRUE(fresh.trailing_region);
  EXPECT_EQ(fresh.trailing_region->num_pages, 257u);
  EXPECT_EQ(fresh.full_region_layout.header_pages, 130u);
  EXPECT_EQ(fresh.len(), 1589248u);

  // Small geometry: 3 header pages, 8 data pages of 512 bytes.
  DatabaseLayout full{RegionLayout{8, 3, 512}, 2, std::nullopt};
  DatabaseLayout partial{RegionLayout{8, 3, 512}, 2, RegionLayout{5, 3, 512}};
  DatabaseLayout only_trailing{RegionLayout{8, 3, 512}, 0, RegionLayout{8, 3, 512}};
  // One file header page, then two regions of 3 + 8 = 11 pages each. The partial layout adds 3 + 5
  // = 8 pages.
  EXPECT_EQ(full.len(), 512u + 2 * 11 * 512);
  EXPECT_EQ(partial.len(), 512u + 2 * 11 * 512 + 8 * 512);
  for (const DatabaseLayout& l : {full, partial}) {
    EXPECT_EQ(DatabaseLayout::recalculate(l.len(), 3, 8, 512), l);
  }
  // A trailing region as big as a full one comes back as a full region.
  DatabaseLayout again = DatabaseLayout::recalculate(only_trailing.len(), 3, 8, 512);
  EXPECT_EQ(again.num_full_regions, 1u);
  EXPECT_FALSE(again.trailing_region);
  EXPECT_EQ(again.len(), only_trailing.len());
  // Less than a header page plus one data page past the last full region.
  DatabaseLayout short_tail = DatabaseLayout::recalculate(full.len() + 4 * 512 - 1, 3, 8, 512);
  EXPECT_EQ(short_tail, full);
  EXPECT_LT(short_tail.len(), full.len() + 4 * 512 - 1);

  // calculate: exactly one region's data bytes, then one byte more.
  DatabaseLayout one = DatabaseLayout::calculate(8 * 512, 8, 512);
  EXPECT_EQ(one.num_full_regions, 0u);
  EXPECT_EQ(one.trailing_region->num_pages, 8u);
  DatabaseLayout more = DatabaseLayout::calculate(8 * 512 + 1, 8, 512);
  EXPECT_EQ(more.num_full_regions, 1u);
  EXPECT_EQ(more.trailing_region->num_pages, 1u);
}

// Counts are data pages. A trailing region shrinks from 5 to 3 and vanishes at 0. With none left,
// the last full region becomes a trailing one of 8 - 3 = 5 pages. Removing 5 and then 8 pages
// empties the layout.
TEST(DatabaseLayout, ReduceLastRegion) {
  DatabaseLayout l{RegionLayout{8, 3, 512}, 2, RegionLayout{5, 3, 512}};
  l.reduce_last_region(2);
  EXPECT_EQ(l.trailing_region->num_pages, 3u);
  l.reduce_last_region(3);
  EXPECT_FALSE(l.trailing_region);
  EXPECT_EQ(l.num_full_regions, 2u);
  l.reduce_last_region(3);
  EXPECT_EQ(l.num_full_regions, 1u);
  EXPECT_EQ(l.trailing_region->num_pages, 5u);
  l.reduce_last_region(5);
  l.reduce_last_region(8);
  EXPECT_EQ(l.num_regions(), 0u);
}

TEST(DatabaseHeader, LayoutRoundTripsThroughTheHeader) {
  DatabaseHeader h = fresh_header();
  DatabaseLayout l = h.layout();
  EXPECT_EQ(l.num_regions(), 1u);
  l.num_full_regions = 3;
  l.trailing_region.reset();
  h.set_layout(l);
  EXPECT_EQ(h.full_regions, 3u);
  // A missing trailing region is stored as zero pages, and zero is read back as none.
  EXPECT_EQ(h.trailing_partial_region_pages, 0u);
  EXPECT_EQ(h.layout(), l);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
