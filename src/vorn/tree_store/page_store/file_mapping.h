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
// them stay valid.
//
// Mapped pages a process touched count in its resident memory until the
// system takes them back, so a walk over a large file would keep the whole
// file resident. Every few dozen megabytes a walk was handed on a
// thread, the process's resident file pages are looked at, and past a
// budget the pages of the current reservation that walks on that thread
// read since their last letting go are let go: they stay in the system's
// cache, and the next touch maps them again with the same bytes. Only the
// pages walked go: a walk in key order jumps about the file, and letting
// go of a whole range took the pages it had yet to read (mapped with their
// neighbours on a fault) as well, to be mapped again; the upper levels of
// trees and the pages point reads use stay mapped too. When the
// neighbours left mapped keep twice the budget resident, the whole
// reservation goes after all. The walked runs go in batches of one call
// each where the system takes them (one flush of the address translations
// per batch rather than per run), else one call per run.
//
// Threads: bytes() may run on any thread at any time. grown() and
// shrinking() run only on the thread that changes the file's length, one at
// a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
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
  // `walked`: read by a walk over the file, which counts towards a look at
  // the residency.
  const uint8_t* bytes(uint64_t offset, uint64_t len, bool walked = false) const {
    const Reservation* current = current_.load(std::memory_order_acquire);
    uint64_t readable = current->readable.load(std::memory_order_acquire);
    if (offset > readable || len > readable - offset) return nullptr;
    // Only bytes a walk reads count: random reads over a file keep their
    // pages mapped, as the pages they read again are there.
    if (walked) note_walked(offset, len, current);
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
  // Resident mapped-file bytes of the process past which this mapping lets
  // its pages go (tests lower it).
  void set_resident_budget(uint64_t bytes) { resident_budget_.store(bytes, std::memory_order_relaxed); }
  // The same for bound_after_writes (tests lower it).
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

  // Bytes handed out on a thread between two looks at the residency.
  static constexpr uint64_t RESIDENCY_CHECK_BYTES = uint64_t(32) << 20;
  static inline thread_local uint64_t handed_out_ = 0;
  // The file ranges walks on this thread read since their pages were last
  // let go, neighbours joined, and the mapping they belong to: a walk over
  // another one starts anew.
  struct Walked {
    const FileMapping* owner;  // null at first: thread storage starts zeroed
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  };
  static inline thread_local Walked walked_;
  // Records a walked range; past RESIDENCY_CHECK_BYTES looks at the residency.
  void note_walked(uint64_t offset, uint64_t len, const Reservation* current) const {
    if (walked_.owner != this) [[unlikely]] {
      walked_.owner = this;
      walked_.ranges.clear();
    }
    auto& ranges = walked_.ranges;
    if (!ranges.empty() && ranges.back().second == offset) {
      ranges.back().second = offset + len;
    } else {
      ranges.emplace_back(offset, offset + len);
    }
    if ((handed_out_ += len) >= RESIDENCY_CHECK_BYTES) [[unlikely]] bound_residency(current);
  }

  explicit FileMapping(int fd);
  // Lets the pages of `current` go when the process's resident file pages
  // exceed the budget; one thread at a time, the others go on.
  void bound_residency(const Reservation* current) const;
  // A reservation of at least `len` bytes with the file mapped up to len.
  static std::unique_ptr<Reservation> reserve(int fd, uint64_t len);

  int fd_;
  std::vector<std::unique_ptr<Reservation>> reservations_;
  std::atomic<Reservation*> current_{nullptr};
  mutable std::atomic<bool> bounding_{false};
  std::atomic<uint64_t> resident_budget_;
  std::atomic<uint64_t> writer_budget_;
};

}  // namespace vorn::tree_store::page_store
