// Allocator and bitmap byte forms: the region tracker, a region's buddy
// allocator and both bitmaps. Whatever decodes must encode to the same
// bytes' meaning again and stay usable: allocations and frees driven by
// the input keep the allocator consistent.
#include <cstdlib>

#include "vorn/fuzz_input.h"
#include "vorn/tree_store/page_store/buddy_allocator.h"
#include "vorn/tree_store/page_store/region.h"

using namespace vorn::tree_store::page_store;

namespace {

// Values are compared, not bytes, so input that spells the same value in another way passes, while
// an encoding that fails to decode aborts.
template <class T>
void round_trip(const T& value) {
  auto again = T::from_bytes(value.to_vec());
  if (!again || !(*again == value)) std::abort();
}

// Each step takes an operation byte and an order byte, and a placed allocation takes four more for
// its page. Held records just what this function allocated, so blocks already taken in the decoded
// state are never freed here. A free with nothing held falls through to alloc.
void exercise(BuddyAllocator& allocator, vorn::fuzz::FuzzInput& ops) {
  std::vector<std::pair<uint32_t, uint8_t>> held;
  for (int step = 0; step < 64 && !ops.data.empty(); ++step) {
    uint8_t op = ops.byte();
    uint8_t order = uint8_t(ops.byte() % (allocator.max_order + 1));
    if (op % 4 == 0 && !held.empty()) {
      auto [page, held_order] = held.back();
      held.pop_back();
      allocator.free(page, held_order);
    } else if (op % 4 == 1) {
      // The lower bound of 1 keeps the modulo from dividing by zero when the allocator has no
      // pages.
      uint32_t page = ops.u32() % std::max<uint32_t>(1, allocator.len());
      // Clears the low order bits so the block starts on a multiple of its size: with order 3,
      // page 13 becomes 8.
      page &= ~((uint32_t(1) << order) - 1);
      if (allocator.lies_in_free_space(page, order)) {
        allocator.record_alloc(page, order);
        held.emplace_back(page, order);
      }
    } else if (auto page = op % 4 == 2 ? allocator.alloc_lowest(order) : allocator.alloc(order)) {
      held.emplace_back(*page, order);
    }
  }
  // Checked once with the held blocks still out and again after their return, so a fault in either
  // direction shows.
  if (!allocator.is_consistent()) std::abort();
  for (auto [page, order] : held) allocator.free(page, order);
  if (!allocator.is_consistent()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::FuzzInput in{{data, size}};
  uint8_t kind = in.byte() % 4;
  // The length splits the input: bytes after the body stay in the reader and become the operations
  // for exercise.
  uint32_t body_length = in.u16();
  auto body = in.take(body_length);
  switch (kind) {
    case 0:
      if (auto bitmap = U64GroupedBitmap::from_bytes(body)) round_trip(*bitmap);
      break;
    case 1:
      if (auto bitmap = BtreeBitmap::from_bytes(body)) {
        round_trip(*bitmap);
        (void)bitmap->find_first_unset();
      }
      break;
    case 2:
      if (auto allocator = BuddyAllocator::from_bytes(body)) {
        round_trip(*allocator);
        exercise(*allocator, in);
      }
      break;
    default:
      if (auto tracker = RegionTracker::from_page(body)) {
        // The tracker is decoded by from_page, so round_trip, which calls from_bytes, is not used
        // here.
        auto again = RegionTracker::from_page(tracker->to_vec());
        if (!again || !(*again == *tracker)) std::abort();
        for (uint8_t order = 0; order < tracker->order_trackers.size(); ++order) (void)tracker->find_free(order);
      }
      break;
  }
  return 0;
}
