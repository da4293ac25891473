/*
 * Runs kit::parallel_ranges over item counts from 0 to 100003 and tallies the visits to each index
 * in atomics, so ranges may run at the same time.
 */
#include "kit/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

// Every index is handed out exactly once, whatever the sizes.
TEST(ParallelRanges, CoverEveryIndexOnce) {
  for (std::size_t n : {0u, 1u, 7u, 1000u, 100003u}) {
    for (std::size_t min_range : {0u, 1u, 64u, 4096u}) {
      std::vector<std::atomic<int>> hits(n);
      kit::parallel_ranges(n, min_range, [&](std::size_t begin, std::size_t end) {
        ASSERT_LT(begin, end);
        for (std::size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
      });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " " << min_range << " " << i;
    }
  }
  // 100 items cannot fill one range of 4096.
  EXPECT_EQ(kit::parallel_width(100, 4096), 1u);
}
