// Recycled page buffers and the write-out of the write buffer in runs.
#include "vorn/tree_store/page_store/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "vorn/tree_store/page_store/cached_file.h"

namespace vorn::tree_store::page_store {
namespace {

// Checks that page buffers filled with junk and released come back zeroed on request, and that a
// flush joins neighbouring pages into one vectored write, with offset 0 last. For the flush, a
// recording in-memory backend is handed to the cached file, pages are dirtied out of order, and
// the recorded calls and stored bytes are compared afterwards. The recorder's image holds 16 pages
// of 512 bytes, so page numbers must stay below 16 unless set_len grows it.
TEST(PageBuffers, ReusedBytesComeBackZeroedWhenAskedFor) {
  for (size_t len : {size_t(4096), size_t(512), size_t(3000)}) {  // pooled and heap sizes
    std::vector<PageBuffer> dirty;
    for (int i = 0; i < 64; ++i) {
      dirty.push_back(make_page_buffer(len));
      std::fill(dirty.back()->begin(), dirty.back()->end(), uint8_t(0xEE));
    }
    // All 64 dirtied buffers are held until here and released together, so the requests below can
    // meet their old bytes.
    dirty.clear();
    for (int i = 0; i < 64; ++i) {
      PageBuffer fresh = make_zeroed_page_buffer(len);
      ASSERT_EQ(fresh->size(), len);
      EXPECT_TRUE(std::all_of(fresh->begin(), fresh->end(), [](uint8_t b) { return b == 0; }))
          << len;
    }
  }
  std::vector<uint8_t> bytes = {1, 2, 3};
  PageBuffer copy = make_page_buffer_from(bytes);
  EXPECT_EQ(std::vector<uint8_t>(copy->begin(), copy->end()), bytes);
}

// Storage that records each vectored write as (offset, pieces).
class RunRecorder final : public StorageBackend {
 public:
  std::vector<std::pair<uint64_t, size_t>> runs;
  std::vector<uint64_t> written;  // offset of every write, in order
  std::vector<uint8_t> bytes = std::vector<uint8_t>(16 * 512);

  std::expected<uint64_t, IoError> len() const override { return bytes.size(); }
  std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override {
    return std::vector<uint8_t>(bytes.begin() + long(offset), bytes.begin() + long(offset + len));
  }
  std::expected<void, IoError> set_len(uint64_t len) override {
    bytes.resize(len);
    return {};
  }
  std::expected<void, IoError> sync_data(bool) override { return {}; }
  std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    std::copy(data.begin(), data.end(), bytes.begin() + long(offset));
    written.push_back(offset);
    return {};
  }
  std::expected<void, IoError> write_vectored(
      uint64_t offset, std::span<const std::span<const uint8_t>> pieces) override {
    // Only the call is noted; the base implementation must pass the pieces on to write() above,
    // which copies them into bytes.
    runs.emplace_back(offset, pieces.size());
    return StorageBackend::write_vectored(offset, pieces);
  }
  std::string describe() const override { return "RunRecorder"; }
};

TEST(PagedCachedFile, FlushWritesAdjacentPagesInOneRunEach) {
  constexpr uint64_t PAGE = 512;
  auto backend = std::make_unique<RunRecorder>();
  // Taken before the move, which leaves backend null; the file then owns the recorder, so disk is
  // valid only while file lives.
  RunRecorder& disk = *backend;
  PagedCachedFile file(std::move(backend), PAGE, 1 << 20, 1 << 20);
  // Pages 5, 1, 2, 0, 9 and 7: runs 1-2, 5, 7 and 9, in offset order, and
  // then the page at offset 0 (the super-header) alone, last.
  for (uint64_t page : {5, 1, 2, 0, 9, 7}) {
    auto written = file.write(page * PAGE, PAGE, true);
    ASSERT_TRUE(written);
    // Page 0 stores 1 and page 9 stores 10, so no written page can be mistaken for the zeroed
    // image.
    written->mem_mut()[0] = uint8_t(page + 1);
  }
  ASSERT_TRUE(file.flush(false));
  using Run = std::pair<uint64_t, size_t>;
  // Pages 1 and 2 give offset 512 with two pieces; offset 0 is absent because it must not arrive
  // as a vectored write.
  EXPECT_EQ(disk.runs, (std::vector<Run>{{PAGE, 2}, {5 * PAGE, 1}, {7 * PAGE, 1}, {9 * PAGE, 1}}));
  ASSERT_FALSE(disk.written.empty());
  EXPECT_EQ(disk.written.back(), 0u);
  for (uint64_t page : {0, 1, 2, 5, 7, 9}) EXPECT_EQ(disk.bytes[page * PAGE], page + 1) << page;
  // Written out, the pages are served from the read cache.
  auto cached = file.read(2 * PAGE, PAGE, false);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->at(0), 3);
}

}  // namespace
}  // namespace vorn::tree_store::page_store
