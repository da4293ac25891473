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
// system takes them back. Readers map only the pages their point reads
// reach (walks in key order read copies instead, see TransactionalPages),
// and those they read again are there. The writer maps the committed pages
// it copies on write, and a fault maps the neighbours just written with
// them: past a budget, its commits let the mapping's pages go
// (bound_after_writes).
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
  // Maps the open file `fd`, `file_len` bytes long; null when the system
  // refuses the mapping. The descriptor stays the caller's and must stay
  // open while the mapping grows.
  static std::unique_ptr<FileMapping> make(int fd, uint64_t file_len);
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // The mapped bytes [offset, offset + len), or null when they do not lie
  // inside the readable length.
  const uint8_t* bytes(uint64_t offset, uint64_t len) const {
    const Reservation* current = current_.load(std::memory_order_acquire);
    uint64_t readable = current->readable.load(std::memory_order_acquire);
    if (offset > readable || len > readable - offset) return nullptr;
    return current->base + offset;
  }
  // After a commit that wrote to the file: when the process's resident
  // mapped-file pages exceed the writer's budget, every page of the
  // current reservation goes (the system keeps them in its cache). The
  // writer reads the committed pages it copies on write through the
  // mapping, and a fault maps the neighbours just written with them, so
  // without this a bulk load keeps most of what it wrote resident.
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
  };

  explicit FileMapping(int fd);
  // A reservation of at least `len` bytes with the file mapped up to len.
  static std::unique_ptr<Reservation> reserve(int fd, uint64_t len);

  int fd_;
  std::vector<std::unique_ptr<Reservation>> reservations_;
  std::atomic<Reservation*> current_{nullptr};
  mutable std::atomic<bool> bounding_{false};
  std::atomic<uint64_t> writer_budget_;
};

}  // namespace vorn::tree_store::page_store
