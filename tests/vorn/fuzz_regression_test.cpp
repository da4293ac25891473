// Inputs on which the fuzz targets under fuzz/ once crashed the engine,
// replayed through the same calls (the fuzz build runs them too, from
// fuzz/regressions/). Each must now end in an error or a sound answer.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "vorn/damaged_database.h"
#include "vorn/tree_store/page_store/region.h"
#include "vorn/types.h"

namespace vorn {
namespace {

ByteVec regression_input(const std::string& name) {
  std::ifstream file(std::string(VD_SOURCE_DIR) + "/fuzz/regressions/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return ByteVec(std::istreambuf_iterator<char>(file), {});
}

// The allocator target's input: kind byte, u16 length, body.
Bytes allocator_body(const ByteVec& input) {
  size_t length = input[1] | (size_t(input[2]) << 8);
  return Bytes(input).subspan(3, std::min(length, input.size() - 3));
}

TEST(FuzzRegressions, RegionTrackerWithAClearSpareSummaryBit) {
  // The root level of an order's bitmap had a clear bit beyond its length;
  // the search for a free region followed it past the level below.
  ByteVec input = regression_input("vorn_allocator/tracker-spare-bit-clear");
  auto tracker = tree_store::page_store::RegionTracker::from_page(allocator_body(input));
  ASSERT_TRUE(tracker) << tracker.error().text();
  for (uint8_t order = 0; order < tracker->order_trackers.size(); ++order) {
    auto region = tracker->find_free(order);
    if (region) {
      EXPECT_LT(*region, tracker->capacity());
    }
  }
}

// Damaged database files: each must open with an error, or open, scan,
// take a write and close without stopping the process; both over the
// in-memory storage and over a real file read through its mapping (bit 2
// of the first byte).
TEST(FuzzRegressions, DamagedDatabaseFiles) {
  for (const char* name : {"allocation-of-a-page-taken-out", "staged-table-missing-from-directory",
                           "in-place-write-key-not-found"}) {
    ByteVec input = regression_input(std::string("vorn_database/") + name);
    for (bool real_file : {false, true}) {
      SCOPED_TRACE(std::string(name) + (real_file ? " over a real file" : " in memory"));
      input[0] = real_file ? uint8_t(input[0] | 4) : uint8_t(input[0] & ~4);
      fuzz::run_damaged_database(input);
    }
  }
}

}  // namespace
}  // namespace vorn
