#pragma once
// One B-tree over either the in-memory test page store or the engine's real
// transactional page manager (on a simulated disk), with the few transaction
// steps the tree tests need: commit the pages written so far, then release
// the committed pages the tree let go of.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vorn/btree_checker.h"
#include "vorn/crash_backend.h"
#include "vorn/memory_page_store.h"
#include "vorn/tree_store/btree.h"
#include "vorn/tree_store/transactional_pages.h"

namespace vorn::tree_store::testing {

enum class StoreKind { Memory, Transactional };

class TreeHarness {
 public:
  TreeHarness(StoreKind kind, uint32_t page_size, TreeTypes types = TreeTypes::of(kStrType, kBytesType.as_value()))
      : types_(types) {
    if (kind == StoreKind::Memory) {
      memory_ = std::make_shared<MemoryPageStore>(page_size);
      pages_ = memory_;
    } else {
      auto mem = page_store::TransactionalMemory::make(
          vorn::test::crash_backend(std::make_shared<vorn::test::CrashDisk>()), true, page_size,
          std::nullopt, 1 << 22, 1 << 22, false);
      if (!mem) {
        ADD_FAILURE() << mem.error().text();
        return;
      }
      mem_ = *mem;
      baseline_pages_in_use_ = pages_in_use();
      allocated_ = std::make_shared<AllocatedPages>();
      pages_ = std::make_shared<TransactionalPages>(mem_, allocated_);
    }
    freed_ = std::make_shared<FreedPages>();
    failure_ = std::make_shared<WriteFailure>();
    tree_.emplace(std::nullopt, pages_, freed_, failure_, types_);
  }

  BtreeMut& tree() { return *tree_; }
  PageStore& pages() { return *pages_; }
  const std::shared_ptr<PageStore>& pages_ptr() { return pages_; }
  MemoryPageStore* memory() { return memory_.get(); }
  FreedPages& freed() { return *freed_; }
  WriteFailure& failure() { return *failure_; }
  TreeTypes types() const { return types_; }

  // Finalises the checksums, commits, and frees the released committed pages.
  void commit() {
    auto root = tree_->finalize_dirty_checksums();
    ASSERT_TRUE(root) << root.error().text();
    std::lock_guard freed_lock(freed_->mutex);
    if (memory_) {
      memory_->commit();
      memory_->release(freed_->pages);
      return;
    }
    auto done = mem_->non_durable_commit(*root, std::nullopt, std::nullopt, ++transaction_id_);
    ASSERT_TRUE(done) << done.error().text();
    auto ignore = page_store::PageTrackerPolicy::ignore();
    for (PageNumber page : freed_->pages) {
      auto freed = mem_->free(page, ignore);
      ASSERT_TRUE(freed) << freed.error().text();
    }
    freed_->pages.clear();
    std::lock_guard allocated_lock(allocated_->mutex);
    allocated_->policy = page_store::PageTrackerPolicy::new_tracking();
  }

  // Data pages the real page manager has handed out (all regions).
  uint64_t pages_in_use() const {
    auto allocators = mem_->allocators_copy();
    uint64_t total = 0;
    for (const auto& region : allocators.region_allocators) total += region.len();
    return total - mem_->count_free_pages();
  }

  // The structural check. With the in-memory store also that every page the
  // store holds is either in the tree or waiting in the freed list; with the
  // real page manager, right after a commit, that the pages in use beyond
  // an empty file's are exactly the tree's.
  void check_structure(bool just_committed = false) {
    std::function<bool(PageNumber)> is_allocated;
    std::set<PageNumber> held;
    if (memory_) {
      held = memory_->allocated();
      is_allocated = [&](PageNumber page) { return held.count(page) == 1; };
    }
    TreeCheck check = check_btree(*pages_, tree_->get_root(), types_, is_allocated);
    ASSERT_TRUE(check.ok()) << check.text();
    if (memory_) {
      std::set<PageNumber> expected = check.pages;
      std::lock_guard lock(freed_->mutex);
      for (PageNumber page : freed_->pages) {
        ASSERT_TRUE(expected.insert(page).second) << "freed page still in the tree " << page.text();
      }
      ASSERT_EQ(held, expected) << "pages leaked or lost";
    } else if (just_committed) {
      uint64_t tree_pages = 0;
      for (PageNumber page : check.pages) tree_pages += uint64_t{1} << page.page_order;
      ASSERT_EQ(pages_in_use() - baseline_pages_in_use_, tree_pages) << "pages leaked or lost";
    }
  }

 private:
  TreeTypes types_;
  std::shared_ptr<MemoryPageStore> memory_;
  std::shared_ptr<page_store::TransactionalMemory> mem_;
  std::shared_ptr<AllocatedPages> allocated_;
  std::shared_ptr<PageStore> pages_;
  std::shared_ptr<FreedPages> freed_;
  std::shared_ptr<WriteFailure> failure_;
  std::optional<BtreeMut> tree_;
  uint64_t transaction_id_ = 1;
  uint64_t baseline_pages_in_use_ = 0;
};

inline std::string text_of(Bytes bytes) { return std::string(as_text(bytes)); }

}  // namespace vorn::tree_store::testing
