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

namespace {

PageRef page_ref(page_store::ReadOnlyPage read) {
  // The page's shared buffer owns the bytes: no holder of its own.
  Bytes bytes = read.memory();
  PageNumber number = read.get_page_number();
  return PageRef{number, std::move(read).take_buffer(), bytes};
}

}  // namespace

Result<PageRef> TransactionalPages::read_page(PageNumber page, bool walked) {
  // Which pages are the writer's own is known without a lock, so a
  // committed page costs no look into the write buffer. Its own pages come
  // from the buffer (a page the buffer no longer holds was written out and
  // is read like any other).
  bool own = reads_ == page_store::PageRead::Writer && mem_->uncommitted(page);
  if (own && mapped_owner_) {
    auto buffered = mem_->get_buffered_page(page);
    if (!buffered) return std::unexpected(buffered.error());
    if (*buffered) return page_ref(std::move(**buffered));
  }
  if (!own && walked) {
    // A walk reads each page once: a private copy from the file, not kept
    // in the read cache.
    auto read = mem_->get_page_extended(page, page_store::PageRead::Once);
    if (!read) return std::unexpected(read.error());
    return page_ref(std::move(*read));
  }
  // The writer reads a committed page from the mapping too: no write of
  // this transaction reaches it, since a committed page it releases is
  // reused only by a later transaction. Only readers map whole windows:
  // the writer's mapped pages are let go after its commits anyway.
  if (!own && mapped_owner_) {
    auto mapped = mem_->get_mapped_page(page, reads_ == page_store::PageRead::Committed);
    if (!mapped) return std::unexpected(mapped.error());
    if (*mapped) return PageRef{page, mapped_owner_, **mapped};
  }
  auto read = mem_->get_page_extended(page, reads_);
  if (!read) return std::unexpected(read.error());
  return page_ref(std::move(*read));
}

Result<void> TransactionalPages::get_page_into(PageNumber page, PageRef& into) {
  // A reader's committed page from the mapping, the common case of every
  // level of a get: its holder is the one every mapped page shares, which
  // `into` most often holds already (one share less taken and dropped per
  // level, on a count all reader threads share).
  if (reads_ == page_store::PageRead::Committed && mapped_owner_) {
    uint64_t len = 0;
    const uint8_t* bytes = mem_->mapped_point_read(page, len);
    if (!bytes) {
      // The full path names what is wrong, or reads the page another way.
      auto mapped = mem_->get_mapped_page(page, true);
      if (!mapped) return std::unexpected(mapped.error());
      if (*mapped) {
        bytes = (*mapped)->data();
        len = (*mapped)->size();
      }
    }
    if (bytes) {
      if (into.owner != mapped_owner_) into.owner = mapped_owner_;
      into.number = page;
      into.bytes = Bytes(bytes, len);
      return {};
    }
  }
  auto read = read_page(page, false);
  if (!read) return std::unexpected(read.error());
  into = std::move(*read);
  return {};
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

void TransactionalPages::prefetch_uncommitted(std::span<const PageNumber> pages) {
  // Only the writer reads its own pages from the write buffer.
  if (reads_ == page_store::PageRead::Writer) mem_->prefetch_buffered(pages);
}

uint32_t TransactionalPages::page_size() const { return mem_->get_page_size(); }

}  // namespace vorn::tree_store
