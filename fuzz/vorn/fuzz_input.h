#pragma once
// Helpers shared by the engine's fuzz targets: reading choices out of the
// input, and a read-only page store over pages cut from it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorn/tree_store/btree_base.h"

namespace vorn::fuzz {

// Takes bytes from the front of the input; past its end every read is 0.
struct FuzzInput {
  std::span<const uint8_t> data;

  uint8_t byte() {
    if (data.empty()) return 0;
    uint8_t b = data[0];
    data = data.subspan(1);
    return b;
  }
  uint32_t u16() { return byte() | (uint32_t(byte()) << 8); }
  uint32_t u32() { return u16() | (u16() << 16); }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, data.size());
    auto out = data.first(n);
    data = data.subspan(n);
    return out;
  }
  std::span<const uint8_t> rest() { return take(data.size()); }
};

// Page i of the input is PageNumber{0, i, 0}; every other page number is
// unreadable. Nothing can be written.
class InputPageStore final : public tree_store::PageStore {
 public:
  InputPageStore(std::vector<ByteVec> pages, uint32_t page_size) : pages_(std::move(pages)), page_size_(page_size) {}

  Result<tree_store::PageRef> get_page(tree_store::PageNumber page) override {
    if (page.region != 0 || page.page_order != 0 || page.page_index >= pages_.size()) {
      return std::unexpected(StorageError::corrupted("no page " + page.text()));
    }
    auto owner = std::make_shared<ByteVec>(pages_[page.page_index]);
    return tree_store::PageRef{page, owner, Bytes(*owner)};
  }
  Result<tree_store::PageMut> get_page_mut(tree_store::PageNumber) override { return refused(); }
  Result<tree_store::PageMut> allocate(size_t) override { return refused(); }
  Result<void> free(tree_store::PageNumber) override { return std::unexpected(refused().error()); }
  Result<bool> free_if_uncommitted(tree_store::PageNumber) override { return false; }
  bool uncommitted(tree_store::PageNumber) override { return false; }
  uint32_t page_size() const override { return page_size_; }

 private:
  static Result<tree_store::PageMut> refused() {
    return std::unexpected(StorageError::corrupted("the fuzz page store is read-only"));
  }
  std::vector<ByteVec> pages_;
  uint32_t page_size_;
};

}  // namespace vorn::fuzz
