// FileMapping: a read-only shared mapping of the database file, through
// which readers of committed snapshots reach page bytes in the system's
// cache without copying them into the engine's own page cache.
//
// The file is mapped into a reservation of address space: the file's bytes
// up to the readable length, zero pages behind them. Touching a mapped byte
// past the end of the file would raise SIGBUS, so before the file is cut
// the part of every reservation beyond the new length turns back into zero
// pages, and the file's new part is mapped only once it has grown. A file
// that outgrows its reservation gets a new, larger one; older reservations
// stay mapped until the FileMapping is destroyed, so bytes handed out from
// them stay valid, but their pages are let go when they are left behind
// (a later touch maps them anew).
//
// Mapped pages a process touched count in its resident memory until the
// system takes them back. Readers map the pages their point reads reach
// (walks in key order read copies instead, see TransactionalPages), and
// those they read again are there. A reader's first read in each
// READER_WINDOW_BYTES window of the file maps the whole window in one call
// when the system's cache holds all of it: a fault maps only the 16 pages
// around it, and in a virtual machine each fault cost as much as mapping a
// few hundred pages in one call, so random gets over a large file spent
// much of their time in faults. Point reads spread over a large file then
// keep all of it resident (mapped pages of the system's cache, no memory
// of the process's own) instead of the part their faults mapped.
// The writer maps the committed pages it copies on write, and a fault maps
// the neighbours just written with them: past a budget, its commits let
// the mapping's pages go (bound_after_writes).
//
// Threads: bytes() may run on any thread at any time. grown() and
// shrinking() run only on the thread that changes the file's length, one at
// a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorn::tree_store::page_store {

class FileMapping {
 public:
  // The span a reader's first point read maps at once (see above).
  static constexpr uint64_t READER_WINDOW_BYTES = uint64_t(2) << 20;

  // Maps the open file `fd`, `file_len` bytes long; null when the system
  // refuses the mapping. The descriptor stays the caller's and must stay
  // open while the mapping grows.
  static std::unique_ptr<FileMapping> make(int fd, uint64_t file_len);
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // The mapped bytes [offset, offset + len), or null when they do not lie
  // inside the readable length. `whole_window`: a reader's point read,
  // which maps the window around the bytes when it is the first read there
  // (see above).
  const uint8_t* bytes(uint64_t offset, uint64_t len, bool whole_window = false) const {
    const Reservation* current = current_.load(std::memory_order_acquire);
    uint64_t readable = current->readable.load(std::memory_order_acquire);
    if (offset > readable || len > readable - offset) return nullptr;
    if (whole_window) {
      uint64_t window = offset / READER_WINDOW_BYTES;
      uint64_t bit = uint64_t(1) << (window % 64);
      if (!(current->windows_seen[window / 64].load(std::memory_order_relaxed) & bit)) {
        map_window(*current, window, readable);
      }
    }
    return current->base + offset;
  }
  // After a commit that wrote to the file: when the process's resident
  // mapped-file pages exceed the writer's budget, every page of the
  // current reservation goes (the system keeps them in its cache). The
  // writer reads the committed pages it copies on write through the
  // mapping, and a fault maps the neighbours just written with them, so
  // without this a bulk load keeps most of what it wrote resident.
  // Also forgets which windows readers mapped, so that their next reads
  // map them again.
  void bound_after_writes() const;
  // After the file grew to new_len bytes. When no mapping of the new part
  // can be made, the readable length stays and reads past it go elsewhere.
  void grown(uint64_t new_len);
  // Before the file is cut to new_len bytes.
  void shrinking(uint64_t new_len);
  // Resident mapped-file bytes of the process past which bound_after_writes
  // lets the pages go (tests lower it).
  void set_writer_resident_budget(uint64_t bytes) { writer_budget_.store(bytes, std::memory_order_relaxed); }
  // The readable length (tests).
  uint64_t readable_len() const {
    return current_.load(std::memory_order_acquire)->readable.load(std::memory_order_acquire);
  }

 private:
  struct Reservation {
    uint8_t* base = nullptr;
    uint64_t size = 0;
    uint64_t file_bytes = 0;  // mapped to the file from base on; whole system pages
    std::atomic<uint64_t> readable{0};
    // One bit per READER_WINDOW_BYTES of the reservation: a reader's read
    // there has been seen (and the window mapped when it could be) since
    // the reservation was made or the writer last let its pages go.
    std::unique_ptr<std::atomic<uint64_t>[]> windows_seen;
    uint64_t window_words = 0;
  };

  explicit FileMapping(int fd);
  // The first reader in the window: maps [window start, its end or the
  // readable length) when the system's cache holds every page of it. A
  // window not wholly in the cache is left to faults, which read no more
  // of the file than the pages around the one read.
  static void map_window(const Reservation& reservation, uint64_t window, uint64_t readable);
  // A reservation of at least `len` bytes with the file mapped up to len.
  static std::unique_ptr<Reservation> reserve(int fd, uint64_t len);

  int fd_;
  std::vector<std::unique_ptr<Reservation>> reservations_;
  std::atomic<Reservation*> current_{nullptr};
  mutable std::atomic<bool> bounding_{false};
  std::atomic<uint64_t> writer_budget_;
};

}  // namespace vorn::tree_store::page_store
