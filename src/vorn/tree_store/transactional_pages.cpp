#include "vorn/tree_store/transactional_pages.h"

namespace vorn::tree_store {

namespace {

PageMut writable(page_store::PageMut page) {
  PageNumber number = page.get_page_number();
  std::span<uint8_t> bytes = page.memory_mut();
  return PageMut{number, PageOwner(std::move(page)), bytes};
}

// What keeps pages read from the file's mapping valid.
struct MappedPagesOwner {
  std::shared_ptr<page_store::TransactionalMemory> mem;
  std::shared_ptr<const void> snapshot;
};

}  // namespace

TransactionalPages::TransactionalPages(std::shared_ptr<page_store::TransactionalMemory> mem,
                                       std::shared_ptr<AllocatedPages> allocated,
                                       page_store::PageRead reads, std::shared_ptr<const void> snapshot)
    : mem_(std::move(mem)), allocated_(std::move(allocated)), reads_(reads) {
  if (reads_ != page_store::PageRead::Once) {
    mapped_owner_ = std::make_shared<MappedPagesOwner>(MappedPagesOwner{mem_, std::move(snapshot)});
  }
}

Result<PageRef> TransactionalPages::get_page(PageNumber page) {
  // The writer reads a committed page from the mapping too: no write of
  // this transaction reaches it, since a committed page it releases is
  // reused only by a later transaction. Its own pages come from the write
  // buffer.
  if (mapped_owner_ && (reads_ == page_store::PageRead::Committed || !mem_->uncommitted(page))) {
    auto mapped = mem_->get_mapped_page(page);
    if (!mapped) return std::unexpected(mapped.error());
    if (*mapped) return PageRef{page, mapped_owner_, **mapped};
  }
  auto read = mem_->get_page_extended(page, reads_);
  if (!read) return std::unexpected(read.error());
  // The page's shared buffer owns the bytes: no holder of its own.
  Bytes bytes = read->memory();
  return PageRef{page, std::move(*read).take_buffer(), bytes};
}

Result<PageMut> TransactionalPages::get_page_mut(PageNumber page) {
  auto write = mem_->get_page_mut(page);
  if (!write) return std::unexpected(write.error());
  return writable(std::move(*write));
}

Result<PageMut> TransactionalPages::allocate(size_t bytes) {
  std::lock_guard lock(allocated_->mutex);
  auto page = mem_->allocate(bytes, allocated_->policy, bytes);
  if (!page) return std::unexpected(page.error());
  return writable(std::move(*page));
}

Result<void> TransactionalPages::free(PageNumber page) {
  std::lock_guard lock(allocated_->mutex);
  return mem_->free(page, allocated_->policy);
}

Result<bool> TransactionalPages::free_if_uncommitted(PageNumber page) {
  std::lock_guard lock(allocated_->mutex);
  return mem_->free_if_uncommitted(page, allocated_->policy);
}

bool TransactionalPages::uncommitted(PageNumber page) { return mem_->uncommitted(page); }

uint32_t TransactionalPages::page_size() const { return mem_->get_page_size(); }

}  // namespace vorn::tree_store
