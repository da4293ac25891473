#include "vorn/tree_store/page_store/page_manager.h"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <string>

namespace vorn::tree_store::page_store {

namespace {

uint8_t order_for_pages(uint64_t pages) {
  if (pages <= 1) return 0;
  return uint8_t(std::bit_width(pages - 1));
}

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

DatabaseError invalid_data(std::string what) {
  return DatabaseError::from_storage(StorageError::from_io(IoError::invalid_data(std::move(what))));
}

DatabaseError corrupted(std::string what) {
  return DatabaseError::from_storage(StorageError::corrupted(std::move(what)));
}

// The geometry the header claims must be one this engine could have made.
std::optional<std::string> geometry_problem(const DatabaseHeader& h, uint32_t page_size) {
  if (h.page_size != page_size) {
    return "file page size " + std::to_string(h.page_size) + " differs from " + std::to_string(page_size);
  }
  if (!is_power_of_two(h.region_max_data_pages) || h.region_max_data_pages > DEFAULT_PAGES_PER_REGION) {
    return "invalid region size of " + std::to_string(h.region_max_data_pages) + " pages";
  }
  if (uint64_t(h.region_max_data_pages) * page_size > MAX_REGION_SIZE) {
    return "region of " + std::to_string(h.region_max_data_pages) + " pages is too large";
  }
  if (h.region_header_pages != RegionHeader::header_pages_expensive(page_size, h.region_max_data_pages)) {
    return "invalid region header size of " + std::to_string(h.region_header_pages) + " pages";
  }
  if (h.trailing_partial_region_pages >= h.region_max_data_pages) {
    return "trailing region of " + std::to_string(h.trailing_partial_region_pages) + " pages";
  }
  uint64_t regions = uint64_t(h.full_regions) + (h.trailing_partial_region_pages > 0 ? 1 : 0);
  if (regions == 0 || regions > (uint64_t(1) << 20)) {
    return "invalid region count " + std::to_string(regions);
  }
  return std::nullopt;
}

}  // namespace

// ---- PageTrackerPolicy ----------------------------------------------------

std::set<PageNumber> PageTrackerPolicy::close() {
  check_invariant(kind != Kind::Closed, "Page tracker is closed");
  kind = Kind::Closed;
  return std::move(pages);
}

void PageTrackerPolicy::insert(PageNumber page) {
  if (kind == Kind::Closed) panic("Page tracker is closed");
  if (kind == Kind::Track) check_invariant(pages.insert(page).second, "x.insert(page)");
}

void PageTrackerPolicy::remove(PageNumber page) {
  if (kind == Kind::Closed) panic("Page tracker is closed");
  if (kind == Kind::Track) check_invariant(pages.erase(page) == 1, "tracked page is in the tracker");
}

// ---- construction ---------------------------------------------------------

TransactionalMemory::TransactionalMemory(std::unique_ptr<StorageBackend> storage, uint32_t page_size,
                                         size_t read_cache_size_bytes, size_t write_cache_size_bytes)
    : storage_(std::move(storage), page_size, read_cache_size_bytes, write_cache_size_bytes),
      page_size_(page_size) {}

std::expected<std::shared_ptr<TransactionalMemory>, DatabaseError> TransactionalMemory::make(
    std::unique_ptr<StorageBackend> storage, bool may_initialize, uint32_t page_size,
    std::optional<uint64_t> requested_region_size, size_t read_cache_size_bytes,
    size_t write_cache_size_bytes, bool use_file_format_v3, bool read_only) {
  check_invariant(is_power_of_two(page_size) && page_size >= DB_HEADER_SIZE,
                  "page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  uint64_t region_size = std::min(uint64_t(page_size) * DEFAULT_PAGES_PER_REGION,
                                  requested_region_size.value_or(MAX_REGION_SIZE));
  check_invariant(is_power_of_two(region_size), "region_size.is_power_of_two()");

  std::shared_ptr<TransactionalMemory> mem(new TransactionalMemory(
      std::move(storage), page_size, read_cache_size_bytes, write_cache_size_bytes));
  mem->read_only_ = read_only;
  auto len = mem->storage_.raw_file_len();
  if (!len) return std::unexpected(DatabaseError::from_storage(len.error()));

  bool initialize = false;
  if (*len == 0) {
    if (!may_initialize) return std::unexpected(invalid_data("the file is empty"));
    initialize = true;
  } else if (*len < HEADER_MAGIC.size()) {
    return std::unexpected(invalid_data("the file is too short to be a database"));
  } else {
    auto head = mem->storage_.read_direct(0, std::min<uint64_t>(*len, DB_HEADER_SIZE));
    if (!head) return std::unexpected(DatabaseError::from_storage(head.error()));
    if (!std::equal(HEADER_MAGIC.begin(), HEADER_MAGIC.end(), head->begin())) {
      // A creation that stopped before its magic was written leaves only
      // the creation header: such a file holds nothing and is made again.
      if (!may_initialize || !is_creation_header(*head)) {
        return std::unexpected(invalid_data("the file is not a database (no header magic)"));
      }
      initialize = true;
    } else if (*len < DB_HEADER_SIZE) {
      return std::unexpected(invalid_data("the file is too short to be a database"));
    }
  }
  if (initialize) {
    if (auto error = mem->initialize(page_size, region_size, use_file_format_v3)) {
      return std::unexpected(*error);
    }
  }
  if (auto error = mem->open_existing(page_size)) return std::unexpected(*error);
  return mem;
}

std::optional<DatabaseError> TransactionalMemory::initialize(uint32_t page_size, uint64_t region_size,
                                                             bool use_v3) {
  uint64_t tracker_len = RegionTracker::make(TRACKER_MIN_CAPACITY, TRACKER_ORDERS).serialized_len();
  uint64_t desired = std::max(MIN_DESIRED_USABLE_PAGES * page_size, MIN_USABLE_BYTES) +
                     (tracker_len + page_size - 1) / page_size * page_size;
  uint64_t capacity = region_size / page_size;
  check_invariant(capacity <= UINT32_MAX, "pages per region fit in 32 bits");
  DatabaseLayout layout = DatabaseLayout::calculate(desired, uint32_t(capacity), page_size);

  Allocators allocators = Allocators::make(layout);
  uint64_t tracker_pages = (allocators.region_tracker.serialized_len() + page_size - 1) / page_size;
  uint8_t tracker_order = order_for_pages(tracker_pages);
  auto tracker_index = allocators.region_allocators[0].alloc(tracker_order);
  check_invariant(tracker_index.has_value(), "region tracker page fits the first region");

  DatabaseHeader header;
  for (TransactionHeader& slot : header.slots) {
    slot = TransactionHeader{};
    slot.version = use_v3 ? FILE_FORMAT_VERSION3 : FILE_FORMAT_VERSION2;
  }
  header.primary_slot = 0;
  header.recovery_required = false;
  header.two_phase_commit = true;
  header.page_size = page_size;
  header.region_header_pages = layout.full_region_layout.header_pages;
  header.region_max_data_pages = layout.full_region_layout.num_pages;
  header.set_layout(layout);
  header.region_tracker = PageNumber{0, *tracker_index, tracker_order};

  auto storage_error = [](const StorageError& e) { return DatabaseError::from_storage(e); };
  auto put_header = [&](bool with_magic) -> Result<void> {
    auto page = storage_.write(0, DB_HEADER_SIZE, true);
    if (!page) return std::unexpected(page.error());
    auto bytes = header.to_bytes(with_magic);
    std::copy(bytes.begin(), bytes.end(), page->mem_mut().begin());
    return {};
  };
  // The creation header goes first and alone, so a crash at any later
  // point leaves a file that is recognised and created again.
  if (auto r = put_header(false); !r) return storage_error(r.error());
  if (auto r = storage_.flush(false); !r) return storage_error(r.error());
  auto len = storage_.raw_file_len();
  if (!len) return storage_error(len.error());
  if (*len != layout.len()) {
    if (auto r = storage_.resize(layout.len()); !r) return storage_error(r.error());
  }
  if (auto r = allocators.flush_to(header.region_tracker, layout, storage_); !r) {
    return storage_error(r.error());
  }
  if (auto r = storage_.flush(false); !r) return storage_error(r.error());
  if (auto r = put_header(true); !r) return storage_error(r.error());
  if (auto r = storage_.flush(false); !r) return storage_error(r.error());
  return std::nullopt;
}

std::optional<DatabaseError> TransactionalMemory::open_existing(uint32_t page_size) {
  auto bytes = storage_.read_direct(0, DB_HEADER_SIZE);
  if (!bytes) return DatabaseError::from_storage(bytes.error());
  auto parsed = DatabaseHeader::from_bytes(*bytes);
  if (!parsed) return parsed.error();
  auto [header, repair_info] = *parsed;
  if (auto problem = geometry_problem(header, page_size)) return corrupted(*problem);

  auto file_len = storage_.raw_file_len();
  if (!file_len) return DatabaseError::from_storage(file_len.error());
  uint64_t recorded_len = header.layout().len();
  // A primary slot that fails its checksum is never trusted, even in a file
  // closed in order: the file is handled as one left by an unclean end
  // (the other slot, or a refusal under two-phase commit).
  bool recovery = header.recovery_required || *file_len != recorded_len || repair_info.primary_corrupted;
  if (*file_len < recorded_len && !header.recovery_required && !repair_info.primary_corrupted) {
    return corrupted("the file is " + std::to_string(*file_len) + " bytes long, shorter than its " +
                     std::to_string(recorded_len) + " bytes of regions");
  }
  if (recovery && read_only_) return DatabaseError::repair_needed_read_only();
  if (recovery) {
    // A file left by an unclean end, or whose length does not match its
    // header, is rebuilt from its real length and repaired before use.
    header.recovery_required = true;
    DatabaseLayout layout = DatabaseLayout::recalculate(
        *file_len, header.region_header_pages, header.region_max_data_pages, header.page_size);
    if (layout.num_regions() == 0 || layout.num_regions() > (uint32_t(1) << 20)) {
      return corrupted("the file is " + std::to_string(*file_len) +
                       " bytes long, which does not fit this database's regions");
    }
    header.set_layout(layout);
    auto picked = header.pick_primary_for_repair(repair_info);
    if (!picked) return DatabaseError::from_storage(picked.error());
    check_invariant(!repair_info.invalid_magic_number, "!repair_info.invalid_magic_number");
    // The usual file left by a crash already holds this very header (the
    // mark set, the primary kept, the length its layout's): it is not
    // written again.
    auto rebuilt = header.to_bytes(true);
    if (!std::equal(rebuilt.begin(), rebuilt.end(), bytes->begin())) {
      if (auto r = write_header(header); !r) return DatabaseError::from_storage(r.error());
      if (auto r = storage_.flush(false); !r) return DatabaseError::from_storage(r.error());
    }
    if (layout.len() != *file_len) {
      // Bytes past the last whole page belong to no page; cut them once the
      // header naming the rebuilt layout is durable.
      if (auto r = storage_.resize(layout.len()); !r) return DatabaseError::from_storage(r.error());
      if (auto r = storage_.flush(false); !r) return DatabaseError::from_storage(r.error());
    }
    needs_recovery_.store(true, std::memory_order_release);
  }

  region_size_ = (uint64_t(header.region_header_pages) + header.region_max_data_pages) * page_size;
  region_header_size_ = uint64_t(header.region_header_pages) * page_size;
  region_max_data_pages_ = header.region_max_data_pages;
  file_format_ = header.primary().version;
  DatabaseLayout layout = header.layout();

  // A file that needs repair gets its allocation state from the state its
  // last commit saved, or else from the repair's walk (begin_repair): none
  // is made here, and none is used before one of them sets it.
  Allocators allocators;
  if (!header.recovery_required && file_format_ > FILE_FORMAT_VERSION2) {
    allocators = Allocators::make(layout);
  } else if (!header.recovery_required) {
    PageNumber tracker = header.region_tracker;
    if (tracker.region >= layout.num_regions() || tracker.page_order > MAX_MAX_PAGE_ORDER ||
        (uint64_t(tracker.page_index) + 1) << tracker.page_order >
            layout.region_layout(tracker.region).num_pages) {
      return corrupted("region tracker page " + tracker.text() + " lies outside the file");
    }
    auto loaded = Allocators::from_bytes(header, storage_);
    if (!loaded) return DatabaseError::from_storage(loaded.error());
    allocators = std::move(*loaded);
  }
  {
    // Not shared yet; the lock costs nothing and keeps the rule without exceptions.
    std::lock_guard lock(state_mutex_);
    state_.header = header;
    state_.allocators = std::move(allocators);
  }
  set_layout_len(layout);
  header_on_disk_ = header.to_bytes(true);
  if (!recovery && bytes->size() == DB_HEADER_SIZE) {
    found_header_.emplace();
    std::copy(bytes->begin(), bytes->end(), found_header_->begin());
    found_len_ = *file_len;
  }
  return std::nullopt;
}

// ---- page access ----------------------------------------------------------

void TransactionalMemory::set_layout_len(const DatabaseLayout& layout) {
  layout_len_.store(layout.len(), std::memory_order_release);
  num_regions_.store(layout.num_regions(), std::memory_order_release);
}

Result<void> TransactionalMemory::check_freeable(PageNumber page) const {
  if (auto r = check_in_file(page); !r) return r;
  std::lock_guard lock(state_mutex_);
  return check_allocated(state_, page);
}

Result<void> TransactionalMemory::check_in_file(PageNumber page) const {
  uint64_t offset = 0, len = 0;
  if (!inside_file(page, offset, len)) {
    return std::unexpected(StorageError::corrupted("page " + page.text() + " lies outside the file"));
  }
  return {};
}

Result<ReadOnlyPage> TransactionalMemory::get_page(PageNumber page) const {
  return get_page_extended(page, PageRead::Writer);
}

Result<ReadOnlyPage> TransactionalMemory::get_page_extended(PageNumber page, PageRead mode) const {
  if (auto r = check_in_file(page); !r) return std::unexpected(r.error());
  auto [offset, len] = address_range(page);
  // The page cache is logically const: reading fills it but changes no page.
  auto& cache = const_cast<PagedCachedFile&>(storage_);
  auto buffer = mode == PageRead::Once ? cache.read_once(offset, len)
                                       : cache.read(offset, len, mode == PageRead::Committed);
  if (!buffer) return std::unexpected(buffer.error());
  return ReadOnlyPage(page, std::move(*buffer));
}

Result<std::optional<std::span<const uint8_t>>> TransactionalMemory::get_mapped_page(PageNumber page,
                                                                                     bool whole_window) const {
  if (auto r = check_in_file(page); !r) return std::unexpected(r.error());
  auto [offset, len] = address_range(page);
  auto mapped = storage_.read_mapped(offset, len, whole_window);
  if (!mapped) return std::unexpected(mapped.error());
  if (!*mapped) return std::nullopt;
  return std::span<const uint8_t>(*mapped, len);
}

Result<std::optional<ReadOnlyPage>> TransactionalMemory::get_buffered_page(PageNumber page) const {
  if (auto r = check_in_file(page); !r) return std::unexpected(r.error());
  auto [offset, len] = address_range(page);
  PageBuffer buffered = storage_.read_buffered(offset, len);
  if (!buffered) return std::nullopt;
  return ReadOnlyPage(page, std::move(buffered));
}

void TransactionalMemory::prefetch_buffered(std::span<const PageNumber> pages) const {
  constexpr size_t BATCH = 64;
  std::array<uint64_t, BATCH> offsets;
  while (!pages.empty()) {
    size_t count = 0;
    size_t taken = std::min(pages.size(), BATCH);
    for (PageNumber page : pages.first(taken)) {
      if (check_in_file(page)) offsets[count++] = address_range(page).first;
    }
    storage_.prefetch_buffered(std::span<const uint64_t>(offsets.data(), count));
    pages = pages.subspan(taken);
  }
}

void TransactionalMemory::prefetch_file() const {
  storage_.checked_backend().prefetch(0, layout_len_.load(std::memory_order_acquire));
}

Result<PageMut> TransactionalMemory::get_page_mut(PageNumber page) {
  if (auto r = check_in_file(page); !r) return std::unexpected(r.error());
  auto [offset, len] = address_range(page);
  auto writable = storage_.write(offset, len, false);
  if (!writable) return std::unexpected(writable.error());
  return PageMut(page, std::move(*writable));
}

bool TransactionalMemory::uncommitted(PageNumber page) const {
  if (PageBits::covers(page)) return uncommitted_bits_.test(page);
  std::lock_guard lock(allocated_mutex_);
  return allocated_since_commit_.contains(page);
}

void TransactionalMemory::note_uncommitted(PageNumber page) {
  if (allocated_since_commit_.insert(page) && PageBits::covers(page)) uncommitted_bits_.set(page);
}

bool TransactionalMemory::forget_uncommitted(PageNumber page) {
  if (!allocated_since_commit_.erase(page)) return false;
  if (PageBits::covers(page)) uncommitted_bits_.reset(page);
  return true;
}

void TransactionalMemory::clear_uncommitted() {
  allocated_since_commit_.for_each([&](PageNumber page) VD_NO_THREAD_SAFETY_ANALYSIS {
    if (PageBits::covers(page)) uncommitted_bits_.reset(page);
  });
  allocated_since_commit_.clear();
}

// ---- allocation -----------------------------------------------------------

Result<PageMut> TransactionalMemory::allocate(size_t bytes, PageTrackerPolicy& policy, size_t zero_from) {
  if (policy.kind == PageTrackerPolicy::Kind::Closed) panic("Page tracker is closed");
  auto page = allocate_helper(bytes, false, true, zero_from);
  if (page) policy.insert(page->get_page_number());
  return page;
}

std::optional<std::pair<uint32_t, uint32_t>> TransactionalMemory::find_free_block(
    InMemoryState& state, uint8_t order, bool lowest) {
  while (true) {
    auto region = state.allocators.region_tracker.find_free(order);
    if (!region) return std::nullopt;
    if (*region < state.allocators.region_allocators.size()) {
      BuddyAllocator& allocator = state.allocators.region_allocators[*region];
      auto index = lowest ? allocator.alloc_lowest(order) : allocator.alloc(order);
      if (index) return std::pair{*region, *index};
    }
    state.allocators.region_tracker.mark_full(order, *region);
  }
}

Result<void> TransactionalMemory::grow(InMemoryState& state, uint8_t order) {
  DatabaseHeader& header = state.header;
  DatabaseLayout layout = header.layout();
  uint64_t request = uint64_t(page_size_) << order;
  uint64_t capacity = uint64_t(header.region_max_data_pages) * page_size_;
  uint64_t full = header.full_regions;
  uint64_t trailing = uint64_t(header.trailing_partial_region_pages) * page_size_;
  uint64_t usable = full * capacity + trailing;
  // A small file doubles; a large one grows by a bounded step, so that its
  // length stays close to what it holds. Twice the request always leaves
  // room for an aligned run of the request's order.
  uint64_t step = std::max(2 * request, std::min(usable, MAX_GROWTH_STEP));
  uint64_t desired;
  if (trailing + step <= capacity) {
    desired = usable + step;
  } else if (trailing + 2 * request <= capacity) {
    desired = (full + 1) * capacity;  // the last region grows to its full size
  } else {
    // The last region cannot hold the run: it is made full as it is and a
    // new region takes the run.
    uint64_t fresh = trailing > 0 ? full + 1 : full;
    desired = fresh * capacity + std::min(capacity, std::max(2 * request, std::min(step, capacity)));
  }
  if (desired / capacity >= (uint64_t(1) << 20)) {
    return std::unexpected(
        StorageError::from_io(IoError::other("the database file has reached its largest size")));
  }
  DatabaseLayout new_layout = DatabaseLayout::calculate(desired, header.region_max_data_pages, page_size_);
  if (new_layout.trailing_region && new_layout.trailing_region->num_pages == header.region_max_data_pages) {
    // A last region of full size is stored as a full region.
    new_layout.trailing_region.reset();
    ++new_layout.num_full_regions;
  }
  check_invariant(new_layout.len() >= layout.len(), "new_layout.len() >= layout.len()");
  // The new length is made durable before any page or header that needs it
  // can be: a header naming pages past the durable end of the file would
  // otherwise survive a power loss that the length did not. When every
  // durable commit is two-phase, the first phase's sync already carries the
  // length before the commit slot is made primary (a crash before it leaves
  // a dirty file whose layout is rebuilt from its real length, under the
  // older primary), so no sync of its own is needed here.
  auto resized = storage_.resize(new_layout.len());
  if (resized && !save_allocator_state_at_commit_) resized = storage_.checked_backend().sync_data(false);
  if (!resized) {
    needs_recovery_.store(true, std::memory_order_release);
    return resized;
  }
  state.allocators.resize_to(new_layout);
  header.set_layout(new_layout);
  set_layout_len(new_layout);
  return {};
}

Result<PageMut> TransactionalMemory::allocate_helper(size_t bytes, bool lowest, bool record, size_t zero_from) {
  uint64_t pages = (uint64_t(bytes) + page_size_ - 1) / page_size_;
  uint8_t order = order_for_pages(pages);
  std::lock_guard lock(state_mutex_);
  if (state_.allocators.region_allocators.empty() ||
      order > state_.allocators.region_allocators[0].max_order) {
    return std::unexpected(StorageError::value_too_large(bytes));
  }
  auto block = find_free_block(state_, order, lowest);
  if (!block) {
    if (auto r = grow(state_, order); !r) return std::unexpected(r.error());
    block = find_free_block(state_, order, lowest);
    check_invariant(block.has_value(), "allocation succeeds after the file grew");
  }
  PageNumber page{block->first, block->second, order};
  if (record) {
    std::lock_guard allocated_lock(allocated_mutex_);
    note_uncommitted(page);
  }
  auto [offset, len] = address_range(page);
  auto writable = storage_.write(offset, len, true, std::min<size_t>(zero_from, len));
  if (!writable) return std::unexpected(writable.error());
  return PageMut(page, std::move(*writable));
}

Result<void> TransactionalMemory::check_allocated(const InMemoryState& state, PageNumber page) const {
  const auto& allocators = state.allocators.region_allocators;
  if (page.region >= allocators.size() || !allocators[page.region].is_allocated(page.page_index, page.page_order)) {
    return std::unexpected(StorageError::corrupted("page " + page.text() + " is freed but not allocated"));
  }
  return {};
}

void TransactionalMemory::free_helper(InMemoryState& state, PageNumber page) {
  state.allocators.region_allocators[page.region].free(page.page_index, page.page_order);
  state.allocators.region_tracker.mark_free(page.page_order, page.region);
  auto [offset, len] = address_range(page);
  storage_.invalidate_cache(offset, len);
  storage_.cancel_pending_write(offset);
}

Result<void> TransactionalMemory::free(PageNumber page, PageTrackerPolicy& policy) {
  if (policy.kind == PageTrackerPolicy::Kind::Closed) panic("Page tracker is closed");
  if (auto r = check_in_file(page); !r) return r;
  {
    std::lock_guard lock(allocated_mutex_);
    forget_uncommitted(page);
  }
  std::lock_guard lock(state_mutex_);
  if (auto r = check_allocated(state_, page); !r) return r;
  policy.remove(page);
  free_helper(state_, page);
  return {};
}

Result<bool> TransactionalMemory::free_if_uncommitted(PageNumber page, PageTrackerPolicy& policy) {
  {
    std::lock_guard lock(allocated_mutex_);
    if (!forget_uncommitted(page)) return false;
  }
  policy.remove(page);
  std::lock_guard lock(state_mutex_);
  free_helper(state_, page);
  return true;
}

Result<void> TransactionalMemory::mark_page_allocated(PageNumber page) {
  if (auto r = check_in_file(page); !r) return r;
  std::lock_guard lock(state_mutex_);
  auto& allocators = state_.allocators.region_allocators;
  if (page.region >= allocators.size() ||
      !allocators[page.region].lies_in_free_space(page.page_index, page.page_order)) {
    return std::unexpected(StorageError::corrupted("page " + page.text() + " is already in use"));
  }
  allocators[page.region].record_alloc(page.page_index, page.page_order);
  return {};
}

// ---- roots ----------------------------------------------------------------

const TransactionHeader& TransactionalMemory::newest_slot(const DatabaseHeader& header) const {
  return read_from_secondary_.load(std::memory_order_acquire) ? header.secondary() : header.primary();
}

std::optional<BtreeHeader> TransactionalMemory::get_data_root() const {
  std::lock_guard lock(state_mutex_);
  return newest_slot(state_.header).data_root;
}

std::optional<BtreeHeader> TransactionalMemory::get_system_root() const {
  std::lock_guard lock(state_mutex_);
  return newest_slot(state_.header).system_root;
}

std::optional<BtreeHeader> TransactionalMemory::get_freed_root() const {
  std::lock_guard lock(state_mutex_);
  return newest_slot(state_.header).freed_root;
}

Result<uint64_t> TransactionalMemory::get_last_committed_transaction_id() const {
  std::lock_guard lock(state_mutex_);
  return newest_slot(state_.header).transaction_id;
}

bool TransactionalMemory::used_two_phase_commit() const {
  std::lock_guard lock(state_mutex_);
  return state_.header.two_phase_commit;
}

DatabaseHeader TransactionalMemory::header_copy() const {
  std::lock_guard lock(state_mutex_);
  return state_.header;
}

uint64_t TransactionalMemory::count_free_pages() const {
  std::lock_guard lock(state_mutex_);
  uint64_t n = 0;
  for (const auto& a : state_.allocators.region_allocators) n += a.count_free_pages();
  return n;
}

Allocators TransactionalMemory::allocators_copy() const {
  std::lock_guard lock(state_mutex_);
  return state_.allocators;
}

TransactionalMemory::AllocatorStateLengths TransactionalMemory::allocator_state_lengths() const {
  std::lock_guard lock(state_mutex_);
  AllocatorStateLengths lengths;
  lengths.regions.reserve(state_.allocators.region_allocators.size());
  for (const auto& a : state_.allocators.region_allocators) lengths.regions.push_back(a.serialized_len());
  lengths.tracker = state_.allocators.region_tracker.serialized_len();
  return lengths;
}

std::vector<std::vector<uint8_t>> TransactionalMemory::serialized_allocator_state() const {
  std::lock_guard lock(state_mutex_);
  std::vector<std::vector<uint8_t>> saved;
  saved.reserve(state_.allocators.region_allocators.size() + 1);
  for (const auto& a : state_.allocators.region_allocators) saved.push_back(a.to_vec());
  saved.push_back(state_.allocators.region_tracker.to_vec());
  return saved;
}

// ---- commits --------------------------------------------------------------

Result<void> TransactionalMemory::put_header_bytes(std::span<const uint8_t> bytes) {
  header_on_disk_.reset();
  auto page = storage_.write(0, DB_HEADER_SIZE, true);
  if (!page) return std::unexpected(page.error());
  std::copy(bytes.begin(), bytes.end(), page->mem_mut().begin());
  return {};
}

Result<void> TransactionalMemory::write_header(const DatabaseHeader& header) {
  changed_since_open_.store(true, std::memory_order_release);
  auto bytes = header.to_bytes(true);
  return put_header_bytes(bytes);
}

Result<void> TransactionalMemory::begin_writable() {
  std::lock_guard lock(state_mutex_);
  // Still set after a repair, which leaves the mark for the close to clear.
  state_.header.recovery_required = true;
  // After a crash the file usually holds this header, marked, already: an
  // open that loads the saved allocator state then writes nothing.
  // The mark alone leaves the found header restorable (restore_found_state).
  if (!header_on_disk_ || *header_on_disk_ != state_.header.to_bytes(true)) {
    auto bytes = state_.header.to_bytes(true);
    if (auto r = put_header_bytes(bytes); !r) return r;
    if (auto r = storage_.flush(false); !r) return r;
  }
  writable_.store(true, std::memory_order_release);
  return {};
}

bool TransactionalMemory::try_shrink(InMemoryState& state) {
  DatabaseLayout layout = state.header.layout();
  const BuddyAllocator& last = state.allocators.region_allocators.back();
  uint32_t total = last.len();
  uint32_t free_tail = last.trailing_free_pages();
  if (free_tail < total / 2) return false;
  uint32_t removed = layout.num_regions() >= 2 && free_tail == total ? free_tail : free_tail / 2;
  if (removed == 0) return false;
  DatabaseLayout new_layout = layout;
  new_layout.reduce_last_region(removed);
  state.allocators.resize_to(new_layout);
  check_invariant(new_layout.len() <= layout.len(), "new_layout.len() <= layout.len()");
  state.header.set_layout(new_layout);
  set_layout_len(new_layout);
  return true;
}

Result<void> TransactionalMemory::commit(std::optional<BtreeHeader> data_root,
                                         std::optional<BtreeHeader> system_root,
                                         std::optional<BtreeHeader> freed_root, uint64_t transaction_id,
                                         bool barrier_only, bool two_phase) {
  // After a failed commit or growth the file needs repair; refusing here
  // keeps the last good state on disk.
  if (needs_recovery()) return std::unexpected(StorageError::previous_io());
  changed_since_open_.store(true, std::memory_order_release);
  DatabaseHeader header;
  bool shrunk;
  {
    std::lock_guard lock(state_mutex_);
    shrunk = try_shrink(state_);
    header = state_.header;
  }
  uint8_t secondary = header.primary_slot ^ 1;
  uint64_t previous_id = header.slots[secondary].transaction_id;
  header.slots[secondary] =
      TransactionHeader{file_format_, data_root, system_root, freed_root, transaction_id, std::nullopt};

  auto failed = [this](StorageError error) -> Result<void> {
    needs_recovery_.store(true, std::memory_order_release);
    return std::unexpected(std::move(error));
  };
  if (auto r = write_header(header); !r) return failed(r.error());
  if (two_phase) {
    if (auto r = storage_.flush(barrier_only); !r) return failed(r.error());
  }
  header.primary_slot = secondary;
  header.two_phase_commit = two_phase;
  if (auto r = write_header(header); !r) return failed(r.error());
  if (auto r = storage_.flush(barrier_only); !r) return failed(r.error());
  if (shrunk) {
    if (auto r = storage_.resize(header.layout().len()); !r) return failed(r.error());
  }
  {
    std::lock_guard lock(allocated_mutex_);
    clear_uncommitted();
  }
  std::lock_guard lock(state_mutex_);
  check_invariant(state_.header.slots[secondary].transaction_id == previous_id,
                  "no other commit changed the secondary slot");
  state_.header = header;
  read_from_secondary_.store(false, std::memory_order_release);
  return {};
}

Result<void> TransactionalMemory::non_durable_commit(std::optional<BtreeHeader> data_root,
                                                     std::optional<BtreeHeader> system_root,
                                                     std::optional<BtreeHeader> freed_root,
                                                     uint64_t transaction_id) {
  if (needs_recovery()) return std::unexpected(StorageError::previous_io());
  changed_since_open_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(allocated_mutex_);
    clear_uncommitted();
  }
  if (auto r = storage_.flush_write_buffer(); !r) return r;
  // The pages of commits that are not synchronised go to storage while
  // the writer goes on; the next durable commit's sync then waits for
  // little.
  storage_.start_writeback();
  std::lock_guard lock(state_mutex_);
  TransactionHeader& slot = state_.header.secondary();
  slot.data_root = data_root;
  slot.system_root = system_root;
  slot.freed_root = freed_root;
  slot.transaction_id = transaction_id;
  slot.damaged_bytes.reset();
  read_from_secondary_.store(true, std::memory_order_release);
  return {};
}

Result<void> TransactionalMemory::rollback_uncommitted_writes() {
  if (needs_recovery()) return std::unexpected(StorageError::previous_io());
  std::lock_guard lock(state_mutex_);
  std::lock_guard allocated_lock(allocated_mutex_);
  // Runs inside both locks, which the analysis cannot see through the walk.
  allocated_since_commit_.for_each([&](PageNumber page) VD_NO_THREAD_SAFETY_ANALYSIS { free_helper(state_, page); });
  clear_uncommitted();
  return {};
}

// ---- region tracker page and close ----------------------------------------

Result<void> TransactionalMemory::allocate_region_tracker_page() {
  size_t tracker_len;
  {
    std::lock_guard lock(state_mutex_);
    check_invariant(state_.header.primary().version != FILE_FORMAT_VERSION3,
                    "region tracker page is placed in format 2 files only");
    tracker_len = state_.allocators.region_tracker.serialized_len();
    PageNumber current = state_.header.region_tracker;
    auto& allocators = state_.allocators.region_allocators;
    if (current.region < allocators.size() && current.page_order <= MAX_MAX_PAGE_ORDER &&
        !allocators[current.region].is_allocated(current.page_index, current.page_order) &&
        (uint64_t(page_size_) << current.page_order) >= tracker_len &&
        allocators[current.region].lies_in_free_space(current.page_index, current.page_order)) {
      allocators[current.region].record_alloc(current.page_index, current.page_order);
      return {};
    }
  }
  PageNumber page;
  {
    auto fresh = allocate_helper(tracker_len, false, false);
    if (!fresh) return std::unexpected(fresh.error());
    page = fresh->get_page_number();
  }
  std::lock_guard lock(state_mutex_);
  check_invariant(state_.header.primary().version != FILE_FORMAT_VERSION3,
                  "region tracker page is placed in format 2 files only");
  state_.header.region_tracker = page;
  if (auto r = write_header(state_.header); !r) return r;
  return storage_.flush(false);
}

// ---- repair ---------------------------------------------------------------

bool TransactionalMemory::needs_repair() const {
  std::lock_guard lock(state_mutex_);
  return state_.header.recovery_required;
}

void TransactionalMemory::begin_repair() {
  std::lock_guard lock(state_mutex_);
  state_.allocators = Allocators::make(state_.header.layout());
}

void TransactionalMemory::repair_primary_corrupted() {
  std::lock_guard lock(state_mutex_);
  state_.header.primary_slot ^= 1;
  // Pages read from the abandoned slot's tree must not serve later reads.
  storage_.invalidate_cache_all();
}

Result<void> TransactionalMemory::end_repair() {
  // The rebuilt allocation state stays in memory: the file keeps its
  // recovery mark while the repaired state is committed over it and the
  // database is used, until the orderly close has made the region headers
  // durable and only then clears the mark. A clean header over stale region
  // headers, whose pages in use would look free, never reaches the file; a
  // crash before the close repairs again.
  if (file_format_ != FILE_FORMAT_VERSION3) {
    if (auto r = allocate_region_tracker_page(); !r) return r;
  }
  needs_recovery_.store(false, std::memory_order_release);
  return {};
}

Result<void> TransactionalMemory::load_allocators(Allocators allocators) {
  {
    std::lock_guard lock(state_mutex_);
    state_.allocators = std::move(allocators);
    state_.allocators.resize_to(state_.header.layout());
  }
  if (file_format_ != FILE_FORMAT_VERSION3) {
    if (auto r = allocate_region_tracker_page(); !r) return r;
  }
  {
    std::lock_guard lock(state_mutex_);
    state_.header.recovery_required = false;
  }
  needs_recovery_.store(false, std::memory_order_release);
  return {};
}

bool TransactionalMemory::restore_found_state() {
  if (!found_header_ || changed_since_open_.load(std::memory_order_acquire)) return false;
  // Whatever an aborted or failed transaction grew the file by lies past
  // every committed page; it goes before the header that does not name it.
  auto len = storage_.raw_file_len();
  if (!len) return false;
  if (*len != found_len_ && !storage_.resize(found_len_)) return false;
  if (!put_header_bytes(*found_header_)) return false;
  (void)storage_.flush(false);
  return true;
}

void TransactionalMemory::close() {
  // A read-only store leaves the file as it found it, and so does a
  // writable one that committed nothing, even after a failed commit whose
  // header never reached the file (its in-memory state is then not
  // trusted, the file's is). A file that needs repair, or whose newest
  // state was never made durable, stays marked dirty so that the next open
  // repairs it.
  if (read_only_ || !writable()) return;
  if (restore_found_state()) return;
  if (needs_recovery() || read_from_secondary_.load(std::memory_order_acquire)) return;
  if (file_format_ != FILE_FORMAT_VERSION3) {
    PageNumber tracker;
    {
      std::lock_guard lock(state_mutex_);
      tracker = state_.header.region_tracker;
    }
    PageTrackerPolicy ignore = PageTrackerPolicy::ignore();
    if (!free(tracker, ignore)) return;
    if (!allocate_region_tracker_page()) return;
    std::lock_guard lock(state_mutex_);
    if (!state_.allocators.flush_to(state_.header.region_tracker, state_.header.layout(), storage_)) return;
  }
  if (!storage_.flush(false)) return;
  if (needs_recovery()) return;
  std::lock_guard lock(state_mutex_);
  state_.header.recovery_required = false;
  if (!write_header(state_.header)) return;
  (void)storage_.flush(false);
}

TransactionalMemory::~TransactionalMemory() {
  if (layout_len_.load() == 0) return;
  if (std::uncaught_exceptions() == 0) {
    close();
    return;
  }
  // Nothing is saved while an exception unwinds through the engine (the
  // process out of memory, say), but a file nothing was committed to is
  // still put back as it was found, its recovery mark not set.
  if (read_only_ || !writable()) return;
  try {
    (void)restore_found_state();
  } catch (const std::exception&) {
  }
}

}  // namespace vorn::tree_store::page_store
