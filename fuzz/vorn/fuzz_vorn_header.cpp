// The super-header and its commit slots: decoding arbitrary bytes, and for
// whatever decodes, encoding again, the layout and the choice of the slot
// to trust after an unclean end.
#include <cstdint>
#include <cstdlib>

#include "vorn/tree_store/page_store/header.h"

using namespace vorn::tree_store::page_store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto slot = TransactionHeader::from_bytes(bytes.first(std::min<size_t>(size, COMMIT_SLOT_SIZE)))) {
    auto again = TransactionHeader::from_bytes(slot->first.to_bytes());
    if (!again || !(again->first == slot->first)) std::abort();
  }
  auto decoded = DatabaseHeader::from_bytes(bytes);
  if (!decoded) return 0;
  auto& [header, repair] = *decoded;
  auto encoded = header.to_bytes(true);
  auto again = DatabaseHeader::from_bytes(encoded);
  if (!again || !(again->first == header)) std::abort();
  if (header.page_size != 0 && header.region_max_data_pages != 0) (void)header.layout();
  (void)header.pick_primary_for_repair(repair);
  return 0;
}
