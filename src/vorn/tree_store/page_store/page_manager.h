// TransactionalMemory: the page store of the engine. It allocates and frees
// runs of pages in the file's regions (growing the file when none has room),
// hands out read-only and writable page handles through the page cache,
// remembers the pages allocated since the last commit, and owns the
// super-header with its two commit slots and the commit protocol.
//
// Threads: shared by reference counting between the database handle and
// every transaction. Any number of threads may read pages and roots; one
// write transaction at a time allocates, frees and commits. Lock order:
// state, then allocated_since_commit, then the page cache's locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>

#include "kit/mutex.h"
#include "vorn/error.h"
#include "vorn/tree_store/page_store/base.h"
#include "vorn/tree_store/page_store/cached_file.h"
#include "vorn/tree_store/page_store/header.h"
#include "vorn/tree_store/page_store/layout.h"
#include "vorn/tree_store/page_store/page_set.h"
#include "vorn/tree_store/page_store/region.h"

namespace vorn::tree_store::page_store {

// Shared, immutable page bytes and the page's number.
class ReadOnlyPage {
 public:
  ReadOnlyPage(PageNumber page_number, PageBuffer mem) : page_number_(page_number), mem_(std::move(mem)) {}
  std::span<const uint8_t> memory() const { return *mem_; }
  PageNumber get_page_number() const { return page_number_; }
  const PageBuffer& buffer() const { return mem_; }
  PageBuffer take_buffer() && { return std::move(mem_); }

 private:
  PageNumber page_number_;
  PageBuffer mem_;
};

// How a page read uses the page cache.
//  Writer: the write transaction's view, its buffered pages included.
//  Committed: a page of a committed snapshot. Such a page is never in the
//    write buffer: every commit writes the buffer out before it publishes
//    its roots, and a write transaction writes only pages that no live
//    snapshot can reach. So readers skip the buffer and its lock.
//  Once: a committed page read once by a walk (a walk over the whole file
//    in repair, a cursor's walk in key order); a miss is read from the file
//    and not kept in the read cache, so the walk neither evicts the pages
//    readers use nor grows the cache by the file's size.
enum class PageRead { Writer, Committed, Once };

// A page being written; its bytes go back to the write buffer when it is
// destroyed. Only pages allocated since the last commit are written.
class PageMut {
 public:
  PageMut(PageNumber page_number, WritablePage page) : page_number_(page_number), page_(std::move(page)) {}
  std::span<const uint8_t> memory() const { return page_.mem(); }
  std::span<uint8_t> memory_mut() { return page_.mem_mut(); }
  PageNumber get_page_number() const { return page_number_; }

 private:
  PageNumber page_number_;
  WritablePage page_;
};

// Whether a caller wants its allocations recorded. Writers keep one behind
// a mutex of their own.
struct PageTrackerPolicy {
  enum class Kind { Ignore, Track, Closed };

  Kind kind = Kind::Ignore;
  std::set<PageNumber> pages;  // Track: pages allocated and not freed

  static PageTrackerPolicy ignore() { return {Kind::Ignore, {}}; }
  static PageTrackerPolicy new_tracking() { return {Kind::Track, {}}; }
  // Ends recording and returns the recorded pages.
  std::set<PageNumber> close();
  void insert(PageNumber page);  // on allocation
  void remove(PageNumber page);  // on free
};

// Minimum usable bytes of a new file, and in pages.
inline constexpr uint64_t MIN_USABLE_BYTES = 1024 * 1024;
inline constexpr uint64_t MIN_DESIRED_USABLE_PAGES = 10;
inline constexpr uint64_t MAX_REGION_SIZE = uint64_t(1) << 32;
inline constexpr uint32_t DEFAULT_PAGES_PER_REGION = uint32_t(1) << 20;
// The largest step by which the file grows at once.
inline constexpr uint64_t MAX_GROWTH_STEP = uint64_t(64) << 20;

class TransactionalMemory {
 public:
  // Opens the page store on the storage, creating a new database in it when
  // it is empty and may_initialize is set. A read-only store never writes
  // the storage, not even at close: a file that needs repair is refused
  // (DatabaseError::repair_needed_read_only) instead of repaired.
  static std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> make(
      std::unique_ptr<StorageBackend> storage, bool may_initialize, uint32_t page_size,
      std::optional<uint64_t> requested_region_size, size_t read_cache_size_bytes,
      size_t write_cache_size_bytes, bool use_file_format_v3, bool read_only = false);

  // The orderly close: saves the allocator state (format 2) and clears the
  // file's recovery mark. Does nothing when recovery is needed.
  ~TransactionalMemory();
  TransactionalMemory(const TransactionalMemory&) = delete;
  TransactionalMemory& operator=(const TransactionalMemory&) = delete;

  // Pages. A page number outside the file is reported as corruption.
  Result<ReadOnlyPage> get_page(PageNumber page) const;
  Result<ReadOnlyPage> get_page_extended(PageNumber page, PageRead mode) const;
  // A page of a committed snapshot from the file's mapping, checked like
  // get_page; none when it must be read through get_page_extended
  // (Committed) instead. The bytes stay valid while this object lives; a
  // reader must keep its snapshot registered while it holds them, since the
  // file under them changes once their pages are freed and written again.
  // `whole_window`: a reader's point read, which may map the pages around
  // it in one call (FileMapping::bytes).
  Result<std::optional<std::span<const uint8_t>>> get_mapped_page(PageNumber page,
                                                                  bool whole_window = false) const;
  // A reader's point read of a committed page (get_mapped_page with
  // whole_window), compiled into the caller: the page's mapped bytes, `len`
  // of them, or null when get_mapped_page must answer instead (a page
  // outside the file, an earlier I/O failure, a page not mapped). Every
  // level of every get passes here, and the calls and results of the full
  // path were a tenth of a get's instructions.
  const uint8_t* mapped_point_read(PageNumber page, uint64_t& len) const {
    uint64_t offset = 0;
    if (!inside_file(page, offset, len)) return nullptr;
    auto mapped = storage_.read_mapped(offset, len, true);
    return mapped ? *mapped : nullptr;
  }
  // The page from the write buffer, checked like get_page; none when the
  // buffer does not hold it.
  Result<std::optional<ReadOnlyPage>> get_buffered_page(PageNumber page) const;
  // Starts loading what get_buffered_page of these pages reads (writing
  // thread only; a hint: a page not buffered, or a damaged number, is
  // passed over).
  void prefetch_buffered(std::span<const PageNumber> pages) const;
  // Asks the system to read the whole file ahead (before a walk over it).
  void prefetch_file() const;
  // Only for pages allocated since the last commit.
  Result<PageMut> get_page_mut(PageNumber page);
  // A new run of at least `bytes` bytes, recorded as uncommitted and in the
  // policy. Grows the file when no region has room. The run is zero from
  // `zero_from` on; the caller writes every byte before that.
  Result<PageMut> allocate(size_t bytes, PageTrackerPolicy& policy, size_t zero_from = 0);
  // Returns the page to its allocator at once. A page outside the file or
  // not allocated (a double free) is reported as corruption.
  Result<void> free(PageNumber page, PageTrackerPolicy& policy);
  // Frees the page only when it was allocated since the last commit.
  Result<bool> free_if_uncommitted(PageNumber page, PageTrackerPolicy& policy);
  bool uncommitted(PageNumber page) const;
  // Records the page as allocated in its region's allocator (repair and
  // allocator-state bookkeeping). A page outside the file or already in
  // use is reported as corruption.
  Result<void> mark_page_allocated(PageNumber page);
  // Corruption when `free` would refuse the page: it lies outside the file
  // or is not in use. Changes nothing.
  Result<void> check_freeable(PageNumber page) const;

  uint32_t get_page_size() const { return page_size_; }
  std::optional<BtreeHeader> get_data_root() const;
  std::optional<BtreeHeader> get_system_root() const;
  std::optional<BtreeHeader> get_freed_root() const;
  Result<uint64_t> get_last_committed_transaction_id() const;
  bool used_two_phase_commit() const;

  // Marks the file dirty on disk before the first write transaction. Until
  // it has succeeded the store writes nothing at its close: an open that
  // fails before it leaves the file as the open found it (or as its repair
  // left it).
  Result<void> begin_writable();
  bool writable() const { return writable_.load(std::memory_order_acquire); }
  // Durable commit of a new set of roots into the secondary slot.
  Result<void> commit(std::optional<BtreeHeader> data_root, std::optional<BtreeHeader> system_root,
                      std::optional<BtreeHeader> freed_root, uint64_t transaction_id,
                      bool barrier_only, bool two_phase);
  // Makes the roots visible to later transactions without writing the header.
  Result<void> non_durable_commit(std::optional<BtreeHeader> data_root,
                                  std::optional<BtreeHeader> system_root,
                                  std::optional<BtreeHeader> freed_root, uint64_t transaction_id);
  // Frees every page allocated since the last commit.
  Result<void> rollback_uncommitted_writes();
  // Puts the header, with magic, into the write buffer at offset 0.
  Result<void> write_header(const DatabaseHeader& header);

  // Places the region tracker page (format 2 files) and makes the header
  // naming it durable.
  Result<void> allocate_region_tracker_page();

  // Repair of a file left by an unclean end. needs_repair: the header's
  // recovery mark. begin_repair: every page free, to be marked again with
  // mark_page_allocated. repair_primary_corrupted: trust the other slot.
  // end_repair: place the region tracker page and take the rebuilt state
  // into use; the file stays marked dirty until the orderly close.
  bool needs_repair() const;
  void begin_repair();
  void repair_primary_corrupted();
  Result<void> end_repair();

  // Whether the file needs repair before it may be written.
  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  bool read_only() const { return read_only_; }
  // After a failed commit: refuse further commits until the file is reopened.
  void set_needs_recovery() { needs_recovery_.store(true, std::memory_order_release); }
  // Takes a saved allocator state instead of repairing: replaces the
  // allocators, resized to the current layout, places the region tracker
  // page (format 2) and marks the file as not needing repair in memory.
  Result<void> load_allocators(Allocators allocators);
  uint8_t file_format() const { return file_format_; }
  // An open option, set before the first transaction: every durable commit
  // is two-phase and saves the allocator state, so that an open after a
  // crash loads that state instead of walking every tree.
  void set_save_allocator_state_at_commit(bool on) { save_allocator_state_at_commit_ = on; }
  bool save_allocator_state_at_commit() const { return save_allocator_state_at_commit_; }
  // Which pages the writer may write before its commit (see
  // PagedCachedFile::set_settled_filter); set before the first transaction.
  void set_settled_filter(SettledFilter filter) { storage_.set_settled_filter(filter); }
  // A copy of the live header (diagnostics and tests).
  DatabaseHeader header_copy() const;
  // Number of free data pages over all regions (diagnostics and tests).
  uint64_t count_free_pages() const;
  // A copy of the allocation state (tests).
  Allocators allocators_copy() const;
  // The saved lengths of the region allocators, in region order, and of the
  // region tracker, read under the state lock without copying the state.
  struct AllocatorStateLengths {
    std::vector<size_t> regions;
    size_t tracker = 0;
  };
  AllocatorStateLengths allocator_state_lengths() const;
  // The allocation state as it is saved: the bytes of each region
  // allocator, in region order, then those of the region tracker, written
  // under the state lock without copying the state first.
  std::vector<std::vector<uint8_t>> serialized_allocator_state() const;
  const PagedCachedFile& storage() const { return storage_; }

 private:
  struct InMemoryState {
    DatabaseHeader header;
    Allocators allocators;
  };

  TransactionalMemory(std::unique_ptr<StorageBackend> storage, uint32_t page_size,
                      size_t read_cache_size_bytes, size_t write_cache_size_bytes);

  std::optional<DatabaseError> initialize(uint32_t page_size, uint64_t region_size, bool use_v3);
  std::optional<DatabaseError> open_existing(uint32_t page_size);

  std::pair<uint64_t, uint64_t> address_range(PageNumber page) const {
    return page.address_range(page_size_, region_size_, region_header_size_);
  }
  // Whether the page lies inside the data pages of the file; its offset
  // and length when it does.
  bool inside_file(PageNumber page, uint64_t& offset, uint64_t& len) const {
    if (page.page_order > MAX_MAX_PAGE_ORDER || region_max_data_pages_ == 0 ||
        page.region >= num_regions_.load(std::memory_order_acquire) ||
        (uint64_t(page.page_index) + 1) << page.page_order > region_max_data_pages_) {
      return false;
    }
    std::tie(offset, len) = address_range(page);
    return offset + len <= layout_len_.load(std::memory_order_acquire);
  }
  // Corruption when the page does not lie inside the data pages of the file.
  Result<void> check_in_file(PageNumber page) const;
  Result<PageMut> allocate_helper(size_t bytes, bool lowest, bool record, size_t zero_from = 0);
  std::optional<std::pair<uint32_t, uint32_t>> find_free_block(InMemoryState& state, uint8_t order,
                                                                bool lowest);
  Result<void> grow(InMemoryState& state, uint8_t order);
  void free_helper(InMemoryState& state, PageNumber page);
  // Records / forgets a page allocated since the last commit; the second
  // answers whether it was recorded.
  void note_uncommitted(PageNumber page) VD_REQUIRES(allocated_mutex_);
  bool forget_uncommitted(PageNumber page) VD_REQUIRES(allocated_mutex_);
  void clear_uncommitted() VD_REQUIRES(allocated_mutex_);
  Result<void> check_allocated(const InMemoryState& state, PageNumber page) const;
  bool try_shrink(InMemoryState& state);
  void set_layout_len(const DatabaseLayout& layout);
  const TransactionHeader& newest_slot(const DatabaseHeader& header) const;
  void close();

  PagedCachedFile storage_;
  // Lock order: the state before the pages allocated since the commit.
  mutable kit::Mutex allocated_mutex_ VD_ACQUIRED_AFTER(state_mutex_);
  PageSet allocated_since_commit_ VD_GUARDED_BY(allocated_mutex_);
  // The same pages, those it covers, for lookups without the lock; changed
  // only under allocated_mutex_, beside allocated_since_commit_.
  PageBits uncommitted_bits_;
  mutable kit::Mutex state_mutex_;
  InMemoryState state_ VD_GUARDED_BY(state_mutex_);
  uint64_t region_size_ = 0;
  uint64_t region_header_size_ = 0;
  uint32_t page_size_ = 0;
  uint32_t region_max_data_pages_ = 0;
  std::atomic<bool> needs_recovery_{false};
  bool read_only_ = false;
  std::atomic<bool> writable_{false};
  std::atomic<bool> read_from_secondary_{false};
  // Length and region count of the current layout, for page reads that
  // take no lock.
  std::atomic<uint64_t> layout_len_{0};
  std::atomic<uint32_t> num_regions_{0};
  uint8_t file_format_ = FILE_FORMAT_VERSION2;
  bool save_allocator_state_at_commit_ = false;
  // The super-header as the file holds it since the open, until the next
  // header write; lets begin_writable skip a write of the same bytes.
  std::optional<std::array<uint8_t, DB_HEADER_SIZE>> header_on_disk_;
  // The super-header and length the file had when it was opened, kept
  // while nothing but begin_writable's mark has changed them and no commit
  // (durable or not) was made: the close then puts them back, so that a
  // session that committed nothing (a command that failed, a read that met
  // a damaged page) leaves the file byte for byte as it found it.
  std::optional<std::array<uint8_t, DB_HEADER_SIZE>> found_header_;
  uint64_t found_len_ = 0;
  std::atomic<bool> changed_since_open_{false};
  // Puts the found header back (and the found length) when nothing was
  // changed since the open; true when it did.
  bool restore_found_state();
  // Puts header bytes into the write buffer at offset 0.
  Result<void> put_header_bytes(std::span<const uint8_t> bytes);
};

}  // namespace vorn::tree_store::page_store
