#include "scan/walk/worker_pool.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A buffer readied for its records may already hold some at its start (a
// listing grown past what it had): faulting and touching its pages on the
// pool leaves every value as it was.
TEST(WorkerPool, ReadyingALargeBufferKeepsWhatItHolds) {
  constexpr std::size_t kHeld = std::size_t{1} << 20;  // 8 MiB of values, pages of them
  std::vector<std::uint64_t> values(kHeld);
  for (std::size_t i = 0; i < kHeld; ++i) values[i] = i * 2654435761u + 1;
  values.reserve(5 * kHeld);
  scan::walk::prepare_large_buffer(values.data(), values.capacity() * sizeof(std::uint64_t) - 3);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < kHeld; ++i) changed += values[i] != i * 2654435761u + 1 ? 1 : 0;
  EXPECT_EQ(changed, 0u);
  values.resize(5 * kHeld);
  EXPECT_EQ(values.back(), 0u);
}

}  // namespace
