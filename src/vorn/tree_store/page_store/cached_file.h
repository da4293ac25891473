// File access of the page store. StorageBackend is the interface of the
// storage under the database; CheckedBackend wraps it and refuses every
// call after the first failure; PagedCachedFile adds a striped read cache,
// a budgeted write buffer of modified pages and, over a real file, a
// read-only mapping of it through which committed pages are read (by
// readers of snapshots, and by the writer for pages it did not write).
//
// The two budgets are one pool: modified pages of a large transaction may
// take the room clean pages do not use, so that a page changed again and
// again before a commit reaches the file once.
//
// Threads: PagedCachedFile is shared by all threads of a database; any
// number may read, one writer changes pages. The writing thread alone
// changes the write buffer, so its own looks into it (read_buffered,
// prefetch_buffered) take no lock. Lock order: the write buffer before a
// read-cache stripe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/mutex.h"
#include "vorn/error.h"
#include "vorn/tree_store/page_store/buffer_pool.h"
#include "vorn/tree_store/page_store/file_mapping.h"
#include "vorn/tree_store/page_store/lru_cache.h"

namespace vorn::tree_store::page_store {

// The storage under a database: every byte of the file passes through it.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual std::expected<uint64_t, IoError> len() const = 0;
  virtual std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const = 0;
  // Reads out.size() bytes into out; by default through read().
  virtual std::expected<void, IoError> read_into(uint64_t offset, std::span<uint8_t> out) const;
  // Reads like read_into; when the bytes are not in memory, the aligned
  // window of `window` bytes around them is read ahead as well. By default
  // the window is prefetched, then read_into.
  virtual std::expected<void, IoError> read_into_around(uint64_t offset, std::span<uint8_t> out,
                                                        uint64_t window) const;
  virtual std::expected<void, IoError> set_len(uint64_t len) = 0;
  // Makes earlier writes durable; barrier_only may be weaker, never stronger.
  virtual std::expected<void, IoError> sync_data(bool barrier_only) = 0;
  virtual std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Writes the pieces one after the other from offset on; by default one
  // write() per piece.
  virtual std::expected<void, IoError> write_vectored(uint64_t offset,
                                                      std::span<const std::span<const uint8_t>> pieces);
  // Hints that the range will be read soon; by default nothing.
  virtual void prefetch(uint64_t offset, uint64_t len) const {}
  // Starts making the bytes written so far durable without waiting for
  // it: a later sync_data has less left to wait for. Promises nothing by
  // itself and returns no failure (one it meets is reported by the next
  // sync_data); by default nothing.
  virtual void start_writeback() {}
  // Diagnostic text naming the type and its one field.
  virtual std::string describe() const = 0;
  // The open file under the storage, for mapping it; -1 when there is none.
  virtual int mappable_descriptor() const { return -1; }
};

// The backend plus a flag set by its first failure and never cleared.
class CheckedBackend {
 public:
  explicit CheckedBackend(std::unique_ptr<StorageBackend> backend) : backend_(std::move(backend)) {}

  Result<uint64_t> len() const;
  Result<std::vector<uint8_t>> read(uint64_t offset, size_t len) const;
  Result<void> read_into(uint64_t offset, std::span<uint8_t> out) const;
  Result<void> read_into_around(uint64_t offset, std::span<uint8_t> out, uint64_t window) const;
  Result<void> set_len(uint64_t len);
  Result<void> sync_data(bool barrier_only);
  Result<void> write(uint64_t offset, std::span<const uint8_t> data);
  Result<void> write_vectored(uint64_t offset, std::span<const std::span<const uint8_t>> pieces);

  bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
  // PreviousIo when the flag is set.
  Result<void> check_failure() const;
  void set_failed() const { io_failed_.store(true, std::memory_order_release); }
  const StorageBackend& backend() const { return *backend_; }
  void prefetch(uint64_t offset, uint64_t len) const { backend_->prefetch(offset, len); }
  void start_writeback() {
    if (!io_failed()) backend_->start_writeback();
  }

 private:
  // The result of a backend call; a failure sets the flag.
  template <class T>
  Result<T> checked(std::expected<T, IoError> result) const {
    if (!result) {
      set_failed();
      return std::unexpected(StorageError::from_io(std::move(result.error())));
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }

  std::unique_ptr<StorageBackend> backend_;
  mutable std::atomic<bool> io_failed_{false};
};

// The write buffer: a null buffer marks a page out for writing. Each entry
// keeps its buffer's bytes' address beside it, so that the writer reaches
// a page's bytes from the table without first loading the buffer's holder.
// An entry may be written ahead: its bytes are in the file already (see
// PagedCachedFile::set_settled_filter), and the commit does not write it
// again unless it is taken for writing meanwhile.
class LRUWriteCache {
 public:
  struct Entry {
    PageBuffer buffer;
    const uint8_t* data = nullptr;  // buffer's bytes while buffer is set
    bool written = false;           // written ahead, unchanged since
  };
  struct Popped {
    uint64_t key = 0;
    PageBuffer buffer;
    bool written = false;
  };

  void insert(uint64_t key, PageBuffer buffer);  // the key must be new
  // Marks the entry recently used; null when absent or out for writing.
  PageBuffer get(uint64_t key) const;
  // The entry, unmarked; null when absent.
  const Entry* peek(uint64_t key) const { return cache_.peek(key); }
  // Starts loading the table slot of `key` (a hint).
  void prefetch_slot(uint64_t key) const { cache_.prefetch_slot(key); }
  // The entry's slot (null inside while out for writing), marked recently
  // used and no longer written ahead (`was_written`: whether it was); null
  // when absent. Moving the buffer out marks it out for writing.
  PageBuffer* find(uint64_t key, bool& was_written);
  void put_back(uint64_t key, PageBuffer buffer);
  std::optional<PageBuffer> remove(uint64_t key, bool& was_written);
  std::optional<Popped> pop_lowest_priority();
  void reinsert(uint64_t key, PageBuffer value, bool written = false);
  size_t size() const { return cache_.size(); }
  bool empty() const { return cache_.empty(); }
  // Bytes of the entries written ahead.
  size_t written_bytes() const { return written_bytes_; }
  void clear() {
    cache_.clear();
    written_bytes_ = 0;
  }
  // f(key, buffer, written ahead).
  template <class F>
  void for_each(F f) {
    cache_.for_each([&](uint64_t key, Entry& entry) { f(key, entry.buffer, entry.written); });
  }

 private:
  static Entry entry_of(PageBuffer buffer, bool written = false) {
    const uint8_t* data = buffer ? buffer->data() : nullptr;
    return Entry{std::move(buffer), data, written};
  }
  bool forget_written(Entry& entry) {
    if (!entry.written) return false;
    entry.written = false;
    written_bytes_ -= entry.buffer->size();
    return true;
  }
  LRUCache<Entry> cache_;
  size_t written_bytes_ = 0;
};

// Readers of committed pages look up under a shared lock; the writer
// changes the buffer under an exclusive one and reads it without a lock.
struct WriteBuffer {
  kit::SharedMutex mutex;
  LRUWriteCache cache VD_GUARDED_BY(mutex);
};

// A page taken out of the write buffer for writing; alone holds its bytes
// and returns them to the write buffer when destroyed.
class WritablePage {
 public:
  WritablePage(std::shared_ptr<WriteBuffer> buffer, uint64_t offset, PageBuffer data);
  // Handles are moved several times on their way to the tree code: a move
  // and the destruction of the moved-from handle stay inline.
  WritablePage(WritablePage&& other) noexcept
      : buffer_(std::move(other.buffer_)), offset_(other.offset_), data_(std::move(other.data_)) {}
  WritablePage& operator=(WritablePage&& other) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage() {
    if (buffer_ && data_) put_back();
  }

  uint64_t offset() const { return offset_; }
  std::span<const uint8_t> mem() const { return *data_; }
  // Bytes to change; a reader that still holds the old bytes keeps them.
  std::span<uint8_t> mem_mut();

 private:
  void put_back();
  std::shared_ptr<WriteBuffer> buffer_;
  uint64_t offset_ = 0;
  PageBuffer data_;
};

inline constexpr size_t READ_CACHE_STRIPES = 131;
// The aligned window read ahead around a committed page missed by the cache
// and by the system's own cache.
inline constexpr uint64_t READ_AROUND_BYTES = 128 * 1024;
// The bytes written to the file after which a commit that is not
// synchronised starts their write-out to storage.
inline constexpr uint64_t WRITEBACK_HINT_BYTES = 4 * 1024 * 1024;
// Settled pages (see set_settled_filter) are written ahead of the commit
// in batches of this share of the write buffer's budget, while the most
// recently used pages, twice a batch, stay unwritten.
inline constexpr size_t EARLY_WRITE_BATCH_SHARE = 24;
inline constexpr size_t EARLY_WRITE_WASTE_SHARE = 4;

// Whether a buffered page is unlikely to change again before the commit
// (for the B-trees: a leaf, which the commit only reads, where it rewrites
// every changed branch with its children's new checksums).
using SettledFilter = bool (*)(std::span<const uint8_t> page);

class PagedCachedFile {
 public:
  PagedCachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                  size_t read_cache_budget, size_t write_buffer_budget);

  Result<uint64_t> raw_file_len() const { return file_.len(); }
  Result<std::vector<uint8_t>> read_direct(uint64_t offset, size_t len) const {
    return file_.read(offset, len);
  }
  // A page through the caches. skip_write_buffer: a page of a committed
  // snapshot, which is never buffered; a miss of such a page in the system's
  // cache too reads the window around it ahead.
  Result<PageBuffer> read(uint64_t offset, size_t len, bool skip_write_buffer);
  // The page as the write buffer holds it; null when it holds none of
  // this length (the writer's own pages are found there first). Only on
  // the writing thread, which alone changes the buffer: it looks without
  // the lock.
  PageBuffer read_buffered(uint64_t offset, size_t len) const;
  // Starts loading what read_buffered of these offsets reads: first every
  // table slot, then each page's holder and first bytes. Writing thread
  // only; a hint, which changes nothing.
  void prefetch_buffered(std::span<const uint64_t> offsets) const;
  // A read of a committed page that is read once (a walk): served from
  // the read cache when there, else from the file without filling the
  // cache, the window around it read ahead when the system's cache misses
  // it too. Skips the write buffer.
  Result<PageBuffer> read_once(uint64_t offset, size_t len);
  // A page of a committed snapshot straight from the file's mapping: null
  // when the file is not mapped or the page lies past the mapped length
  // (read it through read() then). The bytes stay valid while this object
  // lives. PreviousIo after an I/O failure, as a read of the file gives.
  // `whole_window`: a reader's point read (FileMapping::bytes).
  Result<const uint8_t*> read_mapped(uint64_t offset, size_t len, bool whole_window = false) const {
    if (!mapping_) return nullptr;
    if (file_.io_failed()) return std::unexpected(StorageError::previous_io());
    return mapping_->bytes(offset, len, whole_window);
  }
  // A page taken out of the write buffer for writing. overwrite: the page's
  // old content is not read; a buffer made fresh for it is zero from
  // `zero_from` on, and the caller writes every byte before that.
  Result<WritablePage> write(uint64_t offset, size_t len, bool overwrite, size_t zero_from = 0);
  void cancel_pending_write(uint64_t offset);
  void invalidate_cache(uint64_t offset, size_t len);
  void invalidate_cache_all();
  Result<void> flush_write_buffer();
  // After a commit that is not synchronised: once at least
  // WRITEBACK_HINT_BYTES went to the file since the last hint or sync,
  // starts their write-out to storage, so that the next sync finds little
  // left to write. Durability is that of the commit, unchanged. Then the
  // mapped pages the writer touched go when they take more than the
  // writer's budget (FileMapping::bound_after_writes).
  void start_writeback();
  // Lets the writer write settled pages before the commit: once the pages
  // not yet written have grown by a batch (1/EARLY_WRITE_BATCH_SHARE of
  // the write buffer's budget) past two batches since the last such write
  // (or the last flush), the least recently used settled pages, up to a
  // batch, go to the file and their write-out to storage starts (the
  // backend's start_writeback), so that the commit's sync finds less to
  // wait for. They stay buffered, marked written: reads find them there
  // and the commit's flush skips them, unless they are taken for writing
  // again. Pages only the writer can reach, as any page of the write
  // buffer; the super-header is never among them. A transaction that
  // takes back for writing or frees more than 1/EARLY_WRITE_WASTE_SHARE of
  // the bytes it wrote ahead (one that keeps changing the same pages, as a
  // large load in random order does) writes nothing more ahead until the
  // next flush. Without a filter (the default) every page waits for the
  // commit or the buffer's budget.
  void set_settled_filter(SettledFilter filter) { settled_ = filter; }
  Result<void> flush(bool barrier_only);
  // Sets the file's length; the mapping follows it, never reaching past
  // the end of the file.
  Result<void> resize(uint64_t len);

  CheckedBackend& checked_backend() { return file_; }
  const CheckedBackend& checked_backend() const { return file_; }
  size_t read_cache_used() const { return read_cache_used_.load(); }
  size_t write_buffer_used() const { return write_buffer_used_.load(); }

 private:
  struct Stripe {
    kit::SharedMutex lock;
    LRUCache<PageBuffer> cache VD_GUARDED_BY(lock);
  };
  Stripe& stripe_of(uint64_t offset) { return stripes_[offset % READ_CACHE_STRIPES]; }
  // Room for `len` more bytes of modified pages, `used_before` buffered
  // already. The write buffer may grow past its own budget into the part of
  // the read cache's that clean pages do not use: clean pages are dropped
  // first (reading a page again costs less than writing it twice), and only
  // when modified pages alone fill both budgets are the coldest written out.
  Result<void> make_room(size_t len, size_t used_before) VD_REQUIRES(write_buffer_->mutex);
  // Drops clean pages from the read cache, round the stripes, until at
  // least `bytes` are freed or it is empty.
  void drop_clean_pages(size_t bytes);
  // What the read cache may hold now: its own budget, less what modified
  // pages took of it.
  size_t read_cache_limit() const;
  // Writes the buffered pages, sorted by offset, adjacent pages together.
  Result<void> write_buffered_pages() VD_REQUIRES_SHARED(write_buffer_->mutex);
  // Writes pages sorted by offset, adjacent pages together in one call.
  Result<void> write_runs(std::span<const std::pair<uint64_t, const PageBytes*>> pages);
  // The early write of settled pages (see set_settled_filter), and its
  // state made new for the next transaction.
  Result<void> write_settled_pages() VD_REQUIRES(write_buffer_->mutex);
  void restart_early_writes();
  // Moves a page just written to the file into the read cache; false when
  // the read cache has no room for it.
  bool keep_in_read_cache(uint64_t offset, PageBuffer buffer);

  // What every mapped read loads, on a cache line of its own: the writer
  // keeps changing the stripes and the counters below.
  CheckedBackend file_;
  uint64_t page_size_;
  std::unique_ptr<FileMapping> mapping_;
  alignas(64) std::array<Stripe, READ_CACHE_STRIPES> stripes_;
  size_t read_cache_budget_;
  std::atomic<size_t> read_cache_used_{0};
  std::shared_ptr<WriteBuffer> write_buffer_;
  size_t write_buffer_budget_;
  // Both budgets: what clean and modified pages together may hold.
  size_t total_budget_;
  // The stripe drop_clean_pages starts at (writer only).
  size_t next_drop_stripe_ = 0;
  std::atomic<size_t> write_buffer_used_{0};
  // Bytes written to the file since the last sync or write-out hint.
  std::atomic<uint64_t> written_since_writeback_{0};
  // Early writes (writer only): the filter, and the buffered bytes at which
  // the next one starts.
  SettledFilter settled_ = nullptr;
  size_t early_batch_;
  size_t next_early_write_;
  // Since the last flush: bytes written ahead, and those of them taken
  // back for writing or freed.
  size_t written_ahead_ = 0;
  size_t rewritten_ = 0;
};

}  // namespace vorn::tree_store::page_store
