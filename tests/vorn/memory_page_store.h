#pragma once
// An in-memory page store for B-tree tests. It follows the page manager's
// rules strictly so that tests catch tree code that breaks them: pages are
// runs of 2^order base pages; only pages allocated since the last commit may
// be opened writable or freed at once, and only when no other handle holds
// them; reading a page that is not allocated is an error. `commit` makes the
// pages written so far committed; `release` frees committed pages that a
// transaction listed as freed. Allocation can be made to fail after a number
// of calls.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn/tree_store/btree_base.h"

namespace vorn::tree_store::testing {

class MemoryPageStore : public PageStore {
 public:
  explicit MemoryPageStore(uint32_t page_size = 4096) : page_size_(page_size) {}

  Result<PageRef> get_page(PageNumber page) override {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(page);
    if (it == pages_.end()) {
      return std::unexpected(StorageError::corrupted("read of unallocated page " + page.text()));
    }
    return PageRef{page, it->second, Bytes(*it->second)};
  }

  Result<PageMut> get_page_mut(PageNumber page) override {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(page);
    check_invariant(it != pages_.end(), "writable page is allocated");
    check_invariant(uncommitted_.count(page) == 1, "writable page is uncommitted");
    check_invariant(it->second.use_count() == 1, "writable page is not shared");
    return PageMut{page, it->second, std::span<uint8_t>(*it->second)};
  }

  Result<PageMut> allocate(size_t bytes) override {
    std::lock_guard lock(mutex_);
    if (fail_allocation_after && allocations_ >= *fail_allocation_after) {
      return std::unexpected(StorageError::corrupted("injected allocation failure"));
    }
    ++allocations_;
    uint8_t order = 0;
    while ((uint64_t{page_size_} << order) < bytes) ++order;
    if (order >= next_index_.size()) next_index_.resize(order + 1, 0), free_.resize(order + 1);
    uint32_t index;
    if (!free_[order].empty()) {
      index = free_[order].back();
      free_[order].pop_back();
    } else {
      index = next_index_[order]++;
    }
    PageNumber page{0, index, order};
    auto buffer = std::make_shared<ByteVec>(uint64_t{page_size_} << order, 0);
    pages_[page] = buffer;
    uncommitted_.insert(page);
    return PageMut{page, buffer, std::span<uint8_t>(*buffer)};
  }

  Result<void> free(PageNumber page) override {
    std::lock_guard lock(mutex_);
    check_invariant(uncommitted_.erase(page) == 1, "page freed at once is uncommitted");
    drop(page);
    return {};
  }

  Result<bool> free_if_uncommitted(PageNumber page) override {
    std::lock_guard lock(mutex_);
    if (uncommitted_.erase(page) == 0) return false;
    drop(page);
    return true;
  }

  bool uncommitted(PageNumber page) override {
    std::lock_guard lock(mutex_);
    return uncommitted_.count(page) == 1;
  }

  uint32_t page_size() const override { return page_size_; }

  void commit() {
    std::lock_guard lock(mutex_);
    uncommitted_.clear();
  }

  // Frees committed pages that no reader can see any more.
  void release(std::vector<PageNumber>& pages) {
    std::lock_guard lock(mutex_);
    for (PageNumber page : pages) {
      check_invariant(uncommitted_.count(page) == 0, "released page is committed");
      drop(page);
    }
    pages.clear();
  }

  std::set<PageNumber> allocated() const {
    std::lock_guard lock(mutex_);
    std::set<PageNumber> out;
    for (auto& [page, bytes] : pages_) out.insert(page);
    return out;
  }

  // The live bytes of a page, for tests that damage a page.
  ByteVec& raw(PageNumber page) { return *pages_.at(page); }

  std::optional<size_t> fail_allocation_after;

 private:
  void drop(PageNumber page) {
    check_invariant(pages_.erase(page) == 1, "freed page is allocated");
    free_[page.page_order].push_back(page.page_index);
  }

  uint32_t page_size_;
  mutable std::mutex mutex_;
  std::unordered_map<PageNumber, std::shared_ptr<ByteVec>> pages_;
  std::unordered_set<PageNumber> uncommitted_;
  std::vector<uint32_t> next_index_;
  std::vector<std::vector<uint32_t>> free_;
  size_t allocations_ = 0;
};

}  // namespace vorn::tree_store::testing
