#include "kit/byte_size.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace kit {
namespace {

TEST(ByteSize, BothFormsAtEachUnitBoundary) {
  struct Case {
    std::uint64_t bytes;
    const char* terabytes;
    const char* gigabytes;
  };
  const Case cases[] = {
      {0, "0 B", "0 B"},
      {1023, "1023 B", "1023 B"},
      {1024, "1.0 KB", "1.0 KB"},
      {1536, "1.5 KB", "1.5 KB"},
      {1'048'575, "1024.0 KB", "1024.0 KB"},
      {1'048'576, "1.0 MB", "1.0 MB"},
      {5u << 20, "5.0 MB", "5.0 MB"},
      {1'073'741'824, "1.0 GB", "1.00 GB"},
      {1'099'511'627'776, "1.0 TB", "1024.00 GB"},
      {3ull << 40, "3.0 TB", "3072.00 GB"},
      {1ull << 50, "1024.0 TB", "1048576.00 GB"},
      {18'446'744'073'709'551'615ULL, "16777216.0 TB", "17179869184.00 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_bytes(c.bytes), c.terabytes) << c.bytes;
    EXPECT_EQ(format_bytes(c.bytes, ByteUnits::UpToGigabytes), c.gigabytes) << c.bytes;
  }
}

struct stat file(ino_t inode, nlink_t links, off_t size, blkcnt_t blocks) {
  struct stat st {};
  st.st_dev = 7;
  st.st_ino = inode;
  st.st_mode = S_IFREG | 0644;
  st.st_nlink = links;
  st.st_size = size;
  st.st_blocks = blocks;
  return st;
}

// A file all of whose names go frees its blocks once, at the last; one
// with a name left frees nothing. A copy takes a file's room once, a
// sparse file its blocks, any other its length.
TEST(ByteSize, SeveralNamesOfAFileCountOnce) {
  const struct stat alone = file(1, 1, 10000, 24);
  const struct stat three = file(2, 3, 5000, 16);
  const struct stat kept = file(3, 2, 700, 8);
  const struct stat sparse = file(4, 1, 1 << 30, 2048);

  RemovalTally freed;
  EXPECT_EQ(freed.freed(alone), 24u * 512);
  EXPECT_EQ(freed.freed(three), 0u);
  EXPECT_EQ(freed.freed(kept), 0u);
  EXPECT_EQ(freed.freed(three), 0u);
  EXPECT_EQ(freed.freed(three), 16u * 512);
  EXPECT_EQ(freed.freed(sparse), 2048u * 512);

  EXPECT_EQ(bytes_a_copy_takes(alone), 10000u);
  EXPECT_EQ(bytes_a_copy_takes(sparse), 2048u * 512);
  EXPECT_EQ(bytes_a_copy_takes(file(5, 1, 1 << 20, 0)), 0u);  // all hole
  CopyRoom room;
  EXPECT_EQ(room.add(three), 5000u);
  EXPECT_EQ(room.add(three), 0u);
  EXPECT_EQ(room.add(alone), 10000u);
  EXPECT_EQ(room.add(alone), 10000u);  // a second look at a file of one name is another file
  EXPECT_EQ(room.add(sparse), 2048u * 512);
  EXPECT_EQ(room.total(), 5000u + 20000u + 2048u * 512);
}

}  // namespace
}  // namespace kit
