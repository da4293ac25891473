// The read-only mapping of the database file: it follows the file's length
// both ways, and bytes handed out before a change never fault afterwards.
#include "vorn/tree_store/page_store/file_mapping.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vorn::tree_store::page_store {
namespace {

class MappedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::memfd_create("vorn_file_mapping_test", 0);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  void set_len(uint64_t len) { ASSERT_EQ(::ftruncate(fd_, off_t(len)), 0); }
  void fill(uint64_t offset, uint64_t len, char c) {
    std::vector<char> bytes(len, c);
    ASSERT_EQ(::pwrite(fd_, bytes.data(), len, off_t(offset)), ssize_t(len));
  }
  static bool all_are(const uint8_t* at, uint64_t len, char c) {
    for (uint64_t i = 0; i < len; ++i) {
      if (at[i] != uint8_t(c)) return false;
    }
    return true;
  }

  int fd_ = -1;
};

TEST_F(MappedFile, FollowsGrowthAndOnlyHandsOutBytesInsideTheFile) {
  set_len(8192);
  fill(0, 8192, 'a');
  auto mapping = FileMapping::make(fd_, 8192);
  ASSERT_TRUE(mapping);
  const uint8_t* first = mapping->bytes(0, 8192);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(all_are(first, 8192, 'a'));
  EXPECT_EQ(mapping->bytes(4096, 8192), nullptr);
  EXPECT_EQ(mapping->bytes(8193, 0), nullptr);
  EXPECT_EQ(mapping->bytes(UINT64_MAX - 10, 100), nullptr);

  // Growth inside the reservation: the new part is mapped once announced.
  set_len(3 * 4096);
  fill(8192, 4096, 'b');
  EXPECT_EQ(mapping->bytes(8192, 4096), nullptr);
  mapping->grown(3 * 4096);
  ASSERT_NE(mapping->bytes(8192, 4096), nullptr);
  EXPECT_TRUE(all_are(mapping->bytes(8192, 4096), 4096, 'b'));

  // Growth past the reservation moves to a new one; bytes handed out from
  // the old one stay readable.
  uint64_t large = uint64_t(1) << 30;
  set_len(large);
  mapping->grown(large);
  EXPECT_EQ(mapping->readable_len(), large);
  ASSERT_NE(mapping->bytes(large - 4096, 4096), nullptr);
  EXPECT_TRUE(all_are(mapping->bytes(large - 4096, 4096), 4096, 0));
  EXPECT_NE(mapping->bytes(0, 4096), first);
  EXPECT_TRUE(all_are(first, 8192, 'a'));
  EXPECT_TRUE(all_are(first + 8192, 4096, 'b'));
}

TEST_F(MappedFile, BytesPastACutReadAsZerosAndComeBackWhenTheFileRegrows) {
  set_len(4 * 4096);
  fill(0, 4 * 4096, 'a');
  auto mapping = FileMapping::make(fd_, 4 * 4096);
  ASSERT_TRUE(mapping);
  const uint8_t* old_reservation = mapping->bytes(0, 4 * 4096);
  set_len(uint64_t(1) << 30);
  mapping->grown(uint64_t(1) << 30);
  const uint8_t* current = mapping->bytes(0, 4 * 4096);
  ASSERT_NE(current, old_reservation);

  // Cut to a length inside a system page: that page stays mapped (the
  // system gives zeros past the end), the pages after it read as zeros in
  // every reservation instead of faulting.
  mapping->shrinking(4096 + 512);
  set_len(4096 + 512);
  EXPECT_EQ(mapping->readable_len(), 4096u + 512);
  EXPECT_EQ(mapping->bytes(4096, 1024), nullptr);
  for (const uint8_t* base : {old_reservation, current}) {
    EXPECT_TRUE(all_are(base, 4096 + 512, 'a'));
    EXPECT_TRUE(all_are(base + 4096 + 512, 4096 - 512, 0));
    EXPECT_TRUE(all_are(base + 2 * 4096, 2 * 4096, 0));
  }

  set_len(3 * 4096);
  fill(2 * 4096, 4096, 'c');
  mapping->grown(3 * 4096);
  ASSERT_NE(mapping->bytes(2 * 4096, 4096), nullptr);
  EXPECT_TRUE(all_are(mapping->bytes(2 * 4096, 4096), 4096, 'c'));
}

// The process's resident shared pages, in bytes.
uint64_t resident_shared_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long size = 0, resident = 0, shared = 0;
  int got = std::fscanf(statm, "%llu %llu %llu", &size, &resident, &shared);
  std::fclose(statm);
  return got == 3 ? uint64_t(shared) * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
}

// Pages a writer's point reads mapped stay while the process's mapped
// pages are within the writer's budget, and all go after a commit once they
// are past it; the bytes read the same when touched again.
TEST_F(MappedFile, WritesLetMappedPagesGoPastTheWritersBudget) {
  constexpr uint64_t len = uint64_t(16) << 20;
  set_len(len);
  for (uint64_t at = 0; at < len; at += 4096) fill(at, 4096, char('a' + (at / 4096) % 26));
  auto mapping = FileMapping::make(fd_, len);
  ASSERT_TRUE(mapping);
  const uint8_t* first = mapping->bytes(0, 4096);
  for (uint64_t at = 0; at < len; at += 4096) ASSERT_TRUE(all_are(mapping->bytes(at, 4096), 4096, char('a' + (at / 4096) % 26)));
  const uint64_t touched = resident_shared_bytes();

  mapping->set_writer_resident_budget(touched + len);
  mapping->bound_after_writes();
  EXPECT_GT(resident_shared_bytes() + len / 4, touched);

  mapping->set_writer_resident_budget(0);
  mapping->bound_after_writes();
  EXPECT_LT(resident_shared_bytes() + len / 2, touched);
  for (uint64_t at = 0; at < len; at += 4096) ASSERT_TRUE(all_are(mapping->bytes(at, 4096), 4096, char('a' + (at / 4096) % 26)));
  EXPECT_TRUE(all_are(first, 4096, 'a'));
}

// A reader's first read in a window maps all of it when the system holds
// every page there, and a window with a page the system does not hold is
// left to faults; the writer's letting go makes windows map again. Bytes
// read the same either way, up to a last page cut short by the file's end.
TEST_F(MappedFile, AReadersFirstReadMapsItsWholeWindowWhenTheSystemHoldsIt) {
  constexpr uint64_t window = FileMapping::READER_WINDOW_BYTES;
  const uint64_t len = 3 * window + 4096 + 100;
  set_len(len);
  auto page_fill = [](uint64_t at) { return char('a' + (at / 4096) % 26); };
  for (uint64_t at = 0; at < len; at += 4096) {
    // The second window's page 7 is a hole: no page of the file there.
    if (at == window + 7 * 4096) continue;
    fill(at, std::min<uint64_t>(4096, len - at), page_fill(at));
  }
  auto mapping = FileMapping::make(fd_, len);
  ASSERT_TRUE(mapping);
  mapping->set_writer_resident_budget(0);

  uint64_t before = resident_shared_bytes();
  const uint8_t* first = mapping->bytes(4096, 4096, true);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(all_are(first, 4096, page_fill(4096)));
  EXPECT_GE(resident_shared_bytes(), before + window - 64 * 1024);

  // The window with a hole: only what a fault maps.
  before = resident_shared_bytes();
  ASSERT_TRUE(all_are(mapping->bytes(window + 2 * 4096, 4096, true), 4096, page_fill(window + 2 * 4096)));
  EXPECT_LT(resident_shared_bytes(), before + window / 2);
  EXPECT_TRUE(all_are(mapping->bytes(window + 7 * 4096, 4096, true), 4096, 0));

  // The last window holds the page cut short by the end of the file.
  const uint8_t* tail = mapping->bytes(3 * window, 4096 + 100, true);
  ASSERT_NE(tail, nullptr);
  EXPECT_TRUE(all_are(tail, 4096, page_fill(3 * window)));
  EXPECT_TRUE(all_are(tail + 4096, 100, page_fill(3 * window + 4096)));
  EXPECT_EQ(mapping->bytes(len - 10, 100, true), nullptr);
  EXPECT_NE(mapping->bytes(len, 0, true), nullptr);

  // Let go by the writer, the first window maps whole again.
  mapping->bound_after_writes();
  before = resident_shared_bytes();
  EXPECT_TRUE(all_are(mapping->bytes(8 * 4096, 4096, true), 4096, page_fill(8 * 4096)));
  EXPECT_GE(resident_shared_bytes(), before + window - 64 * 1024);
  EXPECT_TRUE(all_are(first, 4096, page_fill(4096)));
}

// A file that outgrows its reservation leaves the pages touched in the old
// one behind: they stop counting as resident, and bytes handed out from
// there read the same when touched again.
TEST_F(MappedFile, GrowthPastTheReservationLetsTheOldPagesGo) {
  constexpr uint64_t len = uint64_t(16) << 20;
  set_len(len);
  for (uint64_t at = 0; at < len; at += 4096) fill(at, 4096, char('a' + (at / 4096) % 26));
  auto mapping = FileMapping::make(fd_, len);
  ASSERT_TRUE(mapping);
  const uint8_t* old = mapping->bytes(0, len);
  for (uint64_t at = 0; at < len; at += 4096) ASSERT_TRUE(all_are(old + at, 4096, char('a' + (at / 4096) % 26)));
  const uint64_t touched = resident_shared_bytes();

  const uint64_t large = uint64_t(1) << 30;
  set_len(large);
  mapping->grown(large);
  ASSERT_NE(mapping->bytes(0, 4096), old);
  EXPECT_LT(resident_shared_bytes() + len / 2, touched);
  for (uint64_t at = 0; at < len; at += 4096) ASSERT_TRUE(all_are(old + at, 4096, char('a' + (at / 4096) % 26)));
}

}  // namespace
}  // namespace vorn::tree_store::page_store
