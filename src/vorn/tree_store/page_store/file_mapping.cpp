#include "vorn/tree_store/page_store/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>

namespace vorn::tree_store::page_store {

namespace {

// The smallest reservation; a file gets twice its length (rounded up to a
// power of two) so that it can grow a while in place. Address space costs
// nothing until touched.
constexpr uint64_t MIN_RESERVATION_BYTES = uint64_t(1) << 28;
// Files beyond this are read through the page cache only.
constexpr uint64_t MAX_MAPPED_FILE_BYTES = uint64_t(1) << 45;

// Resident pages of mapped files past which a writer's commits let the
// mapping's pages go.
constexpr uint64_t WRITER_RESIDENT_BUDGET_BYTES = uint64_t(64) << 20;

uint64_t system_page_size() {
  static const uint64_t size = uint64_t(::sysconf(_SC_PAGESIZE));
  return size;
}

uint64_t round_up_to_system_page(uint64_t len) {
  uint64_t page = system_page_size();
  return (len + page - 1) / page * page;
}

// Zero pages over [at, at + len), replacing what was mapped there.
bool map_zero_pages(uint8_t* at, uint64_t len) {
  void* done = ::mmap(at, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  return done != MAP_FAILED;
}

// The file's bytes from `offset` on over [at, at + len), replacing what was
// mapped there.
bool map_file_pages(uint8_t* at, uint64_t len, int fd, uint64_t offset) {
  void* done = ::mmap(at, len, PROT_READ, MAP_SHARED | MAP_FIXED, fd, off_t(offset));
  return done != MAP_FAILED;
}

// The process's resident shared pages (mapped files), from /proc/self/statm;
// 0 when it cannot be read.
uint64_t resident_file_bytes() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t got = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = 0;
  // size resident shared text lib data dt, in pages
  unsigned long long size = 0, resident = 0, shared = 0;
  if (std::sscanf(text, "%llu %llu %llu", &size, &resident, &shared) != 3) return 0;
  return uint64_t(shared) * system_page_size();
}

}  // namespace

FileMapping::FileMapping(int fd) : fd_(fd), writer_budget_(WRITER_RESIDENT_BUDGET_BYTES) {}

void FileMapping::map_window(const Reservation& reservation, uint64_t window, uint64_t readable) {
  // One reader maps it; the others meanwhile fault as before.
  uint64_t bit = uint64_t(1) << (window % 64);
  if (reservation.windows_seen[window / 64].fetch_or(bit, std::memory_order_relaxed) & bit) return;
  uint64_t start = window * READER_WINDOW_BYTES;
  // Whole system pages below the readable length only: a page reaching
  // past the end of the file is left to the fault of the read itself.
  uint64_t end = std::min(start + READER_WINDOW_BYTES, readable / system_page_size() * system_page_size());
  if (end <= start) return;
  uint8_t* at = reservation.base + start;
  std::array<unsigned char, READER_WINDOW_BYTES / 4096> resident{};
  uint64_t pages = (end - start) / system_page_size();
  if (pages > resident.size() || ::mincore(at, end - start, resident.data()) != 0) return;
  for (uint64_t i = 0; i < pages; ++i) {
    if (!(resident[i] & 1)) return;
  }
  // Advice only: a system without it leaves the pages to faults.
  (void)::madvise(at, end - start, MADV_POPULATE_READ);
}

void FileMapping::bound_after_writes() const {
  if (bounding_.exchange(true, std::memory_order_acquire)) return;
  if (resident_file_bytes() > writer_budget_.load(std::memory_order_relaxed)) {
    // Readers holding bytes of these pages find the same bytes again: a
    // touch maps them anew.
    const Reservation* current = current_.load(std::memory_order_acquire);
    uint64_t limit = std::min(round_up_to_system_page(current->readable.load(std::memory_order_acquire)),
                              current->size);
    if (limit > 0) (void)::madvise(current->base, limit, MADV_DONTNEED);
    for (uint64_t i = 0; i < current->window_words; ++i) {
      current->windows_seen[i].store(0, std::memory_order_relaxed);
    }
  }
  bounding_.store(false, std::memory_order_release);
}

std::unique_ptr<FileMapping> FileMapping::make(int fd, uint64_t file_len) {
  auto reservation = reserve(fd, file_len);
  if (!reservation) return nullptr;
  std::unique_ptr<FileMapping> mapping(new FileMapping(fd));
  mapping->current_.store(reservation.get(), std::memory_order_release);
  mapping->reservations_.push_back(std::move(reservation));
  return mapping;
}

FileMapping::~FileMapping() {
  for (auto& reservation : reservations_) ::munmap(reservation->base, reservation->size);
}

std::unique_ptr<FileMapping::Reservation> FileMapping::reserve(int fd, uint64_t len) {
  if (len > MAX_MAPPED_FILE_BYTES) return nullptr;
  uint64_t size = std::max(MIN_RESERVATION_BYTES, std::bit_ceil(2 * std::max<uint64_t>(len, 1)));
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto reservation = std::make_unique<Reservation>();
  reservation->base = static_cast<uint8_t*>(base);
  reservation->size = size;
  uint64_t file_bytes = round_up_to_system_page(len);
  if (file_bytes > 0 && !map_file_pages(reservation->base, file_bytes, fd, 0)) {
    ::munmap(base, size);
    return nullptr;
  }
  reservation->file_bytes = file_bytes;
  // One word more than the windows need: a read of no bytes at the very end
  // of the reservation has a window index one past its last window.
  reservation->window_words = size / READER_WINDOW_BYTES / 64 + 1;
  reservation->windows_seen.reset(new std::atomic<uint64_t>[reservation->window_words]());
  reservation->readable.store(len, std::memory_order_release);
  return reservation;
}

void FileMapping::grown(uint64_t new_len) {
  Reservation* current = current_.load(std::memory_order_relaxed);
  if (new_len <= current->readable.load(std::memory_order_relaxed)) return;
  if (new_len > current->size) {
    auto fresh = reserve(fd_, new_len);
    if (!fresh) return;
    current_.store(fresh.get(), std::memory_order_release);
    reservations_.push_back(std::move(fresh));
    // Every later read goes to the new reservation; the pages touched in
    // the old one would otherwise stay resident beside their new mapping
    // for the life of the database (a file grown to 2 GiB kept 1.3 GiB
    // twice). A reader still holding bytes there finds them again: a touch
    // maps them anew.
    if (current->file_bytes > 0) (void)::madvise(current->base, current->file_bytes, MADV_DONTNEED);
    return;
  }
  uint64_t wanted = round_up_to_system_page(new_len);
  if (wanted > current->file_bytes) {
    uint8_t* at = current->base + current->file_bytes;
    uint64_t len = wanted - current->file_bytes;
    if (!map_file_pages(at, len, fd_, current->file_bytes)) {
      // A failed replacement may have left a hole: zero pages go back.
      (void)map_zero_pages(at, len);
      return;
    }
    current->file_bytes = wanted;
  }
  current->readable.store(new_len, std::memory_order_release);
}

void FileMapping::shrinking(uint64_t new_len) {
  uint64_t kept = round_up_to_system_page(new_len);
  for (auto& reservation : reservations_) {
    if (reservation->readable.load(std::memory_order_relaxed) > new_len) {
      reservation->readable.store(new_len, std::memory_order_release);
    }
    if (reservation->file_bytes > kept) {
      // Only a reader led by a damaged page number past the new length
      // can still touch these bytes; it finds zeros instead of a fault.
      (void)map_zero_pages(reservation->base + kept, reservation->file_bytes - kept);
      reservation->file_bytes = kept;
    }
  }
}

}  // namespace vorn::tree_store::page_store
