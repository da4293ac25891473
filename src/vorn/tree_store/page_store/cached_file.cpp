#include "vorn/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace vorn::tree_store::page_store {

// ---- StorageBackend -------------------------------------------------------

std::expected<void, IoError> StorageBackend::read_into(uint64_t offset, std::span<uint8_t> out) const {
  auto bytes = read(offset, out.size());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::memcpy(out.data(), bytes->data(), out.size());
  return {};
}

std::expected<void, IoError> StorageBackend::read_into_around(uint64_t offset, std::span<uint8_t> out,
                                                              uint64_t window) const {
  if (window > 0) prefetch(offset / window * window, window);
  return read_into(offset, out);
}

std::expected<void, IoError> StorageBackend::write_vectored(
    uint64_t offset, std::span<const std::span<const uint8_t>> pieces) {
  for (auto piece : pieces) {
    if (auto written = write(offset, piece); !written) return written;
    offset += piece.size();
  }
  return {};
}

// ---- CheckedBackend -------------------------------------------------------

Result<void> CheckedBackend::check_failure() const {
  if (io_failed()) return std::unexpected(StorageError::previous_io());
  return {};
}

Result<uint64_t> CheckedBackend::len() const {
  if (auto r = check_failure(); !r) return std::unexpected(r.error());
  return checked(backend_->len());
}

Result<std::vector<uint8_t>> CheckedBackend::read(uint64_t offset, size_t len) const {
  if (auto r = check_failure(); !r) return std::unexpected(r.error());
  return checked(backend_->read(offset, len));
}

Result<void> CheckedBackend::read_into(uint64_t offset, std::span<uint8_t> out) const {
  if (auto r = check_failure(); !r) return r;
  return checked(backend_->read_into(offset, out));
}

Result<void> CheckedBackend::read_into_around(uint64_t offset, std::span<uint8_t> out,
                                              uint64_t window) const {
  if (auto r = check_failure(); !r) return r;
  return checked(backend_->read_into_around(offset, out, window));
}

Result<void> CheckedBackend::set_len(uint64_t len) {
  if (auto r = check_failure(); !r) return r;
  return checked(backend_->set_len(len));
}

Result<void> CheckedBackend::sync_data(bool barrier_only) {
  if (auto r = check_failure(); !r) return r;
  return checked(backend_->sync_data(barrier_only));
}

Result<void> CheckedBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  if (auto r = check_failure(); !r) return r;
  return checked(backend_->write(offset, data));
}

Result<void> CheckedBackend::write_vectored(uint64_t offset,
                                            std::span<const std::span<const uint8_t>> pieces) {
  if (auto r = check_failure(); !r) return r;
  return checked(backend_->write_vectored(offset, pieces));
}

// ---- LRUWriteCache --------------------------------------------------------

void LRUWriteCache::insert(uint64_t key, PageBuffer buffer) {
  auto replaced = cache_.insert(key, entry_of(std::move(buffer)));
  check_invariant(!replaced, "page is new to the write buffer");
}

PageBuffer LRUWriteCache::get(uint64_t key) const {
  // A page out for writing is only reached through a damaged page number;
  // such a read is served from the file like a miss.
  const Entry* value = cache_.get(key);
  return value ? value->buffer : nullptr;
}

PageBuffer* LRUWriteCache::find(uint64_t key, bool& was_written) {
  Entry* value = cache_.get_mut(key);
  was_written = value && forget_written(*value);
  return value ? &value->buffer : nullptr;
}

void LRUWriteCache::put_back(uint64_t key, PageBuffer buffer) {
  Entry* value = cache_.get_mut(key);
  check_invariant(value != nullptr, "page put back is in the write buffer");
  check_invariant(value->buffer == nullptr, "page put back once");
  *value = entry_of(std::move(buffer));
}

std::optional<PageBuffer> LRUWriteCache::remove(uint64_t key, bool& was_written) {
  // A page out for writing stays: its WritablePage returns it. Only a
  // damaged page number can name it here.
  was_written = false;
  const Entry* value = cache_.get(key);
  if (!value || !value->buffer) return std::nullopt;
  auto removed = cache_.remove(key);
  was_written = forget_written(*removed);
  return std::move(removed->buffer);
}

std::optional<LRUWriteCache::Popped> LRUWriteCache::pop_lowest_priority() {
  auto popped = cache_.pop_lowest_priority();
  if (!popped) return std::nullopt;
  Entry& entry = popped->second;
  bool written = entry.written;
  forget_written(entry);
  return Popped{popped->first, std::move(entry.buffer), written};
}

void LRUWriteCache::reinsert(uint64_t key, PageBuffer value, bool written) {
  if (written) written_bytes_ += value->size();
  cache_.insert(key, entry_of(std::move(value), written));
}

// ---- WritablePage ---------------------------------------------------------

WritablePage::WritablePage(std::shared_ptr<WriteBuffer> buffer, uint64_t offset, PageBuffer data)
    : buffer_(std::move(buffer)), offset_(offset), data_(std::move(data)) {}

WritablePage& WritablePage::operator=(WritablePage&& other) noexcept {
  if (this != &other) {
    put_back();
    buffer_ = std::move(other.buffer_);
    offset_ = other.offset_;
    data_ = std::move(other.data_);
  }
  return *this;
}

void WritablePage::put_back() {
  if (!buffer_ || !data_) return;
  std::lock_guard lock(buffer_->mutex);
  buffer_->cache.put_back(offset_, std::move(data_));
  buffer_.reset();
}

std::span<uint8_t> WritablePage::mem_mut() {
  // A reader that still holds these bytes keeps them as they were: the page
  // gets a copy of its own. The engine writes only pages no reader can
  // reach, so this happens only with allocation state that a damaged file
  // got wrong.
  if (data_.use_count() != 1) {
    PageBuffer copy = make_page_buffer(data_->size());
    std::memcpy(copy->data(), data_->data(), data_->size());
    data_ = std::move(copy);
  }
  return *data_;
}

// ---- PagedCachedFile ------------------------------------------------------

namespace {

// The kernel sizes the page-cache pieces (folios) it creates after the
// length of each write, and every later write of one page into a large
// piece costs time in proportion to the piece's size: after 1 MiB writes a
// random 4 KiB write cost 2.5 times as much as after 16 KiB ones, and the
// large pieces were slower to create too. Runs of this many bytes at most
// keep the pieces small; the extra calls cost little.
constexpr uint64_t MAX_WRITE_RUN_BYTES = 16 * 1024;

}  // namespace

PagedCachedFile::PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                                 size_t read_cache_budget, size_t write_buffer_budget)
    : file_(std::move(backend)),
      page_size_(page_size),
      read_cache_budget_(read_cache_budget),
      write_buffer_(std::make_shared<WriteBuffer>()),
      write_buffer_budget_(write_buffer_budget),
      total_budget_(read_cache_budget + write_buffer_budget),
      early_batch_(std::max<size_t>(write_buffer_budget / EARLY_WRITE_BATCH_SHARE, 1)),
      next_early_write_(3 * early_batch_) {
  check_invariant(page_size > 0, "page_size > 0");
  int fd = file_.backend().mappable_descriptor();
  if (fd >= 0) {
    // Without a mapping every read goes through the page cache.
    if (auto len = file_.len()) mapping_ = FileMapping::make(fd, *len);
  }
}

Result<PageBuffer> PagedCachedFile::read(uint64_t offset, size_t len, bool skip_write_buffer) {
  // A buffer of another length at this offset (a page number of the wrong
  // order from a damaged file) is never handed out for this read.
  // An empty write buffer (the usual case after a durable commit) is not
  // locked at all: a page a reader may see got into it before the commit
  // that published the page, so its count is seen too.
  if (!skip_write_buffer && write_buffer_used_.load(std::memory_order_acquire) != 0) {
    std::shared_lock lock(write_buffer_->mutex);
    PageBuffer hit = write_buffer_->cache.get(offset);
    if (hit && hit->size() == len) return hit;
  }
  Stripe& stripe = stripe_of(offset);
  {
    std::shared_lock lock(stripe.lock);
    const PageBuffer* hit = stripe.cache.get(offset);
    if (hit && (*hit)->size() == len) return *hit;
  }
  PageBuffer buffer = make_page_buffer(len);
  // A committed page missing from the system's cache too: its neighbours
  // are read ahead with it, as the system does for a mapped file. Pages of
  // one tree written together lie together, so one disk read then serves
  // the next misses.
  auto done = skip_write_buffer ? file_.read_into_around(offset, *buffer, READ_AROUND_BYTES)
                                : file_.read_into(offset, *buffer);
  if (!done) return std::unexpected(done.error());
  size_t before = read_cache_used_.fetch_add(len);
  std::unique_lock lock(stripe.lock);
  if (auto replaced = stripe.cache.insert(offset, buffer)) read_cache_used_ -= (*replaced)->size();
  if (len > 0 && before + len > read_cache_limit()) {
    size_t removed = 0;
    while (removed < len) {
      auto evicted = stripe.cache.pop_lowest_priority();
      if (!evicted) break;
      removed += evicted->second->size();
    }
    read_cache_used_ -= removed;
  }
  return buffer;
}

PageBuffer PagedCachedFile::read_buffered(uint64_t offset, size_t len) const
    VD_NO_THREAD_SAFETY_ANALYSIS {
  // The writing thread alone changes the buffer, so its own look needs no
  // lock: readers beside it only read the table and set atomic flags.
  if (write_buffer_used_.load(std::memory_order_relaxed) == 0) return nullptr;
  const LRUWriteCache::Entry* hit = write_buffer_->cache.peek(offset);
  if (!hit || !hit->buffer) return nullptr;
  // The bytes start loading while the holder is (its count changes below).
  __builtin_prefetch(hit->data);
  PageBuffer page = hit->buffer;
  return page->size() == len ? page : nullptr;
}

void PagedCachedFile::prefetch_buffered(std::span<const uint64_t> offsets) const
    VD_NO_THREAD_SAFETY_ANALYSIS {
  // Writing thread only, as read_buffered.
  if (offsets.empty() || write_buffer_used_.load(std::memory_order_relaxed) == 0) return;
  const LRUWriteCache& cache = write_buffer_->cache;
  for (uint64_t offset : offsets) cache.prefetch_slot(offset);
  for (uint64_t offset : offsets) {
    const LRUWriteCache::Entry* hit = cache.peek(offset);
    if (!hit || !hit->buffer) continue;
    __builtin_prefetch(hit->buffer.get());
    __builtin_prefetch(hit->data);
  }
}

Result<PageBuffer> PagedCachedFile::read_once(uint64_t offset, size_t len) {
  {
    Stripe& stripe = stripe_of(offset);
    std::shared_lock lock(stripe.lock);
    const PageBuffer* hit = stripe.cache.get(offset);
    if (hit && (*hit)->size() == len) return *hit;
  }
  PageBuffer buffer = make_page_buffer(len);
  // A walk in key order reaches the leaves of a tree all over the file: a
  // miss reads its neighbours ahead, which the walk's later misses find.
  if (auto done = file_.read_into_around(offset, *buffer, READ_AROUND_BYTES); !done) {
    return std::unexpected(done.error());
  }
  return buffer;
}

size_t PagedCachedFile::read_cache_limit() const {
  size_t dirty = write_buffer_used_.load(std::memory_order_relaxed);
  size_t beyond_own = dirty > write_buffer_budget_ ? dirty - write_buffer_budget_ : 0;
  return beyond_own >= read_cache_budget_ ? 0 : read_cache_budget_ - beyond_own;
}

void PagedCachedFile::drop_clean_pages(size_t bytes) {
  size_t removed = 0;
  size_t empty_in_a_row = 0;
  while (removed < bytes && empty_in_a_row < READ_CACHE_STRIPES) {
    Stripe& stripe = stripes_[next_drop_stripe_];
    next_drop_stripe_ = (next_drop_stripe_ + 1) % READ_CACHE_STRIPES;
    std::unique_lock lock(stripe.lock);
    auto evicted = stripe.cache.pop_lowest_priority();
    if (!evicted) {
      ++empty_in_a_row;
      continue;
    }
    empty_in_a_row = 0;
    size_t size = evicted->second->size();
    read_cache_used_ -= size;
    removed += size;
  }
}

Result<void> PagedCachedFile::make_room(size_t len, size_t used_before) {
  if (len == 0 || used_before + len <= write_buffer_budget_) return {};
  size_t dirty = used_before + len;
  if (dirty <= total_budget_) {
    size_t clean = read_cache_used_.load();
    if (dirty + clean > total_budget_) drop_clean_pages(dirty + clean - total_budget_);
    return {};
  }
  size_t removed = 0;
  while (true) {
    size_t n = write_buffer_->cache.size();
    if (n == 0) return {};
    while (true) {
      auto popped = write_buffer_->cache.pop_lowest_priority();
      if (!popped) return {};
      auto& [key, value, written_ahead] = *popped;
      if (!value) {
        write_buffer_->cache.reinsert(key, nullptr);
        if (--n == 0) return {};
        continue;
      }
      PageBuffer page = std::move(value);
      size_t size = page->size();
      // A page written ahead is on the file already.
      if (!written_ahead) {
        if (auto written = file_.write(key, *page); !written) {
          write_buffer_->cache.reinsert(key, std::move(page));
          return std::unexpected(written.error());
        }
        written_since_writeback_.fetch_add(size, std::memory_order_relaxed);
      }
      write_buffer_used_ -= size;
      removed += size;
      // Written out, the page is clean: the next read of it needs no disk.
      if (!keep_in_read_cache(key, std::move(page))) invalidate_cache(key, 0);
      if (removed >= len) return {};
      break;
    }
  }
}

Result<WritablePage> PagedCachedFile::write(uint64_t offset, size_t len, bool overwrite, size_t zero_from) {
  check_invariant(offset % page_size_ == 0, "offset is a multiple of the page size");
  std::lock_guard lock(write_buffer_->mutex);
  // A page already in the write buffer (the usual case for a page the
  // writer changes again) is taken out as it is. A read cache entry for it
  // can only come from a read while it was out for writing (a damaged page
  // number); the flush that writes it out replaces or drops that entry.
  bool was_written = false;
  PageBuffer* buffered = write_buffer_->cache.find(offset, was_written);
  if (buffered && *buffered && (*buffered)->size() == len) {
    if (was_written) rewritten_ += len;
    return WritablePage(write_buffer_, offset, std::move(*buffered));
  }
  PageBuffer cached;
  // Over a mapped file the read cache is mostly empty: committed pages are
  // read from the mapping. Its count goes up before an entry goes in, so a
  // count of zero means no entry for this page either.
  if (read_cache_used_.load(std::memory_order_acquire) != 0) {
    Stripe& stripe = stripe_of(offset);
    std::unique_lock stripe_lock(stripe.lock);
    if (auto removed = stripe.cache.remove(offset)) {
      read_cache_used_ -= (*removed)->size();
      // A cached buffer of another length came from a read of a damaged
      // page number; it is not this page's content.
      if ((*removed)->size() == len) cached = std::move(*removed);
    }
  }
  if (buffered) {
    // A page already out for writing, or buffered with another length, is
    // only reached through a damaged page number (overlapping runs). (The
    // read cache, changed since the look, is not the write buffer: the
    // slot found still holds.)
    return std::unexpected(StorageError::corrupted("page at offset " + std::to_string(offset) +
                                                   " written twice at once (damaged page number)"));
  }
  size_t before = write_buffer_used_.fetch_add(len);
  if (auto room = make_room(len, before); !room) {
    write_buffer_used_ -= len;
    return std::unexpected(room.error());
  }
  if (settled_ && before + len - write_buffer_->cache.written_bytes() >= next_early_write_) {
    if (auto early = write_settled_pages(); !early) {
      write_buffer_used_ -= len;
      return std::unexpected(early.error());
    }
  }
  PageBuffer content = std::move(cached);
  if (!content) {
    if (overwrite) {
      content = make_page_buffer(len);
      if (zero_from < len) std::memset(content->data() + zero_from, 0, len - zero_from);
    } else {
      content = make_page_buffer(len);
      if (auto done = file_.read_into(offset, *content); !done) {
        write_buffer_used_ -= len;
        return std::unexpected(done.error());
      }
    }
  }
  // The entry is born out for writing: the page hands its bytes in when done.
  write_buffer_->cache.insert(offset, nullptr);
  return WritablePage(write_buffer_, offset, std::move(content));
}

void PagedCachedFile::cancel_pending_write(uint64_t offset) {
  check_invariant(offset % page_size_ == 0, "offset is a multiple of the page size");
  std::lock_guard lock(write_buffer_->mutex);
  bool was_written = false;
  if (auto removed = write_buffer_->cache.remove(offset, was_written)) {
    write_buffer_used_ -= (*removed)->size();
    if (was_written) rewritten_ += (*removed)->size();
  }
  if (write_buffer_->cache.empty()) restart_early_writes();
}

void PagedCachedFile::restart_early_writes() {
  next_early_write_ = 3 * early_batch_;
  written_ahead_ = 0;
  rewritten_ = 0;
}

void PagedCachedFile::invalidate_cache(uint64_t offset, size_t /*len*/) {
  // No count, no entry (see write()).
  if (read_cache_used_.load(std::memory_order_acquire) == 0) return;
  Stripe& stripe = stripe_of(offset);
  std::unique_lock lock(stripe.lock);
  if (auto removed = stripe.cache.remove(offset)) read_cache_used_ -= (*removed)->size();
}

void PagedCachedFile::invalidate_cache_all() {
  for (Stripe& stripe : stripes_) {
    std::unique_lock lock(stripe.lock);
    while (auto evicted = stripe.cache.pop_lowest_priority()) read_cache_used_ -= evicted->second->size();
  }
}

Result<void> PagedCachedFile::write_buffered_pages() {
  std::vector<std::pair<uint64_t, const PageBytes*>> pages;
  pages.reserve(write_buffer_->cache.size());
  write_buffer_->cache.for_each([&](uint64_t offset, PageBuffer& value, bool written_ahead) {
    check_invariant(value != nullptr, "no page is out for writing at a flush");
    if (!written_ahead) pages.emplace_back(offset, value.get());
  });
  std::sort(pages.begin(), pages.end());
  // The super-header at offset 0 goes last: a process killed during the
  // write-out must not leave a header naming pages not yet written.
  const PageBytes* header = nullptr;
  if (!pages.empty() && pages.front().first == 0) {
    header = pages.front().second;
    pages.erase(pages.begin());
  }
  if (auto written = write_runs(pages); !written) return written;
  if (header) return file_.write(0, *header);
  return {};
}

Result<void> PagedCachedFile::write_runs(std::span<const std::pair<uint64_t, const PageBytes*>> pages) {
  std::vector<std::span<const uint8_t>> run;
  uint64_t run_start = 0, run_end = 0;
  for (size_t i = 0; i <= pages.size(); ++i) {
    bool extends = i < pages.size() && !run.empty() && pages[i].first == run_end &&
                   run.size() < IOV_MAX && run_end - run_start < MAX_WRITE_RUN_BYTES;
    if (!run.empty() && !extends) {
      if (auto written = file_.write_vectored(run_start, run); !written) return written;
      written_since_writeback_.fetch_add(run_end - run_start, std::memory_order_relaxed);
      run.clear();
    }
    if (i == pages.size()) break;
    if (run.empty()) run_start = run_end = pages[i].first;
    run.emplace_back(*pages[i].second);
    run_end += pages[i].second->size();
  }
  return {};
}

Result<void> PagedCachedFile::write_settled_pages() {
  // The coldest entries first: pages the writer has not touched for a
  // while. An entry out for writing, one not settled, one written ahead
  // already, or the super-header goes back to the buffer as it is. At most
  // a round of the buffer's entries is looked at, so a buffer of unsettled
  // pages costs one look per batch. The pages written stay buffered,
  // marked written: the commit's checksum pass reads them there and the
  // flush skips them.
  if (EARLY_WRITE_WASTE_SHARE * rewritten_ > written_ahead_) {
    next_early_write_ = SIZE_MAX;
    return {};
  }
  std::vector<std::pair<uint64_t, PageBuffer>> taken;
  size_t bytes = 0;
  size_t dirty = write_buffer_used_.load(std::memory_order_relaxed) - write_buffer_->cache.written_bytes();
  size_t keep = 2 * early_batch_;
  size_t budget = dirty > keep ? std::min(dirty - keep, early_batch_) : 0;
  for (size_t looked = 0, n = write_buffer_->cache.size(); looked < n && bytes < budget; ++looked) {
    auto popped = write_buffer_->cache.pop_lowest_priority();
    if (!popped) break;
    auto& [key, value, written_ahead] = *popped;
    if (!value || written_ahead || key == 0 || !settled_(*value)) {
      write_buffer_->cache.reinsert(key, std::move(value), written_ahead);
      continue;
    }
    bytes += value->size();
    taken.emplace_back(key, std::move(value));
  }
  next_early_write_ = dirty - bytes + early_batch_;
  if (taken.empty()) return {};
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<uint64_t, const PageBytes*>> pages;
  pages.reserve(taken.size());
  for (const auto& [key, value] : taken) pages.emplace_back(key, value.get());
  auto written = write_runs(pages);
  for (auto& [key, value] : taken) write_buffer_->cache.reinsert(key, std::move(value), bool(written));
  if (!written) return written;
  written_ahead_ += bytes;
  file_.start_writeback();
  return {};
}

bool PagedCachedFile::keep_in_read_cache(uint64_t offset, PageBuffer buffer) {
  size_t len = buffer->size();
  size_t before = read_cache_used_.fetch_add(len);
  if (before + len > read_cache_limit()) {
    read_cache_used_ -= len;
    return false;
  }
  Stripe& stripe = stripe_of(offset);
  std::unique_lock stripe_lock(stripe.lock);
  if (auto replaced = stripe.cache.insert(offset, std::move(buffer))) {
    read_cache_used_ -= (*replaced)->size();
  }
  return true;
}

Result<void> PagedCachedFile::flush_write_buffer() {
  // Only this (the writing) thread changes the buffer, so readers may go
  // on looking pages up while they are written out.
  {
    std::shared_lock lock(write_buffer_->mutex);
    if (auto written = write_buffered_pages(); !written) return written;
  }
  std::lock_guard lock(write_buffer_->mutex);
  // Written out, the pages are clean: the read cache may take them in at
  // its whole budget. Over a mapped file they are committed pages, which
  // every later read takes from the mapping: a copy kept would only take
  // room.
  write_buffer_used_ = 0;
  restart_early_writes();
  bool room = !mapping_;
  write_buffer_->cache.for_each([&](uint64_t offset, PageBuffer& value, bool) {
    if (room) room = keep_in_read_cache(offset, std::move(value));
    // Not kept: no older copy of the page may stay in the read cache.
    if (!room) invalidate_cache(offset, 0);
  });
  write_buffer_->cache.clear();
  return {};
}

void PagedCachedFile::start_writeback() {
  if (written_since_writeback_.load(std::memory_order_relaxed) < WRITEBACK_HINT_BYTES) return;
  written_since_writeback_.store(0, std::memory_order_relaxed);
  file_.start_writeback();
  // What the writer mapped while it copied pages on write need not stay
  // resident once written.
  if (mapping_) mapping_->bound_after_writes();
}

Result<void> PagedCachedFile::flush(bool barrier_only) {
  if (auto r = flush_write_buffer(); !r) return r;
  written_since_writeback_.store(0, std::memory_order_relaxed);
  return file_.sync_data(barrier_only);
}

Result<void> PagedCachedFile::resize(uint64_t len) {
  // Growing leaves every cached page valid; pages past a shorter end go.
  auto current = file_.len();
  if (!current) return std::unexpected(current.error());
  if (len < *current) invalidate_cache_all();
  if (mapping_) mapping_->shrinking(len);
  if (auto r = file_.set_len(len); !r) return r;
  if (mapping_) mapping_->grown(len);
  return {};
}

}  // namespace vorn::tree_store::page_store
