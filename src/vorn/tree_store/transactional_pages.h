#pragma once
// The page store as the B-tree code sees it, over the engine's transactional
// page manager: reads and writes go to the manager's page cache, and every
// allocation and immediate free is recorded in the tracker of the write
// transaction (namespace) the trees belong to. A reader's view uses a
// tracker that ignores recording; it never allocates, and its reads say how
// they use the page cache (see PageRead).
//
// Thread rules: reads may run on any thread; allocation and freeing only in
// the single write transaction. The tracker's lock is taken inside each
// allocation and free, after the caller's freed-list lock.
//
// A reader of committed snapshots gets page bytes from the file's mapping
// where there is one, and so does the writer for every page it did not
// write itself. Such bytes are not owned by a page buffer: every page
// handed out shares one holder per store, which keeps the page manager
// (and with it the mapping) alive and, when a reader gave one, the
// registration of its snapshot, so that no page still held is freed and
// written again. The writer's committed pages stay as they are until its
// transaction ends: a committed page it releases is reused only later.
//
// Cursors walking a tree in key order do not: each committed page they
// reach is read once, as a private copy from the file (PageRead::Once).
// Leaves in key order lie all over the file, so a walk mapped one page per
// leaf, and the first touch of each newly mapped page (a fault, in a
// virtual machine an exit to the host as well) cost several times the read
// call; the copies also keep a walk over a large file from holding its
// pages resident, with no letting go of pages to pay for.

#include <memory>
#include <mutex>

#include "kit/mutex.h"
#include "vorn/tree_store/btree_base.h"
#include "vorn/tree_store/page_store/page_manager.h"

namespace vorn::tree_store {

// The pages a write transaction allocated, behind their lock.
struct AllocatedPages {
  AllocatedPages() = default;
  // Pages tracked by `initial` from the start, before any other thread sees them.
  explicit AllocatedPages(page_store::PageTrackerPolicy initial) : policy(std::move(initial)) {}

  kit::Mutex mutex;
  page_store::PageTrackerPolicy policy VD_GUARDED_BY(mutex) = page_store::PageTrackerPolicy::new_tracking();
};

class TransactionalPages : public PageStore {
 public:
  TransactionalPages(std::shared_ptr<page_store::TransactionalMemory> mem,
                     std::shared_ptr<AllocatedPages> allocated,
                     page_store::PageRead reads = page_store::PageRead::Writer,
                     std::shared_ptr<const void> snapshot = nullptr);

  Result<PageRef> get_page(PageNumber page) override { return read_page(page, false); }
  Result<void> get_page_into(PageNumber page, PageRef& into) override;
  // A walk's committed pages are private copies read from the file.
  Result<PageRef> get_page_walked(PageNumber page) override { return read_page(page, true); }
  Result<PageMut> get_page_mut(PageNumber page) override;
  Result<PageMut> allocate(size_t bytes) override;
  Result<void> free(PageNumber page) override;
  Result<bool> free_if_uncommitted(PageNumber page) override;
  bool uncommitted(PageNumber page) override;
  void prefetch_uncommitted(std::span<const PageNumber> pages) override;
  uint32_t page_size() const override;

  const std::shared_ptr<page_store::TransactionalMemory>& memory() const { return mem_; }

 private:
  Result<PageRef> read_page(PageNumber page, bool walked);

  std::shared_ptr<page_store::TransactionalMemory> mem_;
  std::shared_ptr<AllocatedPages> allocated_;
  page_store::PageRead reads_;
  // The holder of the mapped pages handed out (none for walks over the
  // whole file).
  std::shared_ptr<const void> mapped_owner_;
};

}  // namespace vorn::tree_store
