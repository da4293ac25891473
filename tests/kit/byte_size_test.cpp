#include "kit/byte_size.h"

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

}  // namespace
}  // namespace kit
